# Batched ("unity") compilation: the C++ sources of a library or test program
# are compiled a few at a time as one unit, so Boost, nlohmann-json and
# GoogleTest are parsed and instantiated once per batch instead of once per
# file. CMake's own unity build writes absolute paths into its batch files,
# which would give every checkout its own ccache keys; these batch files name
# the sources relative to the source folder (found through its include path),
# so a fresh clone in another folder writes the same bytes and hits the cache.
# The Windows build is batched too: it is the largest of the builds.
option(KELVARA_UNITY "Compile sources in batches (turn off for per-file tooling)" ON)
set(KELVARA_UNITY_BATCH 8 CACHE STRING "Sources per batch")

if(KELVARA_UNITY)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_SOURCE_DIR}/scripts/unity-cc.sh ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

# Sources that must stay units of their own: a file that sets up the
# platform headers differently from the rest (paths relative to the source
# folder).
set(KELVARA_UNITY_ALONE
  base/tcpinfo_posix.cpp    # the kernel's linux/tcp.h, which clashes with netinet/tcp.h
  base/tcpinfo_windows.cpp  # mstcpip.h's TCP_INFO, which needs its own Windows version
  # file-local names that another file of the folder also uses
  core/kcp_server.cpp
  appwindows/windowops.cpp
  tests/core/app_test.cpp
  tests/core/kcp_test.cpp
  tests/streamhost/desktopvideo_test.cpp
  tests/core/discovery_test.cpp
  tests/appwindows/windowops_test.cpp
  tests/bridge/files_test.cpp
  tests/panel/device_sunshine_test.cpp
  tests/panel/resources_test.cpp
  tests/panel/status_test.cpp
  tests/panel/ui_test.cpp
  tests/core/fastlink_test.cpp  # testing:: inside kv, which kv::testing of tests/support hides
  # mingw's GCC 12 warns falsely of std::jthread array bounds in runMain
  # when some other core files share its batch
  core/startup.cpp
)

# out: the sources to build for target, with the batchable ones replaced by
# batch files in the build folder.
function(kelvara_unity out target)
  if(NOT KELVARA_UNITY)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(batchable "")
  set(kept "")
  foreach(f ${ARGN})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${f})
    if(f MATCHES "\\.cpp$" AND NOT rel MATCHES "^\\.\\." AND NOT rel IN_LIST KELVARA_UNITY_ALONE)
      list(APPEND batchable ${rel})
    else()
      list(APPEND kept ${f})
    endif()
  endforeach()
  list(LENGTH batchable count)
  if(count LESS 2)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  list(SORT batchable)
  set(batch "")
  set(n 0)
  set(index 0)
  set(b 0)
  foreach(rel ${batchable})
    string(APPEND batch "#include \"${rel}\"\n")
    math(EXPR n "${n} + 1")
    math(EXPR index "${index} + 1")
    if(n EQUAL KELVARA_UNITY_BATCH OR index EQUAL count)
      set(file ${CMAKE_BINARY_DIR}/unity/${target}_${b}.cpp)
      math(EXPR b "${b} + 1")
      # Rewritten only when its list changes, so a configure run alone
      # rebuilds nothing.
      file(CONFIGURE OUTPUT ${file} CONTENT "${batch}" @ONLY)
      # A type of a file's anonymous namespace held by a class of that file
      # is what a .cpp file may do; in a batch g++ takes the file for a
      # header and warns.
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        set_source_files_properties(${file} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
      endif()
      list(APPEND kept ${file})
      set(batch "")
      set(n 0)
    endif()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()
