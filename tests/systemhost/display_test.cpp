// The virtual display: the mode choice, the driver's settings file, the
// scale, and whole sequences of entering and leaving against a fake desktop.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "base/files.h"
#include "systemhost/display.h"
#include "tests/systemhost/displayfixture.h"

namespace kv {
namespace {

const std::string own = "\\\\.\\DISPLAY1";
const std::string vd = "\\\\.\\DISPLAY9";

// ---- The mode choice.

struct modeCase {
  const char* what;
  std::vector<displayMode> modes;
  int w, h, f;
  std::optional<std::size_t> want;
};

TEST(BestMode, ChoosesTheClosestModeOfTheSameShape) {
  const std::vector<modeCase> cases = {
      {"a near size of the same shape beats a nearer one of another shape",
       {{32, 2560, 1440, 60}, {32, 1920, 1200, 60}},
       2560,
       1600,
       60,
       1},
      {"equal scores: the first enumerated wins", {{32, 1920, 1080, 60}, {32, 1920, 1080, 120}}, 1920, 1080, 90, 0},
      {"the frequency breaks ties of size only",
       {{32, 1920, 1080, 144}, {32, 1920, 1080, 60}, {32, 1920, 1081, 60}},
       1920,
       1080,
       60,
       1},
      {"a 16-bit mode of exactly the size is never chosen",
       {{16, 1920, 1080, 60}, {32, 1280, 720, 60}},
       1920,
       1080,
       60,
       1},
      {"only 16-bit modes: none", {{16, 1920, 1080, 60}}, 1920, 1080, 60, std::nullopt},
      {"height 0: no shape penalty, the size distance alone",
       {{32, 800, 600, 60}, {32, 1920, 300, 60}},
       1920,
       0,
       60,
       1},
      {"a mode 100,000,000 pixels wide never wraps round to beat the exact one",
       {{32, 100'000'000, 1080, 60}, {32, 1920, 1080, 60}},
       1920,
       1080,
       60,
       1},
      {"sides at the ends of their range still order by distance",
       {{32, 2'147'483'647, 2'147'483'647, 2'147'483'647}, {32, 1, 1, 0}},
       1920,
       1080,
       60,
       1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chooseMode(c.modes, c.w, c.h, c.f), c.want) << c.what;
  }
}

// ---- The driver's settings file.

const std::string settingsLF =
    "<?xml version='1.0' encoding='utf-8'?>\n"
    "<vdd_settings>\n"
    "    <resolutions>\n"
    "        <resolution>\n"
    "            <width>1920</width>\n"
    "            <height>1080</height>\n"
    "            <refresh_rate>60</refresh_rate>\n"
    "        </resolution>\n"
    "    </resolutions>\n"
    "</vdd_settings>\n";

std::string crlf(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(VDDSettings, AddsOneBlockInTheFilesOwnLineEnds) {
  auto r = addResolution(settingsLF, 2560, 1600);
  ASSERT_TRUE(r && *r);
  const std::string block =
      "        <resolution>\n"
      "            <width>2560</width>\n"
      "            <height>1600</height>\n"
      "            <refresh_rate>60</refresh_rate>\n"
      "        </resolution>\n"
      "    </resolutions>";
  EXPECT_TRUE((*r)->ends_with("        </resolution>\n" + block + "\n</vdd_settings>\n")) << **r;

  auto c = addResolution(crlf(settingsLF), 2560, 1600);
  ASSERT_TRUE(c && *c);
  EXPECT_EQ(**c, crlf(**r));
}

// Whether the file already lists the size (no edit needed).
bool listed(const std::string& text, int w, int h) {
  auto r = addResolution(text, w, h);
  return r && !*r;
}

TEST(VDDSettings, ASizeAlreadyListedIsNotAddedAgain) {
  EXPECT_TRUE(listed(settingsLF, 1920, 1080));
  EXPECT_TRUE(listed(crlf(settingsLF), 1920, 1080));
  const std::string tabs =
      "<vdd_settings><resolutions>\n\t<resolution>\n\t\t<width>1920</width>\n\t\t<height>1080</height>\n"
      "\t</resolution>\n</resolutions></vdd_settings>";
  EXPECT_TRUE(listed(tabs, 1920, 1080));
  EXPECT_FALSE(listed(tabs, 1920, 1200));
}

TEST(VDDSettings, AFullListTakesNoMoreSizes) {
  auto withSizes = [](int n) {
    std::string t = "<vdd_settings><resolutions>\n";
    for (int i = 0; i < n; i++)
      t += "<resolution><width>" + std::to_string(1000 + i) + "</width><height>700</height></resolution>\n";
    return t + "</resolutions></vdd_settings>\n";
  };
  auto almost = addResolution(withSizes(vddMaxResolutions - 1), 2560, 1600);
  ASSERT_TRUE(almost && *almost);
  auto full = addResolution(withSizes(vddMaxResolutions), 2560, 1600);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().msg, "vdd settings: the list is full (64 sizes)");
  // A size it holds is still found.
  EXPECT_TRUE(listed(withSizes(vddMaxResolutions), 1000, 700));
}

TEST(VDDSettings, RefusesFilesItCannotEditSafely) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<vdd_settings><other/></vdd_settings>", "vdd settings: no resolutions"},
      {"<vdd_settings><resolutions></resolutions>", "vdd settings: not a settings file"},
      // The first end tag sits in a comment: the entry would land outside
      // the list.
      {"<vdd_settings><!-- </resolutions> --><resolutions></resolutions></vdd_settings>",
       "vdd settings: not a settings file"},
  };
  for (const auto& [text, err] : cases) {
    auto r = addResolution(text, 2560, 1600);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().msg, err) << text;
  }
}

TEST(VDDSettings, TheDriverCommandIsUTF16WithOneZero) {
  EXPECT_EQ(vddCommandBytes("RELOAD_DRIVER"), std::string("R\0E\0L\0O\0A\0D\0_\0D\0R\0I\0V\0E\0R\0\0\0", 28));
}

class EnsureMode : public displayFolder {
 protected:
  EnsureMode() {
    settings = dir / "vdd_settings.xml";
    (void)writeFileAtomic(settings, settingsLF, 0644);
    sys->current[vd] = {32, 1920, 1080, 60};
    sys->find(vd)->attached = true;
  }
  displayControl control() {
    return displayControl({.sys = sys, .dir = dir, .vddSettings = settings, .vddPipe = "\\\\.\\pipe\\kv-test"});
  }
  std::shared_ptr<fakeDisplays> sys = fakeDisplays::onePC();
  std::filesystem::path settings;
};

TEST_F(EnsureMode, AddsTheSizeReloadsTheDriverAndWaitsForTheMode) {
  sys->onPipe = [this] { sys->modeList[vd].push_back({32, 3024, 1964, 60}); };
  auto c = control();
  ASSERT_TRUE(c.ensureVDDMode(vd, 3024, 1964));
  EXPECT_EQ(sys->pipeName, "\\\\.\\pipe\\kv-test");
  EXPECT_EQ(sys->pipeBytes, vddCommandBytes("RELOAD_DRIVER"));
  auto text = readFile(settings, 1 << 20);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("<width>3024</width>"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "vdd_settings.xml.tmp"));
  EXPECT_EQ(logged(), std::vector<std::string>{"display: added 3024x1964 to the virtual display, driver reloading"});

