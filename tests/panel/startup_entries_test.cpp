#include <gtest/gtest.h>

#include <map>

#include "panel/startup_entries.h"

using namespace kv;

namespace {

// A registry and two Startup folders in memory.
class fakeStartup final : public startupSystem {
 public:
  std::map<regRoot, std::vector<runValue>> run;
  std::map<std::string, std::string> values;  // "root|key|name" -> bytes
  std::vector<std::string> userFiles, allFiles;
  bool foldersReadable = true;
  std::map<std::string, std::string> descriptions;  // lower-case exe -> description
  std::vector<std::string> writes;

  static std::string slot(regRoot r, const std::string& k, const std::string& n) {
    return std::string(r == regRoot::currentUser ? "HKCU" : "HKLM") + "|" + k + "|" + n;
  }
  result<std::optional<std::vector<runValue>>> runValues(regRoot root) override {
    auto it = run.find(root);
    if (it == run.end()) return std::nullopt;
    return it->second;
  }
  result<std::optional<std::string>> binaryValue(regRoot root, const std::string& k, const std::string& n) override {
    auto it = values.find(slot(root, k, n));
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  result<void> writeBinary(const std::string& k, const std::string& n, const std::string& b) override {
    values[slot(regRoot::currentUser, k, n)] = b;
    writes.push_back(n);
    return {};
  }
  std::string folderPath(bool all) override { return all ? "C:\\ProgramData\\Startup" : "C:\\Users\\u\\Startup"; }
  result<std::optional<std::vector<std::string>>> folderFiles(bool all) override {
    if (!foldersReadable) return fail("read the Startup folder: Access is denied.");
    return all ? allFiles : userFiles;
  }
  std::string runningDescription(const std::string& exe) override {
    auto it = descriptions.find(exe);
    return it == descriptions.end() ? "" : it->second;
  }
  uint64_t fileTimeNow() override { return 0x01d9a1b2c3d4e5f6ULL; }
};

const startupEntry* find(const std::vector<startupEntry>& list, const std::string& name) {
  for (auto& e : list)
    if (e.Name == name) return &e;
  return nullptr;
}

}  // namespace

TEST(StartupEntries, ProgramOfACommandLine) {
  auto env = [](const std::string& n) -> std::optional<std::string> {
    if (n == "HOME") return std::string("C:\\Users\\u");
    if (n == "TOOLS") return std::string("D:\\Tools");
    return std::nullopt;
  };
  struct row {
    const char* cmd;
    const char* want;
  } rows[] = {
      {R"("C:\Program Files\App\app.exe" --tray)", R"(C:\Program Files\App\app.exe)"},
      {R"(C:\Program Files\App\App.EXE /min -x)", R"(C:\Program Files\App\App.EXE)"},
      {"rundll32 shell32.dll,Control_RunDLL", "rundll32"},
      {R"(  "C:\tool\run.cmd" arg  )", R"(C:\tool\run.cmd)"},
      {R"("unclosed C:\x\y.exe z)", R"("unclosed C:\x\y.exe)"},
      {R"(${TOOLS}\sync.exe --quiet)", R"(D:\Tools\sync.exe)"},
      {R"($HOME\bin\agent.exe)", R"(C:\Users\u\bin\agent.exe)"},
      {R"($MISSING\x.exe)", R"(\x.exe)"},
      {R"(%ProgramFiles%\App\app.exe)", R"(%ProgramFiles%\App\app.exe)"},
      {"", ""},
      {"   ", ""},
      {"cost$ 5", "cost$"},
  };
  for (auto& r : rows) EXPECT_EQ(exeOfCommand(r.cmd, env), r.want) << r.cmd;
  EXPECT_EQ(baseName(R"(C:\Program Files\App\app.exe)"), "app.exe");
  EXPECT_EQ(baseName("/usr/bin/tool"), "tool");
  EXPECT_EQ(baseName(""), "");
}

TEST(StartupEntries, ApprovedBytes) {
  using b = std::optional<std::string>;
  EXPECT_TRUE(approvedEnabled(std::nullopt));
  EXPECT_TRUE(approvedEnabled(b("")));
  EXPECT_TRUE(approvedEnabled(b(std::string("\x02\0\0\0", 4))));
  EXPECT_TRUE(approvedEnabled(b(std::string("\x06\0\0\0", 4))));
  EXPECT_FALSE(approvedEnabled(b(std::string("\x03\0\0\0", 4))));
  EXPECT_FALSE(approvedEnabled(b("\x01")));
  EXPECT_EQ(approvedBytes(true, 123), std::string("\x02\0\0\0\0\0\0\0\0\0\0\0", 12));
  EXPECT_EQ(approvedBytes(false, 0x0102030405060708ULL), std::string("\x03\0\0\0\x08\x07\x06\x05\x04\x03\x02\x01", 12));
}

TEST(StartupEntries, ListingReadsEverySourceAndSortsByName) {
  fakeStartup sys;
  sys.run[regRoot::currentUser] = {
      {"Zoom", std::string(R"("C:\Users\u\Zoom\bin\Zoom.exe" /background)")},
      {"Blank", std::string("")},
      {"Binary", std::nullopt},
      {"Helper", std::string("helper --start")},
  };
  sys.run[regRoot::localMachine] = {{"SecurityHealth", std::string(R"(%windir%\system32\SecurityHealthSystray.exe)")}};
  sys.userFiles = {"desktop.ini", "Tool.lnk", "notes.txt.lnk"};
  sys.allFiles = {"DESKTOP.INI", "Vendor.lnk"};
  sys.values[fakeStartup::slot(regRoot::currentUser, approvedRunPath, "Helper")] = std::string("\x03\0\0\0", 4);
  sys.values[fakeStartup::slot(regRoot::currentUser, approvedFolderPath, "Tool.lnk")] = std::string("\x03", 1);
  sys.values[fakeStartup::slot(regRoot::localMachine, approvedFolderPath, "Vendor.lnk")] = std::string("\x02", 1);
  // Approval of an HKLM entry is read under HKLM only.
  sys.values[fakeStartup::slot(regRoot::currentUser, approvedRunPath, "SecurityHealth")] = std::string("\x03", 1);
  sys.descriptions["zoom.exe"] = "Zoom Meetings";

  auto list = startupEntries(sys);
  std::vector<std::string> names;
  for (auto& e : list) names.push_back(e.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Blank", "Helper", "notes.txt", "SecurityHealth", "Tool", "Vendor",
                                             "Zoom Meetings"}));
  auto* zoom = find(list, "Zoom Meetings");
  ASSERT_TRUE(zoom);
  EXPECT_EQ(zoom->Exe, "Zoom.exe");
  EXPECT_EQ(zoom->Source, "user");
  EXPECT_TRUE(zoom->CanEdit);
  EXPECT_EQ(find(list, "Blank")->Exe, "");
  EXPECT_FALSE(find(list, "Helper")->Enabled);
  EXPECT_EQ(find(list, "Helper")->Exe, "helper");
  auto* health = find(list, "SecurityHealth");
  EXPECT_TRUE(health->Enabled);
  EXPECT_FALSE(health->CanEdit);
  EXPECT_EQ(health->Exe, "SecurityHealthSystray.exe");
  auto* tool = find(list, "Tool");
  EXPECT_EQ(tool->Command, "C:\\Users\\u\\Startup\\Tool.lnk");
  EXPECT_EQ(tool->Source, "folder");
  EXPECT_FALSE(tool->Enabled);
  EXPECT_TRUE(tool->CanEdit);
  EXPECT_EQ(tool->Exe, "");
  EXPECT_EQ(find(list, "Vendor")->Source, "folder-all");
  EXPECT_FALSE(find(list, "Vendor")->CanEdit);

  json j = *zoom;
  EXPECT_EQ(dumpJSON(j), R"({"name":"Zoom Meetings","command":"\"C:\\Users\\u\\Zoom\\bin\\Zoom.exe\" /background",)"
                         R"("source":"user","enabled":true,"exe":"Zoom.exe","canEdit":true})");
}

