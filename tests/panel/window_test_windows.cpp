// The Windows window host where no WebView2 runtime is installed (as under
// Wine): no window is made, so the window process falls back to the browser.
#include <gtest/gtest.h>

#include <filesystem>

#include "panel/window.h"

using namespace kv;

TEST(PanelWindowWin, NoRuntimeMeansNoWindow) {
  auto w = makePanelWindow();
  EXPECT_FALSE(w->raiseExisting());
  EXPECT_FALSE(w->create(std::filesystem::temp_directory_path() / "kv-webview-test"));
  w->destroy();  // safe after a failed create
}

TEST(PanelWindowWin, UserAndTheme) {
  std::string full = currentUserFull(), shortName = currentUserShort();
  ASSERT_FALSE(shortName.empty());
  EXPECT_NE(full.find('\\'), std::string::npos) << full;
  EXPECT_TRUE(full.ends_with("\\" + shortName)) << full << " " << shortName;
  (void)systemDark();  // any failure reads as light; it never throws
}
