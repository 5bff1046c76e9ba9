#include "base/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include "base/text.h"
#include "base/winutil.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <iterator>
extern char** environ;
#endif

namespace kv {
namespace {

// The test binary doubles as the child program: with KELVARA_TEST_CHILD set it
// does one small job before gtest ever starts. What differs per system is how
// a child sees its arguments and how it starts a program of its own.
#ifdef _WIN32
std::filesystem::path selfPath() {
  wchar_t buf[32768];
  DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  return std::filesystem::path(std::wstring(buf, n));
}
std::vector<std::string> childArgs() {
  int n = 0;
  localPtr<wchar_t*> w(CommandLineToArgvW(GetCommandLineW(), &n));
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.push_back(narrow(std::wstring_view(w.get()[i])));
  return out;
}
void binaryStdio() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}
std::string windowState() {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  GetStartupInfoW(&si);
  bool shown = !((si.dwFlags & STARTF_USESHOWWINDOW) && si.wShowWindow == SW_HIDE);
  return std::string(GetConsoleWindow() ? "console" : "noconsole") + (shown ? " shown" : " hidden");
}
// An inheritable handle the child must not receive: a file of a size the
// child can recognise (handle values alone may match something else there).
constexpr long long straySize = 12345;
std::uintptr_t strayHandle() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  auto path = std::filesystem::temp_directory_path() / ("kv-stray-" + std::to_string(GetCurrentProcessId()));
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &sa, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE,
                         nullptr);
  std::string fill(straySize, 'x');
  DWORD n;
  WriteFile(h, fill.data(), straySize, &n, nullptr);
  return reinterpret_cast<std::uintptr_t>(h);
}
void closeStray(std::uintptr_t h) { uniqueHandle owned(reinterpret_cast<HANDLE>(h)); }
bool handleOpen(std::uintptr_t h) {
  LARGE_INTEGER size{};
  return GetFileSizeEx(reinterpret_cast<HANDLE>(h), &size) && size.QuadPart == straySize;
}
bool gone(int pid) {
  uniqueHandle h(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!h) return true;
  return WaitForSingleObject(h.get(), 10000) == WAIT_OBJECT_0;
}
// Starts a sleeping copy of us that inherits our stdout and stderr.
void spawnSleeper() {
  SetEnvironmentVariableW(L"KELVARA_TEST_CHILD", L"sleep");
  std::wstring exe = selfPath().wstring();
  std::wstring cmd = L"\"" + exe + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    uniqueHandle thread(pi.hThread), process(pi.hProcess);
  }
}
#else
std::filesystem::path selfPath() { return std::filesystem::read_symlink("/proc/self/exe"); }
std::vector<std::string> childArgs() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  for (std::size_t at = 0; at < all.size();) {
    std::size_t end = all.find('\0', at);
    out.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  out.erase(out.begin());
  return out;
}
void binaryStdio() {}
std::string windowState() { return "noconsole hidden"; }
constexpr long long straySize = 12345;
std::uintptr_t strayHandle() {  // no close-on-exec, like a careless library's
  char path[] = "/tmp/kv-stray-XXXXXX";
  int fd = mkstemp(path);
  unlink(path);
  (void)!ftruncate(fd, straySize);
  return static_cast<std::uintptr_t>(fd);
}
void closeStray(std::uintptr_t fd) { close(static_cast<int>(fd)); }
bool handleOpen(std::uintptr_t fd) {
  struct stat st {};
  return fstat(static_cast<int>(fd), &st) == 0 && st.st_size == straySize;
}
bool gone(int pid) { return kill(pid, 0) < 0 && errno == ESRCH; }  // the owner reaps before it returns
void spawnSleeper() {
  setenv("KELVARA_TEST_CHILD", "sleep", 1);
  std::string exe = selfPath().string();
  char* argv[] = {exe.data(), nullptr};
  pid_t pid;
  posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ);
}
#endif

void writeAll(std::FILE* f, const std::string& s) { std::fwrite(s.data(), 1, s.size(), f); }

std::string pattern(std::size_t n, char base) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(base + i % 26);
  return s;
}

