// The Windows window host where no WebView2 runtime is installed (as under
// Wine): no window is made, so the window process falls back to the browser.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/username.h"
#include "panel/window.h"

using namespace kv;

TEST(PanelWindowWin, NoRuntimeMeansNoWindow) {
  auto w = makePanelWindow();
  EXPECT_FALSE(w->raiseExisting());
  EXPECT_FALSE(w->create(std::filesystem::temp_directory_path() / "kv-webview-test"));
  w->destroy();  // safe after a failed create
}

// The failure names its step and the system's words for it: here no loader
// lies beside the test program.
TEST(PanelWindowWin, AFailedCreateNamesItsStep) {
  auto w = makePanelWindow();
  auto made = w->create(std::filesystem::temp_directory_path() / "kv-webview-test");
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().what().starts_with("load WebView2Loader.dll: ")) << made.error().what();
  EXPECT_GT(made.error().what().size(), std::string_view("load WebView2Loader.dll: ").size());
  w->destroy();
}

TEST(PanelWindowWin, UserAndTheme) {
  std::string full = currentUserFull(), shortName = currentUserShort();
  ASSERT_FALSE(shortName.empty());
  EXPECT_NE(full.find('\\'), std::string::npos) << full;
  EXPECT_TRUE(full.ends_with("\\" + shortName)) << full << " " << shortName;
  auto dark = systemDark();  // a missing setting reads as light
  EXPECT_TRUE(dark) << dark.error().msg;
}
