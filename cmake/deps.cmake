# Third-party libraries, found once and handed out as two interface targets:
# kelvara_deps_base (what base/ needs) and kelvara_deps_app (the rest).
find_package(Threads REQUIRED)

add_library(kelvara_deps_base INTERFACE)
add_library(kelvara_deps_app INTERFACE)

if(WIN32)
  if(NOT KELVARA_WIN_PREFIX)
    message(FATAL_ERROR "KELVARA_WIN_PREFIX is not set: configure with the windows preset (cmake/toolchain-mingw.cmake)")
  endif()
  # Header-only Boost and nlohmann-json come from Debian's headers through a
  # small folder of links, never from /usr/include as a whole.
  target_include_directories(kelvara_deps_base SYSTEM INTERFACE ${KELVARA_WIN_PREFIX}/hdr ${KELVARA_WIN_PREFIX}/include)
  target_compile_definitions(kelvara_deps_base INTERFACE
    _WIN32_WINNT=0x0A00 WINVER=0x0A00 NTDDI_VERSION=0x0A000000 UNICODE _UNICODE
    WIN32_LEAN_AND_MEAN NOMINMAX BOOST_ALL_NO_LIB)
  set(OPENSSL_USE_STATIC_LIBS ON)
  find_package(OpenSSL REQUIRED)
  target_link_libraries(kelvara_deps_base INTERFACE OpenSSL::SSL OpenSSL::Crypto
    ws2_32 mswsock crypt32 bcrypt iphlpapi advapi32 user32 dwmapi shell32 ole32 Threads::Threads)
  find_library(KV_PNG NAMES png16 png libpng16 PATHS ${KELVARA_WIN_PREFIX}/lib NO_DEFAULT_PATH REQUIRED)
  find_library(KV_JPEG NAMES turbojpeg turbojpeg-static PATHS ${KELVARA_WIN_PREFIX}/lib NO_DEFAULT_PATH REQUIRED)
  find_library(KV_PUGI NAMES pugixml PATHS ${KELVARA_WIN_PREFIX}/lib NO_DEFAULT_PATH REQUIRED)
  find_library(KV_MINIZIP NAMES minizip PATHS ${KELVARA_WIN_PREFIX}/lib NO_DEFAULT_PATH REQUIRED)
  find_library(KV_Z NAMES z zlib PATHS /usr/x86_64-w64-mingw32/lib REQUIRED)
  # base/png.cpp writes PNG.
  target_link_libraries(kelvara_deps_base INTERFACE ${KV_PNG} ${KV_Z})
  target_link_libraries(kelvara_deps_app INTERFACE ${KV_MINIZIP} ${KV_PNG} ${KV_JPEG} ${KV_PUGI} ${KV_Z}
    gdi32 shcore uxtheme version winmm)

  # GoogleTest is compiled from Debian's sources for the cross build.
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  add_library(kelvara_gtest INTERFACE)
  target_link_libraries(kelvara_gtest INTERFACE gtest gmock)
else()
  find_package(OpenSSL REQUIRED)
  find_package(Boost 1.74 REQUIRED)
  find_package(nlohmann_json 3.11 REQUIRED)
  target_link_libraries(kelvara_deps_base INTERFACE OpenSSL::SSL OpenSSL::Crypto Boost::headers
    nlohmann_json::nlohmann_json Threads::Threads)
  target_compile_definitions(kelvara_deps_base INTERFACE BOOST_ASIO_NO_DEPRECATED)
  find_package(ZLIB REQUIRED)
  find_package(PNG REQUIRED)
  target_link_libraries(kelvara_deps_base INTERFACE PNG::PNG ZLIB::ZLIB)
  find_library(KV_JPEG NAMES turbojpeg REQUIRED)
  find_library(KV_PUGI NAMES pugixml REQUIRED)
  find_library(KV_MINIZIP NAMES minizip REQUIRED)
  find_path(KV_MINIZIP_INC minizip/unzip.h REQUIRED)
  find_package(SQLite3 REQUIRED)
  target_link_libraries(kelvara_deps_app INTERFACE ${KV_MINIZIP} PNG::PNG ${KV_JPEG} ${KV_PUGI} ZLIB::ZLIB SQLite::SQLite3 ${CMAKE_DL_LIBS})

  find_package(GTest REQUIRED)
  add_library(kelvara_gtest INTERFACE)
  target_link_libraries(kelvara_gtest INTERFACE GTest::gtest GTest::gmock)
endif()

# The main of every test program: GoogleTest with a per-test time limit
# (tests/support/main/test_main.cpp). Link kelvara_gtest_main, never gtest's own.
add_library(kelvara_gtest_main STATIC EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tests/support/main/test_main.cpp)
target_link_libraries(kelvara_gtest_main PUBLIC kelvara_gtest Threads::Threads)