int childMain(std::string_view mode, const std::vector<std::string>& args) {
  binaryStdio();
  if (mode == "args") {
    for (const auto& a : args) writeAll(stdout, a + '\n');
  } else if (mode == "exit") {
    return std::atoi(args.at(0).c_str());
  } else if (mode == "big") {
    // Both streams well past any pipe buffer, interleaved, so a parent that
    // reads one stream at a time stalls us.
    const std::size_t n = std::stoul(args.at(0));
    std::string out = pattern(n, 'a'), err = pattern(n, 'A');
    for (std::size_t at = 0; at < n; at += 4096) {
      std::fwrite(out.data() + at, 1, std::min<std::size_t>(4096, n - at), stdout);
      std::fwrite(err.data() + at, 1, std::min<std::size_t>(4096, n - at), stderr);
    }
  } else if (mode == "sleep") {
    std::this_thread::sleep_for(std::chrono::seconds(60));
  } else if (mode == "env") {
    const char* v = std::getenv(args.at(0).c_str());
    writeAll(stdout, v ? v : "(unset)");
  } else if (mode == "pwd") {
    writeAll(stdout, std::filesystem::current_path().filename().string());
  } else if (mode == "window") {
    writeAll(stdout, windowState());
  } else if (mode == "probe") {
    writeAll(stdout, handleOpen(std::stoull(args.at(0))) ? "open" : "closed");
  } else if (mode == "orphan") {
    spawnSleeper();
    writeAll(stdout, "started");
  }
  return 0;
}

[[maybe_unused]] const bool childDone = [] {
  const char* mode = std::getenv("KELVARA_TEST_CHILD");
  if (!mode) return false;
  int code = childMain(mode, childArgs());
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}();

processSpec child(std::string mode, std::vector<std::string> args = {}) {
  processSpec s;
  s.exe = selfPath().string();
  s.args = std::move(args);
  s.extraEnv = {{"KELVARA_TEST_CHILD", std::move(mode)}};
  return s;
}

constexpr auto longWait = std::chrono::seconds(60);

TEST(ProcessQuote, CommandLineToArgvRules) {
  struct {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "C:\\dir\\"},              // no quotes needed: backslashes stay literal
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},  // trailing backslashes doubled before the closing quote
      {"a\\\\b c", "\"a\\\\b c\""},            // inner backslashes untouched
      {"a\\\"b", "\"a\\\\\\\"b\""},            // backslash before a quote: 2n+1
      {"\\\\\"", "\"\\\\\\\\\\\"\""},
      {"\"", "\"\\\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteArg(c.in), c.want) << c.in;
}

TEST(ProcessQuote, ModulePathAlwaysQuoted) {
  EXPECT_EQ(buildCommandLine("C:\\Program Files\\x.exe", {}), "\"C:\\Program Files\\x.exe\"");
  EXPECT_EQ(buildCommandLine("C:\\t.exe", {"a b", "", "c"}), "\"C:\\t.exe\" \"a b\" \"\" c");
}

TEST(Process, ArgumentsRoundTripThroughChild) {
  const std::vector<std::string> args = {
      "plain",
      "",
      "two words",
      "quote\"inside",
      "\"quoted\"",
      "trailing\\",
      "trail space\\",
      "back\\\\\"slash",
      "\\\\server\\share\\",
      "tab\tx",
      "caf\xC3\xA9 \xE2\x82\xAC",
      "-flag=a b",
  };
  auto r = runProcess(child("args", args), longWait);
  ASSERT_TRUE(r) << r.error().msg;
  std::string want;
  for (const auto& a : args) want += a + '\n';
  EXPECT_EQ(r->out, want);
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_FALSE(r->timedOut);
}

TEST(Process, ExitCodePassesThrough) {
  for (int code : {0, 1, 3, 42, 255}) {
    auto r = runProcess(child("exit", {std::to_string(code)}), longWait);
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(r->exitCode, code);
  }
}

TEST(Process, LargeOutputOnBothStreamsDoesNotStall) {
  const std::size_t n = 1 << 20;
  auto r = runProcess(child("big", {std::to_string(n)}), longWait);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_FALSE(r->timedOut);
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_TRUE(r->out == pattern(n, 'a')) << "stdout " << r->out.size() << " bytes";
  EXPECT_TRUE(r->err == pattern(n, 'A')) << "stderr " << r->err.size() << " bytes";
}