TEST(StartupEntries, UnreadablePlacesAreSkipped) {
  fakeStartup sys;
  sys.foldersReadable = false;
  EXPECT_TRUE(startupEntries(sys).empty());
}

TEST(StartupEntries, SwitchingWritesUnderTheRealValueName) {
  fakeStartup sys;
  sys.run[regRoot::currentUser] = {{"ZoomAutoStart", std::string(R"("C:\Zoom\Zoom.exe" /bg)")}};
  sys.userFiles = {"Tool.lnk", "Tool.url"};
  sys.descriptions["zoom.exe"] = "Zoom Meetings";

  ASSERT_TRUE(setStartup(sys, "Zoom Meetings", "user", false));
  ASSERT_TRUE(setStartup(sys, "Tool", "folder", false));
  ASSERT_TRUE(setStartup(sys, "Gone", "folder", true));
  ASSERT_TRUE(setStartup(sys, "Other", "user", true));
  EXPECT_EQ(sys.writes, (std::vector<std::string>{"ZoomAutoStart", "Tool.url", "Gone", "Other"}));
  EXPECT_EQ(sys.values[fakeStartup::slot(regRoot::currentUser, approvedRunPath, "ZoomAutoStart")],
            approvedBytes(false, sys.fileTimeNow()));
  EXPECT_EQ(sys.values[fakeStartup::slot(regRoot::currentUser, approvedRunPath, "Other")], approvedBytes(true, 0));
  EXPECT_TRUE(sys.values.count(fakeStartup::slot(regRoot::currentUser, approvedFolderPath, "Tool.url")));

  for (const char* src : {"machine", "folder-all", ""})
    EXPECT_EQ(setStartup(sys, "Zoom Meetings", src, true).error().msg,
              "This entry is for all users and needs administrator permission")
        << src;
}

