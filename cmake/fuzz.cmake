# The fuzz build: clang with libFuzzer, ASan and UBSan; only base/, core/ and
# the targets in fuzz/. Included by the top-level file when KELVARA_FUZZ is on.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "KELVARA_FUZZ needs clang (configure with the linux-fuzz preset)")
endif()

include(cmake/platform.cmake)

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

# Files clang 14 cannot compile yet are built by g++ without instrumentation
# (same ABI, same libstdc++), so one of them never stops the fuzz build.
#   base/process_posix.cpp: a lambda captures a structured binding (clang 16+).
set(KELVARA_FUZZ_GXX base/process_posix.cpp)

kelvara_library(kelvara_base base EXCLUDE process_posix.cpp)
target_link_libraries(kelvara_base PUBLIC kelvara_deps_base)
foreach(src ${KELVARA_FUZZ_GXX})
  string(MAKE_C_IDENTIFIER ${src} id)
  set(obj ${CMAKE_BINARY_DIR}/gxx/${id}.o)
  add_custom_command(OUTPUT ${obj}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/gxx
    COMMAND g++ -std=c++23 -g -O1 -Wall -Wextra -DBOOST_ASIO_NO_DEPRECATED -I${CMAKE_SOURCE_DIR}
            -MD -MF ${obj}.d -c ${CMAKE_SOURCE_DIR}/${src} -o ${obj}
    DEPENDS ${CMAKE_SOURCE_DIR}/${src} DEPFILE ${obj}.d
    COMMENT "g++ ${src} (not yet clang 14)" VERBATIM)
  get_filename_component(dir ${src} DIRECTORY)
  target_sources(kelvara_${dir} PRIVATE ${obj})
endforeach()
kelvara_library(kelvara_core core EXCLUDE main.cpp)
target_link_libraries(kelvara_core PUBLIC kelvara_base kelvara_deps_app)

enable_testing()
add_subdirectory(fuzz)
