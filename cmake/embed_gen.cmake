# Writes the C++ side of the embedded page assets.
# Run as: cmake -DMANIFEST=<file> -DDATA_CPP=<file> -DTABLE_CPP=<file> -DCSP_FILE=<file> -P embed_gen.cmake
#
# MANIFEST is a CMake file setting asset_count and, per asset N, asset_N_url,
# asset_N_file, asset_N_type and asset_N_cache.
# The bytes go in through the assembler's .incbin, so a 400 KB script costs
# nothing to generate or compile; the data file carries each input's size and
# SHA-256 so that any change to an input changes the source (ccache and the
# generator's own dependency checks both see it).

cmake_minimum_required(VERSION 3.25)

foreach(v MANIFEST DATA_CPP TABLE_CPP CSP_FILE)
  if(NOT ${v})
    message(FATAL_ERROR "embed_gen: ${v} is required")
  endif()
endforeach()

include("${MANIFEST}")
file(READ "${CSP_FILE}" csp)

set(data "// Generated at build time from the control page's files; do not edit.\n")
string(APPEND data "// The bytes live in read-only data; a NUL follows each so none is ever read past its end by C string code.\n")
string(APPEND data "asm(\n#if defined(_WIN32)\n    \".section .rdata,\\\"dr\\\"\\n\"\n#else\n    \".pushsection .rodata\\n\"\n#endif\n")

set(decls "")
set(rows "")
set(i 0)
math(EXPR last "${asset_count} - 1")
foreach(n RANGE ${last})
  set(url "${asset_${n}_url}")
  set(path "${asset_${n}_file}")
  set(ctype "${asset_${n}_type}")
  set(cache "${asset_${n}_cache}")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "embed_gen: missing asset ${path}")
  endif()
  file(SIZE "${path}" size)
  file(SHA256 "${path}" digest)
  string(APPEND data "    // ${url}: ${size} bytes, sha256 ${digest}\n")
  string(APPEND data "    \".balign 16\\n\"\n    \".globl kv_page_asset_${i}\\n\"\n    \"kv_page_asset_${i}:\\n\"\n")
  string(APPEND data "    \".incbin \\\"${path}\\\"\\n\"\n    \".byte 0\\n\"\n")
  string(APPEND decls "extern \"C\" const char kv_page_asset_${i}[];\n")
  string(APPEND rows "      {\"${url}\", \"${ctype}\", \"${cache}\", std::string_view(kv_page_asset_${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND data "#if defined(_WIN32)\n    \".text\\n\"\n#else\n    \".popsection\\n\"\n#endif\n);\n")

set(table "// Generated at build time from the control page's files; do not edit.\n#include \"panel/assets.h\"\n\n#include <array>\n\n")
string(APPEND table "${decls}\nnamespace kv {\n\nnamespace {\n\nconst auto& pageAssets() {\n  static const std::array<pageAsset, ${i}> all{{\n${rows}  }};\n  return all;\n}\n\n}  // namespace\n\n")
string(APPEND table "const pageAsset* findPageAsset(std::string_view path) {\n  for (const auto& a : pageAssets()) {\n    if (a.path == path) return &a;\n  }\n  return nullptr;\n}\n\n")
string(APPEND table "std::string_view pageSecurityPolicy() { return R\"kvcsp(${csp})kvcsp\"; }\n\n}  // namespace kv\n")

file(WRITE "${DATA_CPP}" "${data}")
file(WRITE "${TABLE_CPP}" "${table}")