TEST(Services, StatesAndOrder) {
  EXPECT_EQ(serviceStateText(1), "stopped");
  EXPECT_EQ(serviceStateText(2), "starting");
  EXPECT_EQ(serviceStateText(3), "stopping");
  EXPECT_EQ(serviceStateText(4), "running");
  EXPECT_EQ(serviceStateText(5), "stopped");  // continue pending
  EXPECT_EQ(serviceStateText(6), "stopped");  // pause pending
  EXPECT_EQ(serviceStateText(7), "paused");
  std::vector<serviceEntry> l = {
      {"b", "beta", "running", 4}, {"a2", "Alpha", "stopped", 0}, {"a1", "alpha", "stopped", 0}};
  sortServices(l);
  EXPECT_EQ(l[0].Name, "a2");
  EXPECT_EQ(l[1].Name, "a1");
  EXPECT_EQ(l[2].Name, "b");
  EXPECT_EQ(dumpJSON(json(l[2])), R"({"name":"b","display":"beta","state":"running","pid":4})");
}

TEST(Services, EnumerationGrowsUntilEverythingFits) {
  // 700 KiB of services: the call asks for more until the buffer is big enough.
  std::vector<size_t> sizes;
  auto r = enumerateGrowing([&](std::vector<unsigned char>& buf) {
    sizes.push_back(buf.size());
    serviceEnumStep s;
    if (buf.size() < 700 * 1024) {
      s.status = serviceEnumStep::moreData;
      // The first answer under-reports, as a list that grows meanwhile does.
      s.needed = sizes.size() == 1 ? 100 : 700 * 1024;
      return s;
    }
    s.status = serviceEnumStep::ok;
    return s;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(sizes, (std::vector<size_t>{262144, 262144 + 4096, 700 * 1024 + 4096}));
  auto bad = enumerateGrowing([](std::vector<unsigned char>&) {
    serviceEnumStep s;
    s.err = Error("EnumServicesStatusEx: Access is denied.");
    return s;
  });
  EXPECT_EQ(bad.error().msg, "EnumServicesStatusEx: Access is denied.");
}
