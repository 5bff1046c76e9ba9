// The removal's system pieces on this system: links and junctions in a
// removed folder, and the look for what the sharing set-up leaves behind.
#include <windows.h>
#include <objbase.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/pathtext.h"
#include "base/text.h"
#include "base/winutil.h"
#include "tests/core/testutil.h"
#include "tests/support/eventually.h"
#include "upkeep/cleanup.h"
#include "upkeep/install.h"
#include "upkeep/sharetraces.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::fileThere;
using test::readText;

// Makes the empty folder at into a junction to target (an absolute path).
result<void> makeJunction(const fs::path& at, const fs::path& target) {
  std::error_code ec;
  fs::create_directory(at, ec);
  if (ec) return fail("create " + pathUtf8(at) + ": " + ec.message());
  std::wstring sub = L"\\??\\" + target.wstring(), print = target.wstring();
  // The mount-point record: tag, data length, reserved, then the two names'
  // offsets and lengths and the names themselves, each ended by a NUL.
  const WORD subBytes = static_cast<WORD>(sub.size() * 2), printBytes = static_cast<WORD>(print.size() * 2);
  const WORD dataBytes = static_cast<WORD>(8 + subBytes + 2 + printBytes + 2);
  std::vector<unsigned char> buf(8 + dataBytes, 0);
  auto put16 = [&](std::size_t off, WORD v) { std::memcpy(buf.data() + off, &v, 2); };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, 4);
  put16(4, dataBytes);
  put16(8, 0);
  put16(10, subBytes);
  put16(12, static_cast<WORD>(subBytes + 2));
  put16(14, printBytes);
  std::memcpy(buf.data() + 16, sub.data(), subBytes);
  std::memcpy(buf.data() + 16 + subBytes + 2, print.data(), printBytes);
  uniqueHandle dir(::CreateFileW(at.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!dir) return fail(lastErr("CreateFile " + pathUtf8(at)));
  DWORD got = 0;
  if (!::DeviceIoControl(dir.get(), FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0,
                         &got, nullptr))
    return fail(lastErr("FSCTL_SET_REPARSE_POINT"));
  return {};
}

result<void> makeSymlink(const fs::path& at, const fs::path& target, bool folder) {
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
  if (!::CreateSymbolicLinkW(at.c_str(), target.c_str(), flags)) return fail(lastErr("CreateSymbolicLink"));
  return {};
}

// A Linux symbolic link under Wine, made by the system's own ln (Wine runs
// Linux programs too): the only kind of link Wine's file system has.
result<void> makeUnixLink(const fs::path& at, const fs::path& target) {
  using unixNameFn = char*(__cdecl*)(const wchar_t*);
  auto unixName = reinterpret_cast<unixNameFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!unixName) return fail("not under Wine");
  auto name = [&](const fs::path& p) -> std::string {
    char* n = unixName(p.c_str());
    if (!n) return {};
    std::string s(n);
    ::HeapFree(::GetProcessHeap(), 0, n);
    return s;
  };
  std::string from = name(at), to = name(target);
  if (from.empty() || to.empty()) return fail("no Linux names");
  // Wine starts a Linux program at once and gives no thread to resume or
  // process to wait for, so the link itself is waited for.
  std::wstring cmd = L"Z:\\bin\\ln -s \"" + widen(to) + L"\" \"" + widen(from) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    return fail(lastErr("CreateProcess ln"));
  uniqueHandle proc(pi.hProcess), thread(pi.hThread);
  if (!test::eventually([&] { return ::GetFileAttributesW(at.c_str()) != INVALID_FILE_ATTRIBUTES; },
                        std::chrono::seconds(30)))
    return fail("ln made no link");
  return {};
}

// A link the system made as asked: it is a reparse point of its own, and
// through it the target's file shows.
bool madeAsLink(const fs::path& at, const fs::path& through) {
  DWORD attrs = ::GetFileAttributesW(at.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) && fileThere(through);
}

