// Archives made by real ZIP tools at test time (Debian's zip and python's
// zipfile), unpacked as a received folder is.
#include "bridge/unzip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "base/process.h"
#include "bridge/filesys.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Every archive of the table, made once by one python run in a fresh folder.
const char* const makeArchives = R"PY(
import os, sys, zipfile, subprocess
os.chdir(sys.argv[1])
def z(name, entries, **kw):
    with zipfile.ZipFile(name, 'w', zipfile.ZIP_DEFLATED) as f:
        for n, data in entries:
            f.writestr(n, data, **kw)
# Info-ZIP's own: nested folders with the Mac's extras beside them.
os.makedirs('src/Photos/2024'); os.makedirs('src/__MACOSX/Photos')
open('src/Photos/a.jpg','wb').write(b'A'*1000)
open('src/Photos/2024/b.jpg','wb').write(b'B'*2000)
open('src/Photos/.DS_Store','wb').write(b'junk')
open('src/__MACOSX/Photos/._a.jpg','wb').write(b'fork')
subprocess.check_call(['zip','-qr','../photos.zip','Photos','__MACOSX'], cwd='src')
subprocess.check_call(['zip','-qr','-P','secret','../encrypted.zip','Photos'], cwd='src')
z('two-tops.zip', [('A/x.txt', 'x'), ('B/deeper/y.txt', 'y'), ('loose.txt', 'l')])
z('backslashes.zip', [('Top\\sub\\f.txt', 'f')])
z('dotdot-top.zip', [('../only-top-is-cut.txt', 't')])
bad = {
  'up.zip': 'x/../../evil.txt', 'up-back.zip': 'x\\..\\..\\evil.txt', 'up-deep.zip': 'x/a/../../../evil.txt',
  'dots3.zip': 'x/.../evil.txt', 'drive.zip': 'x/C:/evil.txt', 'stream.zip': 'x/a.txt:hidden',
  'con.zip': 'x/CON', 'nul-ext.zip': 'x/sub/nul.txt', 'com1.zip': 'x/Com1.log', 'trail-dot.zip': 'x/name.',
  'bare-colon.zip': 'C:evil.txt',
}
for name, entry in bad.items():
    z(name, [('x/fine.txt', 'fine'), (entry, 'evil')])
link = zipfile.ZipInfo('x/link'); link.create_system = 3; link.external_attr = (0o120777 << 16)
with zipfile.ZipFile('symlink.zip', 'w') as f:
    f.writestr('x/fine.txt', 'fine'); f.writestr(link, '/etc/passwd')
with zipfile.ZipFile('zip64.zip', 'w', zipfile.ZIP_DEFLATED) as f:
    with f.open('Big/data.bin', 'w', force_zip64=True) as w:
        w.write(b'z' * 300000)
with zipfile.ZipFile('crc.zip', 'w', zipfile.ZIP_STORED) as f:
    f.writestr('x/data.txt', 'HELLO-CRC-CHECK')
raw = bytearray(open('crc.zip','rb').read()); i = raw.find(b'HELLO-CRC-CHECK'); raw[i] ^= 1
open('crc.zip','wb').write(raw)
z('bomb.zip', [('x/zeros.bin', b'\0' * (8 << 20))])
open('not-a-zip.zip','wb').write(b'PK\3\4 but nothing after')
# No entries: zipfile writes the end record alone, with or without a comment.
zipfile.ZipFile('empty.zip', 'w').close()
with zipfile.ZipFile('empty-comment.zip', 'w') as f:
    f.comment = b'nothing here'
# An end record alone that claims an entry, and one cut short of its comment.
raw = open('empty.zip','rb').read()
open('claims-entry.zip','wb').write(raw[:8] + b'\1\0\1\0' + raw[12:])
open('short-comment.zip','wb').write(open('empty-comment.zip','rb').read()[:-1])
)PY";

