#include "bridge/unzip.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/scope.h"
#include "base/text.h"
#include "base/winname.h"
#include "bridge/filesys.h"
#include "base/winpath.h"
#include "core/zipopen.h"

namespace kv {

namespace {

constexpr size_t chunk = 256 << 10;

struct entry {
  std::vector<std::string> rel;  // the elements below the cut top folder
  bool folder = false;
  uint64_t size = 0;  // as the archive declares it
};

bool hasUnixMode(const unz_file_info64& fi) { return (fi.version >> 8) == 3; }
unsigned unixType(const unz_file_info64& fi) { return (fi.external_fa >> 16) & 0170000; }

// Reads the current entry's header. Nothing in *e when the entry is skipped.
result<void> readEntry(unzFile z, std::optional<entry>* e) {
  unz_file_info64 fi{};
  std::string raw(65536, '\0');
  if (unzGetCurrentFileInfo64(z, &fi, raw.data(), raw.size(), nullptr, 0, nullptr, 0) != UNZ_OK)
    return fail("archive: unreadable entry");
  raw.resize(fi.size_filename);
  // Names are taken as UTF-8 (as Macs write them); a stray byte becomes U+FFFD.
  // Format characters would make a name show as another.
  std::string name = winNoFormatChars(narrow(widen16(raw)));
  for (char& c : name)
    if (c == '\\') c = '/';
  std::string_view last = std::string_view(name);
  while (!last.empty() && last.back() == '/') last.remove_suffix(1);
  last = last.substr(last.rfind('/') == std::string_view::npos ? 0 : last.rfind('/') + 1);
  if (name.starts_with("__MACOSX/") || last == ".DS_Store") return {};

  entry out;
  out.folder = name.ends_with('/') || (fi.external_fa & 0x10) != 0 || (hasUnixMode(fi) && unixType(fi) == 0040000);
  out.size = fi.uncompressed_size;
  if (hasUnixMode(fi) && unixType(fi) == 0120000) return fail("unsafe path in archive");  // a link
  if (fi.flag & 1) return fail("encrypted archive");
  std::string_view rel = name;
  if (auto slash = rel.find('/'); slash != std::string_view::npos)
    rel.remove_prefix(slash + 1);
  else if (out.folder)
    rel = {};
  size_t i = 0;
  while (i < rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view part = rel.substr(i, j - i);
    if (!part.empty()) {
      if (!winNameOK(part)) return fail("unsafe path in archive");
      out.rel.emplace_back(part);
    }
    i = j + 1;
  }
  if (out.rel.empty()) return {};
  *e = std::move(out);
  return {};
}

// Every entry of the archive, in its order, or the first reason to refuse it.
result<std::vector<entry>> listEntries(unzFile z, uint64_t limit, uint64_t* declared) {
  std::vector<entry> out;
  uint64_t total = 0;
  int r = unzGoToFirstFile(z);
  for (; r == UNZ_OK; r = unzGoToNextFile(z)) {
    std::optional<entry> e;
    if (auto ok = readEntry(z, &e); !ok) return fail(ok.error());
    if (!e) continue;
    total += e->size;
    if (e->size > limit || total > limit) return fail("archive too large to unpack");
    out.push_back(std::move(*e));
  }
  if (r != UNZ_END_OF_LIST_OF_FILE) return fail("archive: unreadable entry list");
  *declared = total;
  return out;
}

result<void> writeEntry(unzFile z, const entry& e, const std::filesystem::path& target, uint64_t& left,
                        diskReserve::watch* room) {
  if (unzOpenCurrentFile(z) != UNZ_OK) return fail("archive: unreadable entry");
  bool open = true;
  auto closeEntry = scopeExit([&] {
    if (open) unzCloseCurrentFile(z);
  });
  auto f = createOrTruncate(target);
  if (!f) return fail(f.error());
  std::string buf(chunk, '\0');
  uint64_t got = 0;
  for (;;) {
    int n = unzReadCurrentFile(z, buf.data(), static_cast<unsigned>(buf.size()));
    if (n < 0) return fail("archive: damaged entry " + pathUtf8(target.filename()));
    if (n == 0) break;
    got += static_cast<uint64_t>(n);
    // An entry that unpacks past its own declared size is lying about it.
    if (got > e.size || got > left) return fail("archive too large to unpack");
    if (room)
      if (auto ok = room->wrote(static_cast<uint64_t>(n)); !ok) return ok;
    if (auto w = (*f)->write(std::string_view(buf.data(), static_cast<size_t>(n))); !w) return w;
  }
  left -= got;
  open = false;
  if (unzCloseCurrentFile(z) == UNZ_CRCERROR) return fail("archive: CRC mismatch in " + pathUtf8(target.filename()));
  if (auto c = (*f)->close(); !c) return c;
  markFromOtherComputer(target);
  return {};
}

// An archive with no entries at all is only its end record (22 bytes and
// its comment) at offset 0, which minizip takes for a missing one.
bool emptyArchive(const std::filesystem::path& archive) {
  constexpr size_t endRecord = 22;
  bool infoOK = false;
  auto f = openRead(fsLong(archive), false, &infoOK);
  if (!f || !infoOK || (*f)->dir() || (*f)->size() < endRecord || (*f)->size() > endRecord + 0xffff) return false;
  std::string b(static_cast<size_t>((*f)->size()), '\0');
  for (size_t got = 0; got < b.size();) {
    auto n = (*f)->read(b.data() + got, b.size() - got);
    if (!n || *n == 0) return false;
    got += *n;
  }
  auto u16 = [&](size_t at) {
    return static_cast<unsigned>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
  };
  // Signature; then disk numbers, entry counts, directory size and offset
  // all zero; then the comment, which must fill the rest.
  return b.starts_with("PK\x05\x06") && b.find_first_not_of('\0', 4) >= 20 && u16(20) == b.size() - endRecord;
}

result<void> createFolder(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::create_directories(fsLong(root), ec);
  if (ec) return fail("create " + pathUtf8(root) + ": " + ec.message());
  return {};
}

}  // namespace

result<void> unzipInto(const std::filesystem::path& archive, const std::filesystem::path& dest, uint64_t limit,
                       const diskReserve* reserve) {
  const std::filesystem::path root = dest.lexically_normal();
  unzFile z = openZipArchive(fsLong(archive));
  if (!z && emptyArchive(archive)) return createFolder(root);
  if (!z) return fail("open archive " + pathUtf8(archive.filename()) + ": not a readable ZIP archive");
  auto closeZip = scopeExit([z] { unzClose(z); });
  // Everything is checked before anything is written.
  uint64_t declared = 0;
  auto entries = listEntries(z, limit, &declared);
  if (!entries) return fail(entries.error());
  std::optional<diskReserve::watch> room;
  if (reserve) {
    // dest's parent exists (dest itself may not yet).
    if (auto ok = reserve->room(root.parent_path(), declared); !ok) return ok;
    room.emplace(*reserve, root.parent_path());
  }
  uint64_t left = limit;
  int r = unzGoToFirstFile(z);
  size_t next = 0;
  for (; r == UNZ_OK; r = unzGoToNextFile(z)) {
    std::optional<entry> e;
    if (auto ok = readEntry(z, &e); !ok) return fail(ok.error());
    if (!e) continue;
    if (next >= entries->size()) return fail("archive: unreadable entry list");
    next++;
    std::filesystem::path target = root;
    for (const auto& part : e->rel) target /= utf8Path(part);
    target = target.lexically_normal();
    // The names passed the rules; the joined path must still lie inside.
    auto [rootEnd, targetAt] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
    if (rootEnd != root.end() || target == root) return fail("unsafe path in archive");
    std::error_code ec;
    if (e->folder) {
      std::filesystem::create_directories(fsLong(target), ec);
      if (ec) return fail("create " + pathUtf8(target) + ": " + ec.message());
      continue;
    }
    std::filesystem::create_directories(fsLong(target.parent_path()), ec);
    if (ec) return fail("create " + pathUtf8(target.parent_path()) + ": " + ec.message());
    if (auto w = writeEntry(z, *e, target, left, room ? &*room : nullptr); !w) return w;
  }
  if (r != UNZ_END_OF_LIST_OF_FILE) return fail("archive: unreadable entry list");
  return createFolder(root);
}

}  // namespace kv
