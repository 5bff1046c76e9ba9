// What the agent's wiring hands its subsystems: the real neighbours, never
// a stand-in left from before they were built.
#include <gtest/gtest.h>

#include <typeinfo>

#include "agent/bridge_wiring.h"
#include "agent/display_wiring.h"
#include "agent/stream_wiring.h"
#include "agent/systemhost_wiring.h"
#include "agent/upkeep_wiring.h"
#include "appwindows/gamemode.h"
#include "appwindows/windowops.h"
#include "bridge/openfile.h"
#include "streamhost/windowrules.h"
#include "upkeep/netdrives.h"

namespace kv {
namespace {

// Opening a file for the Mac passes over Windows' helpers, whichever case
// the window scan reports them in, to find the app that really opened it.
TEST(AgentWiring, OpeningFilesKnowsWindowsHelpers) {
  auto w = openWindowsOver(nullptr);
  struct {
    const char* exe;
    bool helper;
  } cases[] = {
      {"applicationframehost.exe", true},
      {"ApplicationFrameHost.exe", true},
      {"OpenWith.exe", true},
      {"dllhost.exe", true},
      {"notepad.exe", false},
      {"winword.exe", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(w->helperProcess(c.exe), c.helper) << c.exe;
}

// The window operations of the app streams read the agent's game mode.
TEST(AgentWiring, WindowOperationsSeeGameMode) {
  auto mode = std::make_shared<gameMode>();
  auto n = streamWindowNeighbours(std::make_shared<interactiveHints>(), mode);
  EXPECT_FALSE(n->gamePaused());
  mode->enter("a game in full screen");
  EXPECT_TRUE(n->gamePaused());
  mode->leave();
  EXPECT_FALSE(n->gamePaused());
  // Where no game mode is made, nothing is ever paused.
  EXPECT_FALSE(streamWindowNeighbours(std::make_shared<interactiveHints>(), nullptr)->gamePaused());
}

// The sign-in host lists the PC's shares the way the agent does: with this
// system's network drives, not the stand-in that lists none.
TEST(AgentWiring, TheSignInHostHasTheSystemsDrives) {
  auto signIn = signInHostDrives();
  ASSERT_TRUE(signIn);
  auto agents = systemNetDrives([] { return std::vector<Share>{}; });
  const auto& a = *signIn;
  const auto& b = *agents;
  EXPECT_EQ(typeid(a), typeid(b)) << typeid(a).name();
}

// The sign-in host's streams serve the sign-in screen: the whole desktop
// only, on the screen's own display. The agent's streams are no such view.
TEST(AgentWiring, OnlyTheSignInHostsStreamsServeTheSignInScreen) {
  auto host = agentSystemHost::make(std::make_shared<agentDisplay>());
  auto signIn = host->forStreams({}, true);
  EXPECT_TRUE(signIn->signInMode());
  EXPECT_TRUE(signIn->preferLocalDisplay());
  EXPECT_FALSE(host->forStreams({})->signInMode());
}

}  // namespace
}  // namespace kv
