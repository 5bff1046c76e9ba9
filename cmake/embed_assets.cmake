# The control page's files compiled into the program.
#
#   kelvara_page_assets(<target>)
#
# makes the static library <target>: it serves <panel/assets.h>, whose
# kv::findPageAsset("/"), ("/logo.png"), ("/xterm.js") and ("/xterm.css") give
# the bytes, content type and cache rule of each. The page is assembled from
# panel/page at build time (cmake/embed_page.cmake); xterm's script and
# stylesheet come unchanged from panel/page/node_modules, which is installed
# with `npm ci` at configure time when it is missing or older than the lock.
# Everything is regenerated when any input changes.

set(KV_EMBED_SCRIPTS ${CMAKE_CURRENT_LIST_DIR})

function(kelvara_npm_ci page_dir)
  set(lock ${page_dir}/package-lock.json)
  set(stamp ${page_dir}/node_modules/.package-lock.json)
  set(xterm ${page_dir}/node_modules/@xterm/xterm/lib/xterm.js)
  if(EXISTS ${xterm} AND EXISTS ${stamp} AND NOT ${lock} IS_NEWER_THAN ${stamp})
    return()
  endif()
  find_program(KV_NPM npm)
  if(NOT KV_NPM)
    message(FATAL_ERROR "npm is needed to fetch the terminal emulator for the control page (apt-get install npm)")
  endif()
  message(STATUS "Installing the control page's npm packages")
  execute_process(COMMAND ${KV_NPM} ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY ${page_dir} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT EXISTS ${xterm})
    message(FATAL_ERROR "npm ci in ${page_dir} failed (${rc})")
  endif()
endfunction()

function(kelvara_page_assets target)
  set(page_dir ${CMAKE_SOURCE_DIR}/panel/page)
  set(xterm_dir ${page_dir}/node_modules/@xterm/xterm)
  set(gen ${CMAKE_BINARY_DIR}/generated)
  set(work ${gen}/page)
  file(MAKE_DIRECTORY ${work} ${gen}/panel)
  kelvara_npm_ci(${page_dir})

  # The header never changes; write it only when it differs so nothing rebuilds.
  set(header [=[// The control page's files, compiled into the program (generated; do not edit).
#pragma once

#include <string_view>

namespace kv {

struct pageAsset {
  std::string_view path;          // exact request path: "/", "/logo.png", "/xterm.js", "/xterm.css"
  std::string_view contentType;
  std::string_view cacheControl;
  std::string_view bytes;
};

// The asset served at exactly this path, or nullptr.
const pageAsset* findPageAsset(std::string_view path);

// The page's Content-Security-Policy; the page carries it in a meta tag too,
// and the server may send it as a header.
std::string_view pageSecurityPolicy();

}  // namespace kv
]=])
  file(CONFIGURE OUTPUT ${gen}/panel/assets.h CONTENT "${header}" @ONLY)

  file(GLOB page_sources CONFIGURE_DEPENDS ${page_dir}/*.html ${page_dir}/*.css ${page_dir}/*.js)
  add_custom_command(
    OUTPUT ${work}/page.html ${work}/csp.txt
    COMMAND ${CMAKE_COMMAND} -DPAGE_DIR=${page_dir} -DOUT=${work}/page.html -DCSP_OUT=${work}/csp.txt
            -P ${KV_EMBED_SCRIPTS}/embed_page.cmake
    DEPENDS ${page_sources} ${KV_EMBED_SCRIPTS}/embed_page.cmake
    COMMENT "Assembling the control page"
    VERBATIM)

  # The manifest is a small CMake file so content types keep their semicolons.
  set(manifest "")
  set(i 0)
  foreach(entry
      "/|${work}/page.html|text/html; charset=utf-8|no-store"
      "/logo.png|${page_dir}/logo.png|image/png|max-age=86400"
      "/xterm.js|${xterm_dir}/lib/xterm.js|text/javascript|max-age=86400"
      "/xterm.css|${xterm_dir}/css/xterm.css|text/css|max-age=86400")
    string(REGEX MATCH "^([^|]*)\\|([^|]*)\\|([^|]*)\\|(.*)$" _ "${entry}")
    string(APPEND manifest "set(asset_${i}_url \"${CMAKE_MATCH_1}\")\nset(asset_${i}_file \"${CMAKE_MATCH_2}\")\n"
      "set(asset_${i}_type \"${CMAKE_MATCH_3}\")\nset(asset_${i}_cache \"${CMAKE_MATCH_4}\")\n")
    math(EXPR i "${i} + 1")
  endforeach()
  string(APPEND manifest "set(asset_count ${i})\n")
  file(CONFIGURE OUTPUT ${work}/manifest.cmake CONTENT "${manifest}" @ONLY)

  add_custom_command(
    OUTPUT ${work}/assets_data.cpp ${work}/assets.cpp
    COMMAND ${CMAKE_COMMAND} -DMANIFEST=${work}/manifest.cmake -DDATA_CPP=${work}/assets_data.cpp
            -DTABLE_CPP=${work}/assets.cpp -DCSP_FILE=${work}/csp.txt -P ${KV_EMBED_SCRIPTS}/embed_gen.cmake
    DEPENDS ${work}/manifest.cmake ${work}/page.html ${work}/csp.txt ${page_dir}/logo.png
            ${xterm_dir}/lib/xterm.js ${xterm_dir}/css/xterm.css ${KV_EMBED_SCRIPTS}/embed_gen.cmake
    COMMENT "Embedding the control page's files"
    VERBATIM)

  add_library(${target} STATIC ${work}/assets_data.cpp ${work}/assets.cpp)
  target_include_directories(${target} PUBLIC ${gen})
  # .incbin pulls the bytes in behind the compiler's back: name them as inputs.
  set_source_files_properties(${work}/assets_data.cpp PROPERTIES
    OBJECT_DEPENDS "${work}/page.html;${page_dir}/logo.png;${xterm_dir}/lib/xterm.js;${xterm_dir}/css/xterm.css")
endfunction()
