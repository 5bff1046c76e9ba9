#include "systemhost/admininput.h"

#include <fstream>

#include "base/crypto.h"
#include "systemhost/adminscripts.h"

namespace kv {

result<std::string> fileSha256(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return fail("read " + p.string() + ": cannot open");
  sha256Stream h;
  std::string buf(1 << 16, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto n = in.gcount();
    if (n > 0) h.add(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  if (in.bad()) return fail("read " + p.string() + ": failed");
  return h.hex();
}

result<std::string> adminInput::enableAdminInput() {
  auto exe = d_.selfExe();
  if (!exe) return std::unexpected(exe.error());
  std::string ff = d_.ffmpegPath ? d_.ffmpegPath() : "";
  if (ff.empty()) return fail("ffmpeg not found");
  auto exeHash = fileSha256(*exe);
  if (!exeHash) return std::unexpected(exeHash.error());
  auto ffHash = fileSha256(ff);
  if (!ffHash) return std::unexpected(ffHash.error());
  installValues v;
  v.exe = exe->string();
  v.exeHash = *exeHash;
  v.ffmpeg = ff;
  v.ffHash = *ffHash;
  v.dir = d_.dir.string();
  v.data = d_.data.string();
  v.user = d_.currentUserFull ? d_.currentUserFull() : "";
  v.token = randHex(32);
  v.oldDir = (d_.dir.parent_path() / "Tesmora").string();
  v.oldData = (d_.data.parent_path() / "Tesmora").string();
  if (auto r = d_.runner->runElevated(installScript(v)); !r) return std::unexpected(r.error());
  for (int i = 0; i < 20; i++) {
    if (d_.hostAnswers && d_.hostAnswers())
      return "On. Approval prompts (UAC, Windows Security) and the lock screen can now be seen and clicked remotely.";
    d_.clock->sleepFor(std::chrono::milliseconds(300));
  }
  return "Installed, but the system component isn’t responding yet. If it doesn’t start within a minute, restart "
         "the computer.";
}

result<std::string> adminInput::disableAdminInput() {
  removalValues v{d_.dir.string(), d_.data.string()};
  if (auto r = d_.runner->runElevated(removalScript(v)); !r) return std::unexpected(r.error());
  return "Removed. Approval prompts can again only be approved at the computer itself.";
}

}  // namespace kv