  // Offered now: nothing is read, written or sent.
  sys->pipeBytes.clear();
  ASSERT_TRUE(c.ensureVDDMode(vd, 3024, 1964));
  EXPECT_EQ(sys->pipeBytes, "");
}

TEST_F(EnsureMode, AListedSizeTheDriverLacksOnlyReloadsAndTimesOut) {
  sys->modeList[vd] = {{32, 1280, 800, 60}};
  auto before = std::filesystem::last_write_time(settings);
  auto r = control().ensureVDDMode(vd, 1920, 1080);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "new mode did not appear");
  EXPECT_EQ(sys->pipeBytes, vddCommandBytes("RELOAD_DRIVER"));
  EXPECT_EQ(std::filesystem::last_write_time(settings), before);
  EXPECT_EQ(sys->now, milliseconds(15000));
}

TEST_F(EnsureMode, RefusesSizesOutsideTheDriversRangeAndOversizedFiles) {
  for (auto [w, h] : {std::pair{1, 1}, std::pair{639, 480}, std::pair{7681, 4320}, std::pair{7680, 4321}}) {
    auto r = control().ensureVDDMode(vd, w, h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg,
              "vdd settings: " + std::to_string(w) + "x" + std::to_string(h) + " is not a size the driver takes");
  }
  (void)writeFileAtomic(settings, std::string(vddSettingsMaxBytes + 1, ' ') + settingsLF, 0644);
  EXPECT_FALSE(control().ensureVDDMode(vd, 3024, 1964));
  EXPECT_EQ(sys->pipeBytes, "");
  EXPECT_EQ(std::filesystem::file_size(settings), vddSettingsMaxBytes + 1 + settingsLF.size());

  std::filesystem::remove(settings);
  EXPECT_FALSE(control().ensureVDDMode(vd, 3024, 1964));  // the read error

  (void)writeFileAtomic(settings, settingsLF, 0644);
  sys->pipeFails = true;
  auto r = control().ensureVDDMode(vd, 3024, 1964);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().msg.starts_with("open \\\\.\\pipe\\kv-test")) << r.error().msg;
}

