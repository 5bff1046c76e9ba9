# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads).
# Libraries come from /usr/x86_64-w64-mingw32 (zlib, Win32 import libraries)
# and from the prefix that scripts/deps-windows.sh builds.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_kelvara_host x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_kelvara_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_kelvara_host}-g++-posix)
set(CMAKE_RC_COMPILER ${_kelvara_host}-windres)
set(CMAKE_AR ${_kelvara_host}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_kelvara_host}-ranlib CACHE FILEPATH "")

# Where the cross-built libraries live: -DKELVARA_WIN_PREFIX, else the
# environment, else the stable link made by deps-windows.sh.
if(NOT KELVARA_WIN_PREFIX)
  if(DEFINED ENV{KELVARA_WIN_PREFIX} AND NOT "$ENV{KELVARA_WIN_PREFIX}" STREQUAL "")
    set(_kelvara_prefix "$ENV{KELVARA_WIN_PREFIX}")
  elseif(DEFINED ENV{KELVARA_DEPS_ROOT} AND NOT "$ENV{KELVARA_DEPS_ROOT}" STREQUAL "")
    set(_kelvara_prefix "$ENV{KELVARA_DEPS_ROOT}/mingw64")
  else()
    set(_kelvara_prefix "$ENV{HOME}/.cache/kelvara-deps/mingw64")
  endif()
  set(KELVARA_WIN_PREFIX "${_kelvara_prefix}" CACHE PATH
      "Prefix with the cross-built Windows libraries (scripts/deps-windows.sh)")
endif()
# try_compile projects read this file again without our cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KELVARA_WIN_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${_kelvara_host} "${KELVARA_WIN_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
list(APPEND CMAKE_PREFIX_PATH "${KELVARA_WIN_PREFIX}")

set(OPENSSL_ROOT_DIR "${KELVARA_WIN_PREFIX}" CACHE PATH "")
set(OPENSSL_USE_STATIC_LIBS ON CACHE BOOL "")
# The mingw zlib package ships an import library beside the static one.
set(ZLIB_USE_STATIC_LIBS ON CACHE BOOL "")

# One self-contained exe: no libgcc, libstdc++ or winpthread DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# With -std=c++23 and a static libstdc++, mingw g++ 12 at -O0 emits its own
# copy of std::type_info::operator== beside the library's and the link fails
# with a duplicate definition. -Og is the floor; a build type's -O2/-O3 comes
# later on the command line and wins.
set(CMAKE_C_FLAGS_INIT "-Og")
set(CMAKE_CXX_FLAGS_INIT "-Og")

# Lets CTest and add_custom_command run the built programs under Wine.
get_filename_component(_kelvara_wine_run "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh" ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_kelvara_wine_run}")
