# The libraries built from the codec's, the stream core's and the C API's objects:
#   velorinth_codec         the installed static library, libvelorinth_codec.a (velorinth::codec)
#   velorinth_codec_shared  the installed shared library, libvelorinth_codec.so.SOVERSION
#                           (velorinth::codec_shared), which exports the public API and nothing
#                           else (hidden visibility and cmake/velorinth.map)
#   velorinth_internal      the in-tree static library of the programs, tests and benchmarks,
#                           with the test hooks beside, and every internal header on its path
# All three hold the same objects, compiled once.

# Compile settings of every object library that goes into them.
function(velorinth_library_objects target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON
                                             CXX_VISIBILITY_PRESET hidden
                                             VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${target} PUBLIC ${PROJECT_BINARY_DIR}/include)
  target_compile_features(${target} PUBLIC cxx_std_17)
  target_link_libraries(${target} PRIVATE velorinth_warnings Threads::Threads)
endfunction()

macro(velorinth_assemble_libraries)
  set(VELORINTH_API_OBJECTS $<TARGET_OBJECTS:velorinth_codec_objects>
                            $<TARGET_OBJECTS:velorinth_stream_objects>
                            $<TARGET_OBJECTS:velorinth_capi_objects>)
  add_library(velorinth_codec STATIC ${VELORINTH_API_OBJECTS})
  add_library(velorinth_codec_shared SHARED ${VELORINTH_API_OBJECTS})
  add_library(velorinth::codec ALIAS velorinth_codec)
  add_library(velorinth::codec_shared ALIAS velorinth_codec_shared)
  # The soname changes with every minor version before 1.0 and with every major version after,
  # as the package's compatibility rule does.
  if(PROJECT_VERSION_MAJOR EQUAL 0)
    set(VELORINTH_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  else()
    set(VELORINTH_SOVERSION ${PROJECT_VERSION_MAJOR})
  endif()
  set_target_properties(velorinth_codec PROPERTIES EXPORT_NAME codec)
  set_target_properties(velorinth_codec_shared PROPERTIES
    EXPORT_NAME codec_shared OUTPUT_NAME velorinth_codec
    VERSION ${PROJECT_VERSION} SOVERSION ${VELORINTH_SOVERSION}
    LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/velorinth.map)
  # The map keeps the symbols of the C++ standard library's templates that the objects
  # instantiate, which the standard headers mark visible, out of the dynamic symbol table.
  target_link_options(velorinth_codec_shared PRIVATE
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/velorinth.map)
  foreach(lib velorinth_codec velorinth_codec_shared)
    target_include_directories(${lib} INTERFACE $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>
                                                $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
    # codec.h needs C++17 (inline variables, std::optional); velorinth.h is C99.
    target_link_libraries(${lib} PRIVATE Threads::Threads)
  endforeach()
  set_target_properties(velorinth_codec velorinth_codec_shared PROPERTIES
                        LINKER_LANGUAGE CXX)

  add_library(velorinth_internal STATIC ${VELORINTH_API_OBJECTS}
                                        $<TARGET_OBJECTS:velorinth_test_hooks>)
  target_include_directories(velorinth_internal PUBLIC ${PROJECT_SOURCE_DIR}/src/codec
                                                       ${PROJECT_SOURCE_DIR}/src/stream
                                                       ${PROJECT_SOURCE_DIR}/src/capi
                                                       ${PROJECT_BINARY_DIR}/include)
  target_compile_features(velorinth_internal PUBLIC cxx_std_20)
  target_link_libraries(velorinth_internal PUBLIC Threads::Threads)
endmacro()
