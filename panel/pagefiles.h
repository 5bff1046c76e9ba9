// The control page's files as the panel serves them.
#pragma once

#include <optional>
#include <string_view>

namespace kv {

struct pageFileInfo {
  std::string_view contentType;
  std::string_view cacheControl;
  std::string_view bytes;
};

// The file served at exactly this path ("/", "/logo.png", "/xterm.js",
// "/xterm.css"), or nothing.
std::optional<pageFileInfo> pageFile(std::string_view path);

// The Content-Security-Policy the page is sent with.
std::string_view pageSecurityPolicy();

}  // namespace kv