// ---- The scale.

TEST_F(EnsureMode, SetsTheScaleStepWithinTheDisplaysRange) {
  sys->paths.sources = {{1, 0, 10}, {1, 0, 11}};
  sys->sourceNames = {{10, own}, {11, "\\\\.\\display9"}};
  sys->range = scaleRange{-1, 0, 3};  // 100 % .. 200 %
  auto c = control();

  ASSERT_TRUE(c.setDisplayScale(vd, 150));
  EXPECT_EQ(sys->written, 1);
  ASSERT_TRUE(c.setDisplayScale(vd, 500));  // above the maximum: the maximum
  EXPECT_EQ(sys->written, 3);
  EXPECT_EQ(logged(), (std::vector<std::string>{"display: \\\\.\\DISPLAY9 scale set to 150%",
                                                "display: \\\\.\\DISPLAY9 scale set to 200%"}));
  sys->written.reset();
  sys->range = scaleRange{-1, 1, 3};
  ASSERT_TRUE(c.setDisplayScale(vd, 150));  // already there
  EXPECT_FALSE(sys->written);

  struct errCase {
    std::function<void()> arrange;
    int percent;
    std::string err;
  };
  const std::vector<errCase> cases = {
      {[] {}, 110, "unsupported scale"},
      {[this] { sys->writeRc = 5; }, 200, "set scale (5)"},
      {[this] { sys->range.reset(); }, 200, "get scale"},
      {[this] { sys->sourceNames.erase(11); }, 200, "display not found"},
      {[this] { sys->paths.step = dcPaths::failed::query; }, 200, "query display config"},
      {[this] { sys->paths.step = dcPaths::failed::sizes; }, 200, "display config"},
  };
  for (const auto& k : cases) {
    k.arrange();
    auto r = c.setDisplayScale(vd, k.percent);
    ASSERT_FALSE(r) << k.err;
    EXPECT_EQ(r.error().msg, k.err);
  }
}

TEST_F(EnsureMode, TheSystemsRefusalsReachTheLog) {
  sys->paths.sources = {{1, 0, 10}, {1, 0, 11}};
  sys->sourceNames = {{11, vd}};  // source 10 cannot be named
  sys->range.reset();
  auto c = control();
  auto r = c.setDisplayScale(vd, 150);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "get scale");
  sys->paths.step = dcPaths::failed::query;
  sys->paths.why = Error("QueryDisplayConfig: The parameter is incorrect.");
  r = c.setDisplayScale(vd, 150);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "query display config");
  EXPECT_EQ(logged(), (std::vector<std::string>{"display: DisplayConfigGetDeviceInfo source name: The parameter is "
                                                "incorrect.",
                                                "display: DisplayConfigGetDeviceInfo scale: The request is not "
                                                "supported.",
                                                "display: QueryDisplayConfig: The parameter is incorrect."}));
}