class Unzip : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("kv-unzip-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    { std::ofstream(dir_ / "make.py") << makeArchives; }
    processSpec spec;
    spec.exe = "/usr/bin/python3";
    spec.args = {(dir_ / "make.py").string(), dir_.string()};
    auto r = runProcess(spec, std::chrono::seconds(60));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->exitCode, 0) << r->err;
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // The files under the folder, relative, sorted, with their sizes.
  static std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
      std::string rel = e.path().lexically_relative(root).generic_string();
      out.push_back(e.is_directory() ? rel + "/" : rel + " " + std::to_string(e.file_size()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static fs::path dest(const std::string& name) { return dir_ / "out" / name; }
  static inline fs::path dir_;
};

TEST_F(Unzip, FoldersMergeUnderTheCutTop) {
  struct {
    std::string zip;
    std::vector<std::string> files;
  } cases[] = {
      {"photos.zip", {"2024/", "2024/b.jpg 2000", "a.jpg 1000"}},
      {"two-tops.zip", {"deeper/", "deeper/y.txt 1", "loose.txt 1", "x.txt 1"}},
      {"backslashes.zip", {"sub/", "sub/f.txt 1"}},
      {"dotdot-top.zip", {"only-top-is-cut.txt 1"}},
      {"zip64.zip", {"data.bin 300000"}},
      {"empty.zip", {}},
      {"empty-comment.zip", {}},
  };
  for (auto& c : cases) {
    auto r = unzipInto(dir_ / c.zip, dest(c.zip));
    ASSERT_TRUE(r) << c.zip << ": " << r.error().msg;
    ASSERT_TRUE(fs::is_directory(dest(c.zip))) << c.zip;
    EXPECT_EQ(tree(dest(c.zip)), c.files) << c.zip;
  }
}

TEST_F(Unzip, UnsafeOrDamagedArchivesAreRefusedBeforeAnythingIsWritten) {
  struct {
    std::string zip, err;
  } cases[] = {
      {"up.zip", "unsafe path in archive"},         {"up-back.zip", "unsafe path in archive"},
      {"up-deep.zip", "unsafe path in archive"},    {"dots3.zip", "unsafe path in archive"},
      {"drive.zip", "unsafe path in archive"},      {"stream.zip", "unsafe path in archive"},
      {"con.zip", "unsafe path in archive"},        {"nul-ext.zip", "unsafe path in archive"},
      {"com1.zip", "unsafe path in archive"},       {"trail-dot.zip", "unsafe path in archive"},
      {"bare-colon.zip", "unsafe path in archive"}, {"symlink.zip", "unsafe path in archive"},
      {"encrypted.zip", "encrypted archive"},
  };
  for (auto& c : cases) {
    auto r = unzipInto(dir_ / c.zip, dest(c.zip));
    ASSERT_FALSE(r) << c.zip;
    EXPECT_EQ(r.error().msg, c.err) << c.zip;
    EXPECT_FALSE(fs::exists(dest(c.zip))) << c.zip << " left something behind";
  }
  // Read errors come while writing: the caller removes what was made.
  auto crc = unzipInto(dir_ / "crc.zip", dest("crc"));
  ASSERT_FALSE(crc);
  EXPECT_EQ(crc.error().msg, "archive: CRC mismatch in data.txt");
  auto bomb = unzipInto(dir_ / "bomb.zip", dest("bomb"), 1 << 20);
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error().msg, "archive too large to unpack");
  EXPECT_FALSE(fs::exists(dest("bomb") / "zeros.bin"));
  EXPECT_TRUE(unzipInto(dir_ / "bomb.zip", dest("bomb-allowed"), 9 << 20));
  for (std::string junk : {"not-a-zip.zip", "claims-entry.zip", "short-comment.zip"}) {
    auto r = unzipInto(dir_ / junk, dest(junk));
    ASSERT_FALSE(r) << junk;
    EXPECT_EQ(r.error().msg, "open archive " + junk + ": not a readable ZIP archive");
    EXPECT_FALSE(fs::exists(dest(junk))) << junk;
  }
}

}  // namespace
}  // namespace kv