TEST(Process, ReadStdoutTakesWhatItAsksForAndNotMuchMore) {
  const std::size_t n = 1 << 20;
  auto p = startProcess(child("big", {std::to_string(n)}));
  ASSERT_TRUE(p) << p.error().msg;
  const auto deadline = std::chrono::steady_clock::now() + longWait;
  std::string out;
  ASSERT_TRUE(p->readStdout(out, 100, deadline));
  EXPECT_GE(out.size(), 100u);
  EXPECT_LE(out.size(), 100u + 65536u);
  // Its error output (as large) is drained meanwhile, so the child never stalls.
  ASSERT_TRUE(p->readStdout(out, n, deadline));
  EXPECT_TRUE(out == pattern(n, 'a')) << out.size() << " bytes";
  EXPECT_FALSE(p->readStdout(out, n + 1, deadline));  // the output has ended

  auto sleeper = startProcess(child("sleep"));
  ASSERT_TRUE(sleeper);
  std::string none;
  EXPECT_FALSE(sleeper->readStdout(none, 1, std::chrono::steady_clock::now() + std::chrono::milliseconds(200)));
  EXPECT_TRUE(none.empty());
}

TEST(Process, TimeOutKillsTheChild) {
  const auto start = std::chrono::steady_clock::now();
  auto r = runProcess(child("sleep"), std::chrono::milliseconds(500));
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_TRUE(r->timedOut);
  EXPECT_NE(r->exitCode, 0);
  // The child sleeps a minute; coming back well before proves it was killed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(Process, ProgramHoldingThePipesDoesNotHangTheReader) {
  // The child exits at once but leaves a sleeping program with our pipes.
  const auto start = std::chrono::steady_clock::now();
  auto r = runProcess(child("orphan"), std::chrono::seconds(5));
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->out, "started");
  EXPECT_TRUE(r->timedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(Process, WaitThenKill) {
  auto p = startProcess(child("sleep"));
  ASSERT_TRUE(p) << p.error().msg;
  EXPECT_GT(p->pid(), 0);
  EXPECT_EQ(p->wait(std::chrono::milliseconds(100)), std::nullopt);
  p->kill();
  auto code = p->wait(longWait);
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  p->kill();  // after the end: harmless
  EXPECT_EQ(p->wait(std::chrono::milliseconds(0)), code);
}

TEST(Process, EnvironmentAndWorkingFolder) {
  auto spec = child("env", {"KELVARA_TEST_VALUE"});
  spec.extraEnv.emplace_back("KELVARA_TEST_VALUE", "x y=z");
  auto r = runProcess(spec, longWait);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->out, "x y=z");

  const std::string name = "kv-proc-dir-" + std::to_string(std::random_device{}());
  auto dir = std::filesystem::temp_directory_path() / name;
  std::filesystem::create_directories(dir);
  spec = child("pwd");
  spec.dir = dir.string();
  r = runProcess(spec, longWait);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->out, name);
  std::filesystem::remove(dir);
}

TEST(Process, HiddenChildHasNoWindow) {
  auto r = runProcess(child("window"), longWait);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->out, "noconsole hidden");
#ifdef _WIN32
  auto spec = child("window");
  spec.hidden = false;
  r = runProcess(spec, longWait);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_TRUE(r->out.ends_with(" shown")) << r->out;
#endif
}

TEST(Process, ChildGetsOnlyItsOwnHandles) {
  // Inheritable, yet not meant for the child: only the pipes may pass.
  const std::uintptr_t stray = strayHandle();
  ASSERT_TRUE(handleOpen(stray));
  auto r = runProcess(child("probe", {std::to_string(stray)}), longWait);
  closeStray(stray);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->out, "closed");
}

TEST(Process, DroppingARunningProcessKillsIt) {
  int pid;
  {
    auto p = startProcess(child("sleep"));
    ASSERT_TRUE(p) << p.error().msg;
    pid = p->pid();
  }
  EXPECT_TRUE(gone(pid));
}

TEST(Process, OutputNotCapturedGoesNowhere) {
  auto spec = child("big", {"200000"});
  spec.captureOutput = false;
  auto r = runProcess(spec, longWait);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "");
}

TEST(Process, MissingProgramIsAnError) {
  processSpec s;
  s.exe = (std::filesystem::temp_directory_path() / "kv-no-such-program.exe").string();
  auto p = startProcess(s);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().msg.find("kv-no-such-program"), std::string::npos) << p.error().msg;
}

TEST(Process, System32PathFindsSystemTools) {
#ifdef _WIN32
  const char* tool = "cmd.exe";
#else
  const char* tool = "sh.exe";
#endif
  auto p = std::filesystem::path(system32Path(tool));
  EXPECT_TRUE(p.is_absolute()) << p.string();
  EXPECT_TRUE(std::filesystem::exists(p)) << p.string();
}

}  // namespace
}  // namespace kv
