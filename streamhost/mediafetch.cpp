#include "streamhost/mediafetch.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "base/pathtext.h"
#include "base/scope.h"
#include "core/accountapi.h"
#include "core/zipopen.h"
#include "streamhost/mediatools_sys.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

bool isHex64(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string errText(const std::string& what, const std::error_code& ec) { return what + ": " + ec.message(); }

// The first entry whose last path part is ffmpeg.exe in any letter case;
// folders never count. Leaves the archive at that entry.
result<uint64_t> findExecutable(unzFile z) {
  int r = unzGoToFirstFile(z);
  for (; r == UNZ_OK; r = unzGoToNextFile(z)) {
    unz_file_info64 fi{};
    std::string name(65536, '\0');
    if (unzGetCurrentFileInfo64(z, &fi, name.data(), name.size(), nullptr, 0, nullptr, 0) != UNZ_OK)
      return fail("archive: unreadable entry");
    name.resize(std::min<size_t>(fi.size_filename, name.size()));
    auto cut = name.find_last_of("/\\");
    std::string last = asciiLower(cut == std::string::npos ? name : name.substr(cut + 1));
    bool folder =
        (fi.external_fa & 0x10) != 0 || ((fi.version >> 8) == 3 && ((fi.external_fa >> 16) & 0170000) == 0040000);
    if (last == "ffmpeg.exe" && !folder) return fi.uncompressed_size;
  }
  if (r != UNZ_END_OF_LIST_OF_FILE) return fail("archive: unreadable entry list");
  return fail(mediaFetchTexts::missing);
}

// Unpacks the current entry into target, at most limit bytes of it.
result<void> unpackEntry(unzFile z, const fs::path& target, uint64_t declared, uint64_t limit) {
  if (declared > limit) return fail(mediaFetchTexts::tooLarge);
  if (unzOpenCurrentFile(z) != UNZ_OK) return fail("archive: unreadable entry");
  bool open = true;
  auto closeEntry = scopeExit([&] {
    if (open) unzCloseCurrentFile(z);
  });
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) return fail("create " + pathUtf8(target) + ": cannot open for writing");
  std::string buf(256 << 10, '\0');
  uint64_t got = 0;
  for (;;) {
    int n = unzReadCurrentFile(z, buf.data(), static_cast<unsigned>(buf.size()));
    if (n < 0) return fail("archive: damaged entry ffmpeg.exe");
    if (n == 0) break;
    got += static_cast<uint64_t>(n);
    // Past its declared size the entry is lying about it.
    if (got > declared || got > limit) return fail(mediaFetchTexts::tooLarge);
    out.write(buf.data(), n);
    if (!out) return fail("write " + pathUtf8(target) + ": disk write failed");
  }
  open = false;
  if (unzCloseCurrentFile(z) == UNZ_CRCERROR) return fail("archive: CRC mismatch in ffmpeg.exe");
  out.close();
  if (!out) return fail("write " + pathUtf8(target) + ": disk write failed");
  return {};
}

}  // namespace

result<void> mediaFetcher::fetchFFmpeg(const mediaFetch& f) {
  std::lock_guard lk(mu_);
  const fs::path own = bundledFFmpeg(f.at);
  if (own.empty()) return fail(mediaFetchTexts::noLocalAppData);
  auto rel = f.release ? f.release() : result<updateRelease>(fail(releaseTexts::noRelease));
  if (!rel) return fail(rel.error());
  auto it = rel->Artifacts.find(ffmpegArtifact);
  if (it == rel->Artifacts.end()) return fail(mediaFetchTexts::notInRelease);
  const updateArtifact art = it->second;
  if (art.File.empty() || art.SHA256.size() != 64 || art.File.find_first_of("/\\") != std::string::npos)
    return fail(mediaFetchTexts::notInRelease);
  // The length alone lets a name like ".." or a digest of other letters
  // through; neither names a file of the service nor can match a digest.
  if (art.File == "." || art.File == ".." || !isHex64(art.SHA256)) return fail(mediaFetchTexts::notInRelease);
  logf("ffmpeg: downloading %s", art.File.c_str());

  const fs::path dir = own.parent_path();
  fs::path tmp;
  std::ofstream zipOut;
  auto dropTmp = scopeExit([&] {
    if (zipOut.is_open()) zipOut.close();
    std::error_code ec;
    if (!tmp.empty()) fs::remove(tmp, ec);
  });
  sha256Stream digest;
  httpReplySink to;
  to.limit = f.maxPackage;
  to.head = [&](const httpClientResponse& h) -> result<void> {
    if (h.status != 200) {
      std::string status = std::to_string(h.status);
      if (!h.reason.empty()) status += " " + h.reason;
      return fail("ffmpeg download: " + status);
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(errText("mkdir " + pathUtf8(dir), ec));
    for (int i = 0; i < 16 && tmp.empty(); i++) {
      fs::path p = dir / ("ffmpeg-" + randHex(8) + ".zip");
      if (fs::exists(p, ec)) continue;
      tmp = p;
    }
    if (tmp.empty()) return fail("create temporary file in " + pathUtf8(dir) + ": no free name");
    zipOut.open(tmp, std::ios::binary | std::ios::trunc);
    if (!zipOut) return fail("open " + pathUtf8(tmp) + ": cannot create file");
    return {};
  };
  to.body = [&](std::string_view piece) -> result<void> {
    digest.add(piece);
    zipOut.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (!zipOut) return fail("write " + pathUtf8(tmp) + ": disk write failed");
    return {};
  };
  std::string base = f.base.empty() ? accountAPI() : f.base;
  auto got =
      accountGet(base + accountPaths::download + escapeSegment(art.File), accountLimits::mediaToolTimeout, 0, to);
  if (!got) return fail(got.error());
  if (!zipOut.is_open()) return fail("ffmpeg download: no answer body");
  zipOut.close();
  if (!zipOut) return fail("write " + pathUtf8(tmp) + ": disk write failed");
  if (digest.hex() != asciiLower(art.SHA256)) return fail(mediaFetchTexts::integrity);

  unzFile z = openZipArchive(tmp);
  if (!z) return fail("open " + pathUtf8(tmp.filename()) + ": not a readable ZIP archive");
  auto closeZip = scopeExit([z] { unzClose(z); });
  auto size = findExecutable(z);
  if (!size) return fail(size.error());

  fs::path part = own;
  part += ".part";
  auto copied = unpackEntry(z, part, *size, f.maxExecutable);
  if (copied) {
    markExecutable(part);
    copied = replaceFile(part, own);
  }
  if (!copied) {
    std::error_code ig;
    fs::remove(part, ig);
    return copied;
  }
  return {};
}

void mediaFetcher::ensureMediaTools(const mediaFetch& f, std::stop_token stop, Clock& clock) {
  using namespace std::chrono_literals;
  if (!envOr("TESMORA_HOME").empty()) return;
  std::chrono::nanoseconds delay = 30s;
  while (!stop.stop_requested() && !ownFFmpegReady(f.at)) {
    if (auto r = fetchFFmpeg(f); !r) {
      logf("ffmpeg: %s", r.error().msg.c_str());
      if (!clock.sleepFor(delay, stop)) return;
    } else {
      logf("ffmpeg: installed %s", pathUtf8(bundledFFmpeg(f.at)).c_str());
    }
    delay = std::min<std::chrono::nanoseconds>(delay * 2, 30min);
  }
}

}  // namespace kv
