#include "panel/pagefiles.h"

// The page's files are compiled in by the build (cmake/embed_assets.cmake,
// library kelvara_page). Its generated header is on this library's include
// path only when the build links the page library to it; otherwise the same
// two declarations are made here, and the program's link resolves them.
#if __has_include(<panel/assets.h>)
#include <panel/assets.h>
#else
namespace kv {
struct pageAsset {
  std::string_view path;
  std::string_view contentType;
  std::string_view cacheControl;
  std::string_view bytes;
};
const pageAsset* findPageAsset(std::string_view path);
}  // namespace kv
#endif

namespace kv {

std::optional<pageFileInfo> pageFile(std::string_view path) {
  const pageAsset* a = findPageAsset(path);
  if (!a) return std::nullopt;
  return pageFileInfo{a->contentType, a->cacheControl, a->bytes};
}

}  // namespace kv
