// The real clipboard against a second process: what our code puts there
// another program reads, and the reverse. The other program is this test
// binary again, running only the helper below, which speaks plain Win32.
#include <gtest/gtest.h>
#include <windows.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/env.h"
#include "base/log.h"
#include "base/process.h"
#include "base/selfexe.h"
#include "base/winutil.h"
#include "bridge/clipsync.h"
#include "bridge/picture.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void writeFile(const fs::path& p, std::string_view s) {
  std::ofstream f(p, std::ios::binary);
  f.write(s.data(), static_cast<std::streamsize>(s.size()));
}

// ---- The other program's side.

bool openWithRetry() {
  return test::eventually([] { return OpenClipboard(nullptr) != 0; },
                          [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
}

void put(UINT format, const std::string& bytes) {
  HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
  ASSERT_TRUE(g);
  memcpy(GlobalLock(g), bytes.data(), bytes.size());
  GlobalUnlock(g);
  ASSERT_TRUE(SetClipboardData(format, g));
}

TEST(ClipHelper, DISABLED_Act) {
  auto act = getEnv("KV_CLIP_ACT");
  auto dir = getEnv("KV_CLIP_DIR");
  if (!act || !dir) GTEST_SKIP() << "run by the clipboard tests";
  UINT png = RegisterClipboardFormatW(L"PNG");
  ASSERT_TRUE(openWithRetry());
  if (*act == "read") {
    for (auto [format, name] :
         {std::pair{UINT(CF_UNICODETEXT), "text"}, std::pair{UINT(CF_DIB), "dib"}, std::pair{png, "png"}}) {
      HANDLE h = GetClipboardData(format);
      if (!h) continue;
      auto* p = static_cast<const char*>(GlobalLock(h));
      writeFile(fs::path(*dir) / name, std::string(p, GlobalSize(h)));
      GlobalUnlock(h);
    }
  } else {
    EmptyClipboard();
    if (*act == "write-text") {
      std::wstring t = L"from the helper\r\nline 2 \u00e9";
      put(CF_UNICODETEXT, std::string(reinterpret_cast<const char*>(t.c_str()), (t.size() + 1) * 2));
    } else if (*act == "write-dib") {
      put(CF_DIB, readFile(fs::path(*dir) / "in.dib"));
    }
  }
  CloseClipboard();
}

// ---- Ours.

class SystemClipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("kv-clip-" + randHex(6));
    fs::create_directories(dir);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Runs the helper in a process of its own and waits for it.
  void other(const std::string& act) {
    processSpec s;
    s.exe = selfExecutable().string();
    s.args = {"--gtest_filter=ClipHelper.DISABLED_Act", "--gtest_also_run_disabled_tests"};
    s.extraEnv = {{"KV_CLIP_ACT", act}, {"KV_CLIP_DIR", dir.string()}};
    auto r = runProcess(s, std::chrono::seconds(120));
    ASSERT_TRUE(r) << r.error().msg;
    ASSERT_EQ(r->exitCode, 0) << r->out << r->err;
    ASSERT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
  }
  fs::path dir;
  clipBridge bridge{
      clipBridge::options{.board = systemClipboard(), .clock = systemClock(), .state = std::make_shared<clipState>()}};
};

TEST_F(SystemClipboard, TextGoesBothWaysWithAnotherProgram) {
  uint64_t before = bridge.clipSequence();
  std::string text = "grüße\nwelt\r\nend";
  text += '\0';
  text += "!";
  ASSERT_TRUE(bridge.clipWrite(text));
  EXPECT_NE(bridge.clipSequence(), before);
  other("read");
  std::string raw = readFile(dir / "text");
  std::u16string units(reinterpret_cast<const char16_t*>(raw.data()), raw.size() / 2);
  EXPECT_EQ(units.substr(0, units.find(u'\0')), u"grüße\r\nwelt\r\nend!");

  other("write-text");
  EXPECT_EQ(bridge.clipRead(), "from the helper\nline 2 é");
  EXPECT_FALSE(bridge.clipReadImage()) << "a text is no picture";
}

TEST_F(SystemClipboard, PicturesGoBothWaysWithAnotherProgram) {
  // A clear pixel and an opaque blue one.
  std::string png = encodePNG(picture{2, 1, {255, 0, 0, 0, 0, 0, 255, 255}}).value();
  ASSERT_TRUE(bridge.clipWriteImage(png));
  other("read");
  EXPECT_EQ(readFile(dir / "png"), png) << "the PNG as it came";
  auto pic = dibToImage(readFile(dir / "dib"));
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->rgba, (std::vector<uint8_t>{255, 255, 255, 255, 0, 0, 255, 255})) << "white where it was clear";
  EXPECT_EQ(bridge.clipReadImage(), png) << "our own PNG reads back unchanged";

  // A top-down 24-bit bitmap, as screenshot tools leave them.
  std::string dib(40, '\0');
  dib[0] = 40;
  dib[4] = 3;
  for (int i = 8; i < 12; i++) dib[i] = static_cast<char>(0xff);  // height -1
  dib[12] = 1;
  dib[14] = 24;
  dib += std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x00\x00\x00", 12);
  writeFile(dir / "in.dib", dib);
  other("write-dib");
  auto got = bridge.clipReadImage();
  ASSERT_TRUE(got);
  auto back = decodePNG(*got);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rgba, (std::vector<uint8_t>{3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255}));
  EXPECT_FALSE(bridge.clipRead()) << "a picture is no text";
}

