// UTF-8 helpers: conversion to and from UTF-16 (what Win32 speaks) and safe
// cutting of UTF-8 text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kv {

// UTF-8 -> UTF-16. Invalid bytes become U+FFFD.
std::u16string widen16(std::string_view utf8);
// UTF-8 -> wchar_t text: UTF-16 on Windows (what the W APIs take), UTF-32 on
// Linux. Invalid bytes become U+FFFD.
std::wstring widen(std::string_view utf8);

// UTF-16 -> UTF-8. Unpaired surrogates become U+FFFD.
std::string narrow(std::u16string_view utf16);
// wchar_t text (UTF-16 on Windows, UTF-32 on Linux) -> UTF-8.
std::string narrow(std::wstring_view wide);

// The longest prefix of s of at most maxBytes bytes that does not end inside a
// multi-byte character.
std::string_view cutUtf8(std::string_view s, std::size_t maxBytes);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(std::string_view s);

}  // namespace kv
