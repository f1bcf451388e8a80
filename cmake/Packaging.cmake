# `cpack` in a build folder makes Debian packages of the installed tree,
# split as Debian splits a library, and a .tar.gz of the whole tree.
#
#   shared build: libvesk-sync1 (the libvesk_sync.so.1 files, their Depends
#                 found by dpkg-shlibdeps) and libvesk-dev (headers, the .so
#                 links, the CMake package, the .pc files), which depends on it
#   static build: libvesk-dev alone, with the static libraries
#   with VESK_BUILD_TOOLS: vesk-tools (vesk-explore, its runtime and the
#                 fault injector, their manual pages), its Depends found by
#                 dpkg-shlibdeps, and a compiler and binutils
#
# VESK_PACKAGE_DEBUG_BUILD names a Debug build of the same source and
# options: what it installs goes into the packages too, its library beside
# this build's, so that consumers built Debug get the checks.
set(VESK_PACKAGE_DEBUG_BUILD "" CACHE PATH
  "A Debug build whose library the packages hold beside this build's")

set(CPACK_PACKAGE_NAME vesk)
set(CPACK_PACKAGE_VENDOR "vesk developers")
set(CPACK_PACKAGE_CONTACT "vesk developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_GENERATOR DEB TGZ)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvesk-sync${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvesk-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# The headers include <pthread.h>.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS libc6-dev)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vesk-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
# The wrappers run a compiler and the tools addr2line, beside what they
# link.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS
  "gcc | c-compiler, g++ | c++-compiler, binutils")
# vesk-explore --gdb runs gdb.
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS gdb)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "${PROJECT_DESCRIPTION}: headers, CMake package and pkg-config files")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "${PROJECT_DESCRIPTION}: shared libraries")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "Schedule explorer and fault injector for POSIX thread programs")

if(BUILD_SHARED_LIBS)
  set(CPACK_COMPONENTS_ALL runtime development)
  set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
else()
  set(CPACK_COMPONENTS_ALL development)
endif()
if(VESK_BUILD_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()

if(VESK_PACKAGE_DEBUG_BUILD)
  load_cache(${VESK_PACKAGE_DEBUG_BUILD} READ_WITH_PREFIX debug_
    CMAKE_BUILD_TYPE BUILD_SHARED_LIBS CMAKE_INSTALL_LIBDIR)
  if(NOT debug_CMAKE_BUILD_TYPE STREQUAL "Debug"
     OR NOT debug_CMAKE_INSTALL_LIBDIR STREQUAL CMAKE_INSTALL_LIBDIR
     OR NOT (debug_BUILD_SHARED_LIBS AND BUILD_SHARED_LIBS
             OR NOT debug_BUILD_SHARED_LIBS AND NOT BUILD_SHARED_LIBS))
    message(FATAL_ERROR "VESK_PACKAGE_DEBUG_BUILD: ${VESK_PACKAGE_DEBUG_BUILD} "
      "is not a Debug build with this build's BUILD_SHARED_LIBS and "
      "CMAKE_INSTALL_LIBDIR")
  endif()
  # Each entry: build folder, project, components (ALL: those of
  # CPACK_COMPONENTS_ALL), folder. This build installs last, over whatever
  # else the Debug build installs.
  set(CPACK_INSTALL_CMAKE_PROJECTS
    ${VESK_PACKAGE_DEBUG_BUILD} ${PROJECT_NAME} ALL /
    ${PROJECT_BINARY_DIR} ${PROJECT_NAME} ALL /)
endif()

include(CPack)