// ---- Sequences.

class DisplaySequence : public displayFolder {
 protected:
  // The taskbar and topmost restores land in the display events.
  struct neighbours final : displayNeighbours {
    std::function<bool()> local;
    std::vector<std::string>& events;
    neighbours(std::function<bool()> l, std::vector<std::string>& e) : local(std::move(l)), events(e) {}
    bool preferLocal() override { return local && local(); }
    void restoreTaskbar() override { events.push_back("taskbar"); }
    void restoreTopmost() override { events.push_back("topmost"); }
  };
  displayControl control(std::function<bool()> preferLocal = {}) {
    return displayControl({.sys = sys,
                           .dir = dir,
                           .vddSettings = dir / "missing.xml",
                           .vddPipe = "\\\\.\\pipe\\kv-test",
                           .around = std::make_shared<neighbours>(std::move(preferLocal), sys->events)});
  }
  static std::function<int()> scale(int s) {
    return [s] { return s; };
  }
  std::shared_ptr<fakeDisplays> sys = fakeDisplays::onePC();
};

TEST_F(DisplaySequence, EntersAtTheClosestModeAndScaleAndLeaves) {
  sys->paths.sources = {{1, 0, 11}};
  sys->sourceNames = {{11, vd}};
  auto c = control();
  ASSERT_TRUE(c.enterVirtualDisplay(2560, 1600, 60, scale(150)));
  EXPECT_TRUE(has("display-changed"));
  EXPECT_TRUE(sys->attached(vd));
  EXPECT_FALSE(sys->attached(own));
  EXPECT_EQ(sys->events, (std::vector<std::string>{"switch /external", "mode \\\\.\\DISPLAY9 2560x1600@60"}));
  EXPECT_EQ(sys->written, 1);
  // Half a second of switching, then the 800 ms of settling.
  EXPECT_EQ(sys->now, milliseconds(500 + 800));

  sys->events.clear();
  c.leaveVirtualDisplay();
  EXPECT_EQ(sys->events, std::vector<std::string>{"switch /internal"});
  EXPECT_TRUE(sys->attached(own));
  EXPECT_FALSE(has("display-changed"));
  EXPECT_EQ(logged().back(), "display: back on the PC's own screen");

  sys->events.clear();
  c.leaveVirtualDisplay();  // nothing to undo
  EXPECT_TRUE(sys->events.empty());
}

