#include "systemhost/admininput.h"

#include "base/crypto.h"
#include "base/heldfile.h"
#include "systemhost/adminscripts.h"

namespace kv {

result<std::string> adminInput::enableAdminInput() {
  auto exe = d_.facts->selfExe();
  if (!exe) return std::unexpected(exe.error());
  std::string ff = d_.facts->ownFFmpeg();
  if (ff.empty()) return fail("ffmpeg not found");
  // Both files stay held from their hash to the end of the elevated run:
  // no program of the user can swap what lies at these paths in between,
  // and the script checks its copies against these hashes.
  auto heldExe = holdFile(*exe);
  if (!heldExe) return std::unexpected(heldExe.error());
  auto heldFF = holdFile(ff);
  if (!heldFF) return std::unexpected(heldFF.error());
  auto exeHash = (*heldExe)->sha256();
  if (!exeHash) return std::unexpected(exeHash.error());
  auto ffHash = (*heldFF)->sha256();
  if (!ffHash) return std::unexpected(ffHash.error());
  installValues v;
  v.exe = exe->string();
  v.exeHash = *exeHash;
  v.ffmpeg = ff;
  v.ffHash = *ffHash;
  v.userId = d_.facts->currentUserId();
  if (v.userId.empty()) return fail("the current user is unknown");
  v.token = randHex(32);
  // The files stay held until the body has run (at the batch's end when it
  // is only collected), and the host is waited for only then too.
  std::shared_ptr<heldFile> keepExe = std::move(*heldExe), keepFF = std::move(*heldFF);
  auto ran = std::make_shared<bool>(false), answered = std::make_shared<bool>(false);
  auto afterRun = [this, keepExe, keepFF, ran, answered]() -> result<void> {
    *ran = true;
    for (int i = 0; i < 20 && !*answered; i++) {
      if (d_.facts->hostAnswers())
        *answered = true;
      else
        clock_.sleepFor(std::chrono::milliseconds(300));
    }
    return {};
  };
  keepExe.reset();
  keepFF.reset();
  if (auto r = d_.runner->runElevatedThen(installScript(v), afterRun); !r) return std::unexpected(r.error());
  if (!*ran) return std::string(adminInputCollectedText);
  if (*answered)
    return "On. Approval prompts (UAC, Windows Security) and the lock screen can now be seen and clicked remotely.";
  return "Installed, but the system component isn’t responding yet. If it doesn’t start within a minute, restart "
         "the computer.";
}

result<std::string> adminInput::disableAdminInput() {
  if (auto r = d_.runner->runElevated(removalScript()); !r) return std::unexpected(r.error());
  return "Removed. Approval prompts can again only be approved at the computer itself.";
}

}  // namespace kv
