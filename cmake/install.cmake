# Installation: the programs Velorinth and vlz, the library static and shared with its two public
# headers (codec.h for C++, velorinth.h for C), a CMake package (find_package(velorinth) gives
# velorinth::codec, the static library, and velorinth::codec_shared), a pkg-config file for both,
# the manual pages and the format documents.
include(CMakePackageConfigHelpers)

set(VELORINTH_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/velorinth)

install(TARGETS Velorinth vlz RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS velorinth_codec velorinth_codec_shared EXPORT velorinthTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Only the public headers: the stream constants, the encoder's helpers and the stream core stay
# inside the library.
install(FILES ${PROJECT_SOURCE_DIR}/src/codec/codec.h ${PROJECT_SOURCE_DIR}/src/capi/velorinth.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velorinth)
install(FILES ${PROJECT_SOURCE_DIR}/docs/Velorinth.1 ${PROJECT_SOURCE_DIR}/docs/vlz.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The definition of the stream and the encoder, which the manual page and codec.h point to, and
# the layout of the integrity trailer.
install(FILES ${PROJECT_SOURCE_DIR}/docs/format.md ${PROJECT_SOURCE_DIR}/docs/trailer.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(EXPORT velorinthTargets NAMESPACE velorinth:: FILE velorinthTargets.cmake
        DESTINATION ${VELORINTH_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/velorinthConfig.cmake.in
  ${PROJECT_BINARY_DIR}/velorinthConfig.cmake INSTALL_DESTINATION ${VELORINTH_CMAKE_DIR})
# Before 1.0 a new minor version may change the interface, so only the same minor version matches.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(VELORINTH_COMPATIBILITY SameMinorVersion)
else()
  set(VELORINTH_COMPATIBILITY SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/velorinthConfigVersion.cmake
  COMPATIBILITY ${VELORINTH_COMPATIBILITY})
install(FILES ${PROJECT_BINARY_DIR}/velorinthConfig.cmake
              ${PROJECT_BINARY_DIR}/velorinthConfigVersion.cmake
        DESTINATION ${VELORINTH_CMAKE_DIR})

# pkg-config: `pkg-config --libs velorinth` links the shared library; a static link takes
# `--static`, which adds what the static library needs of its own (the C++ runtime, threads).
# The file names its prefix relative to its own directory, so the installed tree stays valid when
# it is moved or installed with `cmake --install --prefix`.
set(VELORINTH_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH VELORINTH_PC_UP /p/${VELORINTH_PC_DIR} /p)
string(REGEX REPLACE "/$" "" VELORINTH_PC_UP "${VELORINTH_PC_UP}")
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(VELORINTH_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(VELORINTH_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/velorinth.pc.in ${PROJECT_BINARY_DIR}/velorinth.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/velorinth.pc DESTINATION ${VELORINTH_PC_DIR})