// Another window of this program keeps the clipboard open until it goes.
class holder {
 public:
  holder() {
    t_ = std::jthread([this] {
      uniqueWindow w(::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr));
      bool open = w && ::OpenClipboard(w.get());
      {
        std::lock_guard lk(mu_);
        opened_ = open;
        ready_ = true;
      }
      cv_.notify_all();
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return done_; });
      if (open) ::CloseClipboard();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return ready_; });
  }
  ~holder() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  bool opened() {
    std::lock_guard lk(mu_);
    return opened_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false, opened_ = false, done_ = false;
  std::jthread t_;
};

// A bottom-up 32-bit bitmap of one pixel.
std::string onePixelDib() {
  std::string dib(44, '\0');
  dib[0] = 40;
  dib[4] = dib[8] = dib[12] = 1;
  dib[14] = 32;
  return dib;
}

// While the clipboard is held, each read names OpenClipboard and each write
// gives its usual text with the system's step in the log.
TEST(SystemClipboardFailures, AHeldClipboardNamesOpenClipboard) {
  auto board = systemClipboard();
  const std::string dib = onePixelDib();
  ASSERT_TRUE(board->writePicture(dib, ""));  // a picture is offered, so its read opens the clipboard
  test::logCapture log{test::logCapture::startingWith("clip: write: OpenClipboard: ")};
  holder held;
  ASSERT_TRUE(held.opened());
  auto text = board->readUnicode(100);
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().msg.starts_with("OpenClipboard: ")) << text.error().msg;
  auto pic = board->readPicture(1 << 20, 1 << 20);
  ASSERT_FALSE(pic);
  EXPECT_TRUE(pic.error().msg.starts_with("OpenClipboard: ")) << pic.error().msg;
  struct {
    const char* what;
    std::function<result<void>()> write;
  } writes[] = {
      {"text", [&] { return board->writeUnicode(u"held"); }},
      {"picture", [&] { return board->writePicture(dib, ""); }},
  };
  for (auto& w : writes) {
    auto r = w.write();
    ASSERT_FALSE(r) << w.what;
    EXPECT_EQ(r.error().msg, "clipboard is busy") << w.what;
  }
  EXPECT_TRUE(log.has("clip: write: OpenClipboard: "));
}

// A format that is not there is an honest nothing, not an error.
TEST(SystemClipboardFailures, AMissingFormatIsNoError) {
  auto board = systemClipboard();
  ASSERT_TRUE(board->writeUnicode(u"only text"));
  auto pic = board->readPicture(1 << 20, 1 << 20);
  ASSERT_TRUE(pic) << pic.error().msg;
  EXPECT_FALSE(*pic);
  const std::string dib = onePixelDib();
  ASSERT_TRUE(board->writePicture(dib, ""));
  auto text = board->readUnicode(100);
  ASSERT_TRUE(text) << text.error().msg;
  EXPECT_FALSE(*text);
}

}  // namespace
}  // namespace kv