TEST_F(DisplaySequence, AFailedSwitchGoesBackAtOnce) {
  sys->effects.erase("/external");  // the virtual display never takes over
  auto r = control().enterVirtualDisplay(1920, 1080, 60, scale(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "couldn’t switch to the virtual display");
  EXPECT_EQ(sys->events, (std::vector<std::string>{"switch /external", "switch /internal"}));
  EXPECT_EQ(sys->now, milliseconds(6000));
  EXPECT_TRUE(sys->attached(own));
  EXPECT_FALSE(has("display-changed"));  // the PC's screen is on
}

TEST_F(DisplaySequence, ASwitchBackThatTakesEffectLateKeepsTheMarker) {
  auto c = control();
  ASSERT_TRUE(c.enterVirtualDisplay(1920, 1080, 60, scale(0)));
  sys->effects["/internal"].after = milliseconds(10000);
  sys->placeRc = -1;  // nor does putting the screen back in its place help
  c.leaveVirtualDisplay();
  EXPECT_TRUE(has("display-changed"));
  EXPECT_EQ(logged().back(), "display: the PC's own screen is not back yet; trying again at the next start");

  // The next start finds the marker and goes back, this time in time.
  sys->effects["/internal"].after = milliseconds(500);
  sys->placeRc = 0;
  c.restoreDisplayAtStart();
  EXPECT_FALSE(has("display-changed"));
  EXPECT_EQ(logged().back(), "display: restored the PC's own screen at start-up");
}

TEST_F(DisplaySequence, ATwoMonitorLayoutIsRestored) {
  const std::string second = "\\\\.\\DISPLAY2";
  sys->list.insert(sys->list.begin() + 1, {second, "NVIDIA GeForce", true});
  sys->current[second] = {32, 1920, 1080, 144, 2560, 200};
  sys->effects["/external"].attach[second] = false;
  auto c = control();
  ASSERT_TRUE(c.enterVirtualDisplay(1920, 1080, 60, scale(0)));
  EXPECT_FALSE(sys->attached(second));
  c.leaveVirtualDisplay();
  EXPECT_EQ(sys->events, (std::vector<std::string>{"switch /external", "switch /internal", "place \\\\.\\DISPLAY1 0,0",
                                                   "place \\\\.\\DISPLAY2 2560,200", "apply"}));
  EXPECT_TRUE(sys->attached(own));
  EXPECT_TRUE(sys->attached(second));
  EXPECT_EQ(sys->current[second], (displayMode{32, 1920, 1080, 144, 2560, 200}));
  EXPECT_FALSE(has("display-changed"));
  EXPECT_FALSE(has("display-layout"));
}

TEST_F(DisplaySequence, ALaptopDockedToOneMonitorGetsThatMonitorBack) {
  // The laptop's own panel is off; one monitor holds the desktop. "/internal"
  // turns the panel on (or, lid closed, nothing at all), never the monitor.
  const std::string monitor = "\\\\.\\DISPLAY2";
  struct {
    const char* what;
    std::map<std::string, bool> internal;
  } cases[] = {
      {"the panel comes on", {{own, true}, {vd, false}}},
      {"the lid is closed: nothing comes on", {{vd, false}}},
  };
  for (const auto& k : cases) {
    sys = fakeDisplays::onePC();
    sys->find(own)->attached = false;
    sys->list.insert(sys->list.begin() + 1, {monitor, "NVIDIA GeForce", true});
    sys->current[monitor] = {32, 3440, 1440, 100, 0, 0};
    sys->effects["/external"].attach = {{own, false}, {monitor, false}, {vd, true}};
    sys->effects["/internal"].attach = k.internal;
    auto c = control();
    ASSERT_TRUE(c.enterVirtualDisplay(1920, 1080, 60, scale(0))) << k.what;
    EXPECT_FALSE(sys->attached(monitor)) << k.what;
    c.leaveVirtualDisplay();
    EXPECT_TRUE(sys->attached(monitor)) << k.what;
    EXPECT_EQ(sys->current[monitor], (displayMode{32, 3440, 1440, 100, 0, 0})) << k.what;
    EXPECT_EQ(std::count(sys->events.begin(), sys->events.end(), "place \\\\.\\DISPLAY2 0,0"), 1) << k.what;
    EXPECT_FALSE(has("display-changed")) << k.what;
    EXPECT_FALSE(has("display-layout")) << k.what;
  }
}

TEST_F(DisplaySequence, OneScreenThatComesBackByItselfIsNotPlaced) {
  auto c = control();
  ASSERT_TRUE(c.enterVirtualDisplay(1920, 1080, 60, scale(0)));
  c.leaveVirtualDisplay();
  EXPECT_EQ(sys->events, (std::vector<std::string>{"switch /external", "switch /internal"}));
  EXPECT_TRUE(sys->attached(own));
}

TEST_F(DisplaySequence, RefusedPlacesAndCursorsAreLogged) {
  const std::string second = "\\\\.\\DISPLAY2";
  sys->list.insert(sys->list.begin() + 1, {second, "NVIDIA GeForce", true});
  sys->current[second] = {32, 1920, 1080, 144, 2560, 200};
  sys->effects["/external"].attach[second] = false;
  sys->applyRc = -1;
  sys->cursorFails = true;
  auto c = control();
  ASSERT_TRUE(c.enterVirtualDisplay(1920, 1080, 60, scale(0)));
  c.updateWindowCursor(1);
  EXPECT_EQ(sys->blankCursors.size(), 14u);  // every one is tried
  c.leaveVirtualDisplay();
  auto lines = logged();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "display: blank cursor 32512: SetSystemCursor: Access is denied."),
            1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("cursor") != l.npos; }),
            1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "display: the screens' places not applied (-1)"), 1);
}

