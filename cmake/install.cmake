# Installation: the programs Velorinth and vlz, the codec library with its one public header,
# a CMake package (find_package(velorinth) gives velorinth::codec), a pkg-config file, the
# manual pages and the format documents.
include(CMakePackageConfigHelpers)

set(VELORINTH_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/velorinth)

install(TARGETS Velorinth vlz RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS velorinth_codec EXPORT velorinthTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Only the public header: the stream constants and the encoder's helpers stay inside the library.
install(FILES ${PROJECT_SOURCE_DIR}/src/codec/codec.h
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

# pkg-config: a static library's own dependency (the encoder's threads) must be on the link line
# of every user; a shared library carries it itself.
if(BUILD_SHARED_LIBS)
  set(VELORINTH_PC_LIBS_PRIVATE "\nLibs.private: -pthread")
  set(VELORINTH_PC_LIBS "")
else()
  set(VELORINTH_PC_LIBS_PRIVATE "")
  set(VELORINTH_PC_LIBS " -pthread")
endif()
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

# A shared codec is found by the installed programs relative to their own place.
if(BUILD_SHARED_LIBS)
  file(RELATIVE_PATH VELORINTH_BIN_TO_LIB /p/${CMAKE_INSTALL_BINDIR} /p/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(Velorinth vlz PROPERTIES INSTALL_RPATH "$ORIGIN/${VELORINTH_BIN_TO_LIB}")
endif()