TEST(SystemRemoval, ALinkOrJunctionInARemovedFolderGoesWithoutWhatItPointsAt) {
  struct row {
    const char* kind;
    std::function<result<void>(const fs::path& at, const fs::path& outside)> make;
    bool folder;
    // Wine removes a Linux link to a folder through no Windows call (it
    // looks through the link at the folder), so there the link itself may
    // stay behind, and with it the folders above it.
    bool linkMayStay = false;
  } rows[] = {
      {"junction", [](const fs::path& at, const fs::path& out) { return makeJunction(at, out); }, true},
      {"folder link", [](const fs::path& at, const fs::path& out) { return makeSymlink(at, out, true); }, true},
      {"file link", [](const fs::path& at, const fs::path& out) { return makeSymlink(at, out / "keep.txt", false); },
       false},
      {"Linux folder link", [](const fs::path& at, const fs::path& out) { return makeUnixLink(at, out); }, true, true},
      {"Linux file link", [](const fs::path& at, const fs::path& out) { return makeUnixLink(at, out / "keep.txt"); },
       false},
  };
  int made = 0;
  std::string notMade;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.kind);
    kv::testing::tempDir d("links");
    const fs::path settings = d.path() / "Tesmora", outside = d.path() / "Documents";
    fs::create_directories(settings / "inner");
    fs::create_directories(outside);
    ASSERT_TRUE(writeFileAtomic(outside / "keep.txt", "keep"));
    ASSERT_TRUE(writeFileAtomic(settings / "inner" / "config.json", "{}"));
    // Deep inside the removed folder, so the walk meets it on its way down.
    const fs::path link = settings / "inner" / "linked";
    auto m = r.make(link, outside);
    if (!m || !madeAsLink(link, r.folder ? link / "keep.txt" : link)) {
      notMade += std::string(r.kind) + ": " + (m ? "made as a plain entry" : m.error().msg) + "; ";
      continue;
    }
    ++made;
    auto removed = removeTreeNoFollow(settings);
    EXPECT_EQ(readText(outside / "keep.txt"), "keep");
    EXPECT_FALSE(fileThere(settings / "inner" / "config.json"));
    if (r.linkMayStay && fileThere(settings)) {
      // Then only the link is left, and the removal says so.
      EXPECT_TRUE(fileThere(link));
      ASSERT_FALSE(removed);
      EXPECT_NE(removed.error().msg.find("linked"), std::string::npos) << removed.error().msg;
      continue;
    }
    EXPECT_TRUE(removed) << removed.error().msg;
    EXPECT_FALSE(fileThere(settings));
  }
  if (made == 0) GTEST_SKIP() << "no links or junctions here: " << notMade;
}

// The firewall look needs COM on its thread and leaves the thread's COM as
// it found it, whatever that was; with no "Tesmora" group in this system's
// rules it finds none.
TEST(SystemRemoval, TheFirewallGroupLookLeavesTheThreadsCOMAsItWas) {
  enum class com { none, apartment, multi };
  for (com before : {com::none, com::apartment, com::multi}) {
    SCOPED_TRACE(static_cast<int>(before));
    std::thread([before] {
      std::optional<comApartment> had;
      if (before != com::none) {
        had.emplace(before == com::apartment ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED);
        ASSERT_TRUE(had->ok());
      }
      for (int i = 0; i < 2; i++) {
        // Wine's firewall rules can't be listed: then the look names the
        // call that failed and its code.
        auto found = sharingFirewallGroupExists();
        if (found) {
          EXPECT_FALSE(*found);
        } else {
          EXPECT_TRUE(found.error().msg.starts_with("INetFw")) << found.error().msg;
          EXPECT_NE(found.error().msg.find(" (0x"), std::string::npos) << found.error().msg;
        }
      }
      // A second start in the mode the thread had: S_OK means COM was left
      // uninitialised, S_FALSE that it is still on; a changed mode fails.
      comApartment again(before == com::multi ? COINIT_MULTITHREADED : COINIT_APARTMENTTHREADED);
      EXPECT_EQ(again.code(), before == com::none ? S_OK : S_FALSE);
    }).join();
  }
}

// No sharing account on this system is a plain no, not a failed look.
TEST(SystemRemoval, NoSharingAccountIsAPlainNo) {
  auto found = sharingAccountExists();
  ASSERT_TRUE(found) << found.error().msg;
  EXPECT_FALSE(*found);
}

// A file another handle holds without delete sharing can't go: the error
// names the step, and so does a copy from nothing; a path already gone is
// no error.
TEST(SystemRemoval, FailedStepsAreNamed) {
  kv::testing::tempDir d("steps");
  const fs::path dir = d.path() / "tree";
  fs::create_directories(dir / "in");
  for (const fs::path& p : {dir / "held.txt", dir / "in" / "held.txt"}) std::ofstream(p) << "x";
  auto hold = [](const fs::path& p) {
    return uniqueHandle(::CreateFileW(p.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  };
  uniqueHandle a = hold(dir / "held.txt"), b = hold(dir / "in" / "held.txt");
  ASSERT_TRUE(a && b);
  struct {
    const char* what;
    result<void> got;
    const char* step;  // nullptr: no error
  } cases[] = {
      {"held file", removeTreeNoFollow(dir / "held.txt"), "DeleteFile "},
      {"folder with a held file", removeTreeNoFollow(dir / "in"), "DeleteFile "},
      {"copy from nothing", copyFile(dir / "none.bin", dir / "copy.bin"), "CreateFile "},
      {"gone already", removeTreeNoFollow(dir / "none.bin"), nullptr},
  };
  for (auto& c : cases) {
    if (!c.step) {
      EXPECT_TRUE(c.got) << c.what << ": " << c.got.error().msg;
      continue;
    }
    ASSERT_FALSE(c.got) << c.what;
    EXPECT_TRUE(c.got.error().msg.starts_with(c.step)) << c.what << ": " << c.got.error().msg;
  }
  a.reset();
  b.reset();
  EXPECT_TRUE(removeTreeNoFollow(dir));
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace kv