TEST_F(DisplaySequence, TheLocalDisplayChoiceMakesEnteringANoOp) {
  ASSERT_TRUE(control([] { return true; }).enterVirtualDisplay(1920, 1080, 60, scale(150)));
  EXPECT_TRUE(sys->events.empty());
  EXPECT_FALSE(has("display-changed"));
}

TEST_F(DisplaySequence, NoVirtualDisplayOrNoModeIsAnError) {
  auto missing = fakeDisplays::onePC();
  missing->list.pop_back();
  sys = missing;
  auto r = control().enterVirtualDisplay(1920, 1080, 60, scale(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "no virtual display");

  sys = fakeDisplays::onePC();
  sys->modeList[vd] = {{16, 1920, 1080, 60}};
  r = control().enterVirtualDisplay(1920, 1080, 60, scale(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "no suitable resolution on the virtual display");
  EXPECT_TRUE(has("display-changed"));  // still on it: the next leave goes back
}

TEST_F(DisplaySequence, ARefusedModeIsLoggedAndTheEntryStands) {
  sys->changeRc = -2;
  ASSERT_TRUE(control().enterVirtualDisplay(1280, 800, 60, scale(0)));
  EXPECT_EQ(logged().back(), "display: mode 1280x800 refused (-2)");
}

TEST_F(DisplaySequence, MirroringWaitsForThePCsScreen) {
  auto c = control();
  ASSERT_TRUE(c.enterVirtualDisplay(1920, 1080, 60, scale(0)));
  ASSERT_TRUE(c.enterMirror());
  EXPECT_TRUE(sys->attached(own));
  EXPECT_TRUE(sys->attached(vd));
  EXPECT_EQ(logged().back(), "display: mirroring onto the PC's own screen");

  sys = fakeDisplays::onePC();
  sys->effects.clear();
  sys->find(own)->attached = false;
  auto r = control().enterMirror();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "couldn’t turn on mirroring");
  EXPECT_TRUE(has("display-changed"));
}

TEST_F(DisplaySequence, ARestoreAtStartWithTheVirtualDisplayGone) {
  (void)writeFilePrivate(dir / "display-changed", "1");
  sys->list.pop_back();  // the driver was removed since
  control().restoreDisplayAtStart();
  EXPECT_EQ(sys->events, (std::vector<std::string>{"reload cursors", "taskbar", "topmost", "switch /internal"}));
  EXPECT_FALSE(has("display-changed"));

  sys->events.clear();
  control().restoreDisplayAtStart();  // nothing left to undo
  EXPECT_EQ(sys->events, (std::vector<std::string>{"reload cursors", "taskbar", "topmost"}));
}

TEST_F(DisplaySequence, CursorsAreHiddenOnlyInWindowModeWithTheVirtualDisplayAlone) {
  auto c = control();
  c.updateWindowCursor(1);  // the PC's own screen: nothing to hide
  EXPECT_TRUE(sys->blankCursors.empty());
  ASSERT_TRUE(c.enterVirtualDisplay(1920, 1080, 60, scale(0)));
  c.updateWindowCursor(0);  // a desktop stream: the cursor stays
  EXPECT_TRUE(sys->blankCursors.empty());
  c.updateWindowCursor(2);
  EXPECT_EQ(sys->blankCursors, (std::vector<uint32_t>{32512, 32513, 32514, 32515, 32516, 32642, 32643, 32644, 32645,
                                                      32646, 32648, 32649, 32650, 32651}));
  c.updateWindowCursor(1);  // no change
  EXPECT_EQ(sys->blankCursors.size(), 14u);
  sys->events.clear();
  c.updateWindowCursor(0);
  EXPECT_EQ(sys->events, std::vector<std::string>{"reload cursors"});
  ASSERT_TRUE(c.enterMirror());
  c.updateWindowCursor(1);  // mirrored: the PC's screen shows the pointer
  EXPECT_EQ(sys->blankCursors.size(), 14u);
}

}  // namespace
}  // namespace kv
