# Assembles the control page into the one document the panel serves at "/".
# Run as: cmake -DPAGE_DIR=<panel/page> -DOUT=<page.html> [-DCSP_OUT=<file>] -P embed_page.cmake
#
# index.html is the template. A marker @@a.css@@ or @@a.js+b.js@@ is replaced by
# the named files of PAGE_DIR (several joined by a newline); @@csp@@ by the
# page's Content-Security-Policy, which lets in exactly the inline scripts of
# this document by their SHA-256, so nothing injected into the page can run.
# Styles stay 'unsafe-inline': the terminal emulator (served unchanged) adds
# <style> elements of its own at run time.

cmake_minimum_required(VERSION 3.25)

if(NOT PAGE_DIR OR NOT OUT)
  message(FATAL_ERROR "embed_page: PAGE_DIR and OUT are required")
endif()

set(b64chars "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")

# Standard Base64 of the bytes written as lower-case hex.
function(kv_hex_to_base64 hex out)
  string(LENGTH "${hex}" n)
  set(res "")
  set(i 0)
  while(i LESS n)
    set(bytes 0)
    set(take 0)
    set(word 0)
    foreach(k 0 1 2)
      math(EXPR at "${i} + ${k} * 2")
      if(at LESS n)
        string(SUBSTRING "${hex}" ${at} 2 pair)
        math(EXPR v "0x${pair}")
        math(EXPR take "${take} + 1")
      else()
        set(v 0)
      endif()
      math(EXPR word "(${word} << 8) | ${v}")
    endforeach()
    foreach(k 0 1 2 3)
      if(k GREATER take)
        string(APPEND res "=")
      else()
        math(EXPR idx "(${word} >> (18 - 6 * ${k})) & 63")
        string(SUBSTRING "${b64chars}" ${idx} 1 ch)
        string(APPEND res "${ch}")
      endif()
    endforeach()
    math(EXPR i "${i} + 6")
  endwhile()
  set(${out} "${res}" PARENT_SCOPE)
endfunction()

file(READ "${PAGE_DIR}/index.html" page)
string(REGEX MATCHALL "@@[A-Za-z0-9._+-]+@@" markers "${page}")
list(REMOVE_DUPLICATES markers)

set(script_hashes "")
foreach(marker IN LISTS markers)
  string(REGEX REPLACE "^@@(.*)@@$" "\\1" spec "${marker}")
  if(spec STREQUAL "csp")
    continue()
  endif()
  string(REPLACE "+" ";" names "${spec}")
  set(body "")
  set(first TRUE)
  foreach(name IN LISTS names)
    if(NOT EXISTS "${PAGE_DIR}/${name}")
      message(FATAL_ERROR "embed_page: ${marker} names a missing file ${PAGE_DIR}/${name}")
    endif()
    file(READ "${PAGE_DIR}/${name}" part)
    if(part MATCHES "@@" OR part MATCHES "</(script|style)")
      message(FATAL_ERROR "embed_page: ${name} holds text that would break the document (@@, </script or </style)")
    endif()
    if(NOT first)
      string(APPEND body "\n")
    endif()
    string(APPEND body "${part}")
    set(first FALSE)
  endforeach()
  if(spec MATCHES "\\.js")
    string(SHA256 digest "${body}")
    kv_hex_to_base64("${digest}" b64)
    string(APPEND script_hashes " 'sha256-${b64}'")
  endif()
  string(REPLACE "${marker}" "${body}" page "${page}")
endforeach()

set(csp "default-src 'none'; script-src 'self'${script_hashes}; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; base-uri 'none'; form-action 'none'")
string(REPLACE "@@csp@@" "${csp}" page "${page}")
# Browsers take frame-ancestors from the header only (in the page's meta
# copy they ignore it and say so): the served policy alone carries it.
string(APPEND csp "; frame-ancestors 'none'")

file(WRITE "${OUT}" "${page}")
if(CSP_OUT)
  file(WRITE "${CSP_OUT}" "${csp}")
endif()
