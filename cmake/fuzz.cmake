# The fuzz build: clang with libFuzzer, ASan and UBSan; only base/, core/,
# the subsystems' readers of outside bytes and the targets in fuzz/. Included by the top-level file when KELVARA_FUZZ is on.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "KELVARA_FUZZ needs clang (configure with the linux-fuzz preset)")
endif()

include(cmake/platform.cmake)
include(cmake/linker.cmake)

# clang 14 cannot compile libstdc++ 12's <expected>; ours comes first.
include_directories(BEFORE SYSTEM ${CMAKE_SOURCE_DIR}/fuzz/compat)
# Line tables are all a sanitizer report needs, and far cheaper to build
# and link than full debug information.
set(CMAKE_C_FLAGS_DEBUG "-gline-tables-only")
set(CMAKE_CXX_FLAGS_DEBUG "-gline-tables-only")
add_compile_options(-Wall -Wextra -O1 -fno-omit-frame-pointer
  -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)

include(cmake/deps.cmake)

# Objects built by g++ without instrumentation (same ABI, same libstdc++):
# code the targets only link against, and files clang 14 cannot compile yet.
# Through ccache when there is one, like every other object.
set(kelvara_gxx_launcher "")
if(CCACHE_PROGRAM)
  set(kelvara_gxx_launcher ${CCACHE_PROGRAM})
endif()
function(kelvara_gxx_objects out)
  set(objs "")
  foreach(src ${ARGN})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    string(MAKE_C_IDENTIFIER ${rel} id)
    set(obj ${CMAKE_BINARY_DIR}/gxx/${id}.o)
    add_custom_command(OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/gxx
      COMMAND ${kelvara_gxx_launcher} g++ -std=c++23 -g1 -O1 -w -DBOOST_ASIO_NO_DEPRECATED -I${CMAKE_SOURCE_DIR}
              -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src} DEPFILE ${obj}.d
      COMMENT "g++ ${rel}" VERBATIM)
    list(APPEND objs ${obj})
  endforeach()
  set(${out} ${objs} PARENT_SCOPE)
endfunction()

# base/process_posix.cpp: a lambda captures a structured binding (clang 16+).
# The HTTP server and clients: no target feeds them (the targets build their
# requests themselves), and their Boost.Beast code is by far the costliest to
# build with the sanitizers.
set(base_uninstrumented process_posix.cpp http_server.cpp http_loop.cpp http_conn.cpp http_client.cpp
                        https_client.cpp)
kelvara_library(kelvara_base base EXCLUDE ${base_uninstrumented})
target_link_libraries(kelvara_base PUBLIC kelvara_deps_base)
list(TRANSFORM base_uninstrumented PREPEND ${CMAKE_SOURCE_DIR}/base/)
kelvara_gxx_objects(base_gxx ${base_uninstrumented})
target_sources(kelvara_base PRIVATE ${base_gxx})

kelvara_library(kelvara_core core)
target_link_libraries(kelvara_core PUBLIC kelvara_base kelvara_deps_app)

# The stream host's readers of what the Mac sends, without the rest of it.
add_library(kelvara_streamhost_readers STATIC ${CMAKE_SOURCE_DIR}/streamhost/framing.cpp
  ${CMAKE_SOURCE_DIR}/streamhost/flv.cpp)
target_link_libraries(kelvara_streamhost_readers PUBLIC kelvara_core)

# The Mac viewer's readers of the Mac window stream: framing, records,
# metadata and picture decoding, and the pointer and icon pictures.
add_library(kelvara_macviewer_readers STATIC ${CMAKE_SOURCE_DIR}/macviewer/macframe.cpp
  ${CMAKE_SOURCE_DIR}/macviewer/macdecode.cpp ${CMAKE_SOURCE_DIR}/macviewer/macdecode_posix.cpp
  ${CMAKE_SOURCE_DIR}/macviewer/surface.cpp)
target_link_libraries(kelvara_macviewer_readers PUBLIC kelvara_core)

# The bridge's readers of received archives, clipboard pictures and the
# shell link's records.
add_library(kelvara_bridge_readers STATIC ${CMAKE_SOURCE_DIR}/bridge/unzip.cpp ${CMAKE_SOURCE_DIR}/bridge/picture.cpp
  ${CMAKE_SOURCE_DIR}/bridge/shell_link.cpp
  ${CMAKE_SOURCE_DIR}/bridge/diskreserve.cpp ${CMAKE_SOURCE_DIR}/bridge/filesys_posix.cpp)
target_link_libraries(kelvara_bridge_readers PUBLIC kelvara_core)

# The SYSTEM host's command lines and input stream (over the stream host's
# framing and injector), and the sign-in host's read of the settings.
set(systemhost_readers hostproto.cpp hostwire.cpp hostservice.cpp signinhost.cpp)
list(TRANSFORM systemhost_readers PREPEND ${CMAKE_SOURCE_DIR}/systemhost/)
# The rest of the folder only links (the sign-in host's start-up names it),
# built by g++ without instrumentation.
kelvara_sources(systemhost_rest systemhost)
list(REMOVE_ITEM systemhost_rest ${systemhost_readers})
kelvara_gxx_objects(systemhost_gxx ${systemhost_rest})
add_library(kelvara_systemhost_readers STATIC ${systemhost_readers} ${systemhost_gxx}
  ${CMAKE_SOURCE_DIR}/streamhost/input.cpp ${CMAKE_SOURCE_DIR}/streamhost/keymap.cpp)
target_link_libraries(kelvara_systemhost_readers PUBLIC kelvara_streamhost_readers)

enable_testing()
add_subdirectory(fuzz)
