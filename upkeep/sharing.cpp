#include "upkeep/sharing.h"

#include <algorithm>
#include <chrono>

#include "base/crypto.h"
#include "base/env.h"
#include "base/files.h"
#include "base/pathtext.h"
#include "base/powershell.h"
#include "base/process.h"
#include "base/selfexe.h"
#include "base/username.h"
#include "core/secrets.h"

namespace kv {
namespace {

const char* const homeFolders[] = {"Desktop", "Documents", "Downloads", "Pictures", "Videos", "Music"};

const char* const setupDoneText =
    "Disks are now shared. The other computer connects with a separate sharing account (tesmora), so your "
    "Windows password isn’t needed.";
const char* const unsetupDoneText = "Shares, the sharing account and firewall rules were removed.";
const char* const laterText =
    "Disks are shared. The part that runs before sign-in can be turned on later under Security.";
const char* const fullText =
    "This PC is fully set up: disks are shared, and approval prompts and the sign-in screen can be used from the "
    "Mac.";

// The description that marks the sharing account as ours.
const char* const accountDescription = "Tesmora disk paylasimi";

std::string crlf(std::initializer_list<std::string> lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

// icacls by full path; a failing one stops the script.
std::string icaclsLine(const std::string& target, const std::string& args) {
  return "& $icacls " + target + " " + args +
         " /C /Q | Out-Null; if ($LASTEXITCODE -ne 0) { throw ('icacls failed on ' + " + target +
         " + ' (' + $LASTEXITCODE + ')') }";
}

// Hides the password from any text shown to the user.
std::string withoutSecret(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
    text.replace(at, secret.size(), "***");
  return text;
}

}  // namespace

std::string psFolderList() {
  std::string s;
  for (const char* f : homeFolders) {
    if (!s.empty()) s += ",";
    s += psQuote(f);
  }
  return s;
}

result<std::string> runNetShare() {
  processSpec spec;
  spec.exe = system32Path("net.exe");
  spec.args = {"share"};
  auto out = runProcess(spec, std::chrono::seconds(20));
  if (!out) return std::unexpected(out.error());
  if (out->timedOut || out->exitCode != 0) return fail("net share failed");
  return out->out;
}

std::string makeSharePassword() { return "Kv7-" + randHex(16); }

std::string sharingScript(const setupValues& v) {
  return crlf({
      "$user = " + psQuote(v.user),
      "$exe = " + psQuote(v.exe),
      "$port = " + std::to_string(v.port),
      "$acct = " + psQuote(v.account),
      "$pass = " + psQuote(v.password),
      "$homeDir = " + psQuote(v.home),
      "$folders = @(" + psFolderList() + ")",
      "$icacls = Join-Path ([Environment]::SystemDirectory) 'icacls.exe'",
      "Step 'Turning on file sharing'",
      "Set-Service -Name LanmanServer -StartupType Automatic",
      "Start-Service -Name LanmanServer",
      "Step '" + std::string(accountStepText) + "'",
      "$sec = ConvertTo-SecureString -String $pass -AsPlainText -Force",
      "$existing = Get-LocalUser -Name $acct -ErrorAction SilentlyContinue",
      "if ($existing) {",
      "  if ($existing.Description -ne " + psQuote(accountDescription) +
          ") { throw ('A Windows account named ' + $acct + ' exists already and was not made by Kelvara, so it was "
          "left unchanged') }",
      "  Set-LocalUser -Name $acct -Password $sec -PasswordNeverExpires $true",
      "} else {",
      "  New-LocalUser -Name $acct -Password $sec -FullName 'Tesmora' -Description " + psQuote(accountDescription) +
          " -PasswordNeverExpires -UserMayNotChangePassword | Out-Null",
      "}",
      "Enable-LocalUser -Name $acct",
      "try { Add-LocalGroupMember -SID 'S-1-5-32-545' -Member $acct -ErrorAction Stop } catch { }",
      "$ul = 'HKLM:\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\SpecialAccounts\\UserList'",
      "if (-not (Test-Path -LiteralPath $ul)) { New-Item -Path $ul -Force | Out-Null }",
      "New-ItemProperty -LiteralPath $ul -Name $acct -Value 0 -PropertyType DWord -Force | Out-Null",
      "Step 'Sharing the disks'",
      "foreach ($d in Get-CimInstance -ClassName Win32_LogicalDisk -Filter 'DriveType=3') {",
      "  $l = $d.DeviceID.Substring(0, 1)",
      "  $n = 'WIN-' + $l",
      "  if (-not (Get-SmbShare -Name $n -ErrorAction SilentlyContinue)) {",
      "    New-SmbShare -Name $n -Path ($l + ':\\') -FullAccess $user -Description 'Tesmora' | Out-Null",
      "  }",
      "  Grant-SmbShareAccess -Name $n -AccountName $acct -AccessRight Full -Force | Out-Null",
      "}",
      "Step 'Giving the Mac access to your folders'",
      "if ($homeDir -and (Test-Path -LiteralPath $homeDir -PathType Container)) {",
      "  " + icaclsLine("$homeDir", "/grant ($acct + ':(RX)')"),
      "  foreach ($f in $folders) {",
      "    $p = Join-Path $homeDir $f",
      "    if (Test-Path -LiteralPath $p -PathType Container) {",
      "      " + icaclsLine("$p", "/grant ($acct + ':(OI)(CI)M')"),
      "    }",
      "  }",
      "}",
      "Step 'Opening the firewall for Kelvara'",
      "Get-NetFirewallRule -Group 'Tesmora' -ErrorAction SilentlyContinue | Remove-NetFirewallRule",
      "Get-NetFirewallApplicationFilter -Program $exe -ErrorAction SilentlyContinue | Get-NetFirewallRule | "
      "Remove-NetFirewallRule",
      "$both = @('LocalSubnet', '100.64.0.0/10')",
      "New-NetFirewallRule -DisplayName 'Tesmora - Dosya paylasimi' -Group 'Tesmora' -Direction Inbound -Action Allow "
      "-Protocol TCP -LocalPort 445 -RemoteAddress $both -Profile Any | Out-Null",
      "New-NetFirewallRule -DisplayName 'Tesmora - Uygulama' -Group 'Tesmora' -Direction Inbound -Action Allow "
      "-Protocol TCP -LocalPort $port -RemoteAddress $both -Profile Any | Out-Null",
      "New-NetFirewallRule -DisplayName 'Tesmora - Kesif' -Group 'Tesmora' -Direction Inbound -Action Allow "
      "-Protocol UDP -LocalPort $port -RemoteAddress 'LocalSubnet' -Profile Any | Out-Null",
  });
}

std::string unsharingScript(const std::string& account, const std::string& home) {
  return crlf({
      "$acct = " + psQuote(account),
      "$homeDir = " + psQuote(home),
      "$folders = @(" + psFolderList() + ")",
      "$icacls = Join-Path ([Environment]::SystemDirectory) 'icacls.exe'",
      "Get-SmbShare -ErrorAction SilentlyContinue | Where-Object { $_.Name -match '^WIN-.$' -and $_.Description -eq "
      "'Tesmora' } | ForEach-Object { Remove-SmbShare -Name $_.Name -Force }",
      "Get-NetFirewallRule -Group 'Tesmora' -ErrorAction SilentlyContinue | Remove-NetFirewallRule",
      "if ($homeDir -and (Test-Path -LiteralPath $homeDir -PathType Container)) {",
      "  " + icaclsLine("$homeDir", "/remove $acct"),
      "  foreach ($f in $folders) {",
      "    $p = Join-Path $homeDir $f",
      "    if (Test-Path -LiteralPath $p -PathType Container) {",
      "      " + icaclsLine("$p", "/remove $acct"),
      "    }",
      "  }",
      "}",
      // An account of that name that is not ours is left alone.
      "$u = Get-LocalUser -Name $acct -ErrorAction SilentlyContinue",
      "if ($u -and $u.Description -eq " + psQuote(accountDescription) + ") { Remove-LocalUser -Name $acct }",
      "Remove-ItemProperty -LiteralPath 'HKLM:\\SOFTWARE\\Microsoft\\Windows "
      "NT\\CurrentVersion\\Winlogon\\SpecialAccounts\\UserList' -Name $acct -ErrorAction SilentlyContinue",
  });
}

std::vector<Share> parseNetShare(std::string_view out) {
  std::vector<Share> shares;
  while (!out.empty()) {
    auto nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (line.size() < 6 || !line.starts_with("WIN-") || line[4] < 'A' || line[4] > 'Z') continue;
    std::size_t i = 5;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == 5 || i + 3 > line.size()) continue;
    if (line[i] < 'A' || line[i] > 'Z' || line[i + 1] != ':' || line[i + 2] != '\\') continue;
    // The root itself, not a folder on the drive.
    if (i + 3 < line.size() && line[i + 3] != ' ' && line[i + 3] != '\t' && line[i + 3] != '\r') continue;
    shares.push_back(Share{.name = std::string(line.substr(0, 5)),
                           .path = std::string(line.substr(i, 3)),
                           .label = std::string(line.substr(i, 2))});
  }
  return shares;
}

// ---- The set-up.

std::string sharingSystemNotBuilt::newPassword() { return makeSharePassword(); }

namespace {

class systemSharingParts final : public sharingSystem {
 public:
  std::string currentUserFull() override { return kv::currentUserFull(); }
  std::string exePath() override { return pathUtf8(selfExecutable()); }
  std::string homeFolder() override { return userHomeFolder(); }
  std::pair<std::string, std::string> loadShareCred() override { return kv::loadShareCred(); }
  result<void> saveShareCred(const std::string& user, const std::string& pass) override {
    return kv::saveShareCred(user, pass);
  }
  result<std::string> netShare() override { return runNetShare(); }
  std::string newPassword() override { return makeSharePassword(); }
  bool testCopy() override {
    auto h = getEnv("TESMORA_HOME");
    return h && !h->empty();
  }
};

}  // namespace

std::shared_ptr<sharingSystem> systemSharing() { return std::make_shared<systemSharingParts>(); }

sharing::sharing(std::shared_ptr<elevator> runner, std::shared_ptr<sharingSystem> sys,
                 std::shared_ptr<sharingNeighbours> neighbours, Clock& clock)
    : runner_(std::move(runner)), sys_(std::move(sys)), nb_(std::move(neighbours)), clock_(clock) {}

void sharing::setNote(std::string note) {
  std::lock_guard lk(noteMu_);
  note_ = std::move(note);
}

std::string sharing::setupNote() {
  std::lock_guard lk(noteMu_);
  return note_;
}

result<void> sharing::runThenStore(sharingHost& app, const std::string& body, const std::string& user,
                                   const std::string& pass) {
  return runner_->runElevatedThen(body, [this, &app, user, pass] { return storeCred(app, user, pass); });
}

bool sharing::accountStepDone() {
  // The progress file is this run's (each run begins by removing it), and
  // a step is written as it begins: a later step means the account step
  // ended, and the account has the run's password.
  auto t = readFile(setupStartedPath(), 1 << 20);
  if (!t) return false;
  auto steps = progressSteps(*t);
  auto at = std::find(steps.begin(), steps.end(), accountStepText);
  return at != steps.end() && at + 1 != steps.end();
}

result<std::string> sharing::failedSetup(sharingHost& app, const Error& err, const std::string& pass) {
  if (accountStepDone()) (void)storeCred(app, sharingAccount, pass);
  return fail(withoutSecret(err.msg, pass));
}

result<void> sharing::storeCred(sharingHost& app, const std::string& user, const std::string& pass) {
  if (auto r = sys_->saveShareCred(user, pass); !r) return r;
  app.setShareCred(user, pass);
  return {};
}

result<std::string> sharing::runSetup(sharingHost& app, std::string pass) {
  if (pass.empty()) pass = sys_->newPassword();
  setupValues v{.user = sys_->currentUserFull(),
                .exe = sys_->exePath(),
                .port = app.peerPort(),
                .account = sharingAccount,
                .password = pass,
                .home = sys_->homeFolder()};
  if (auto r = runThenStore(app, sharingScript(v), sharingAccount, pass); !r) return failedSetup(app, r.error(), pass);
  return std::string(setupDoneText);
}

result<std::string> sharing::runUnsetup(sharingHost& app) {
  std::string home = sys_->homeFolder();
  if (auto r = runThenStore(app, unsharingScript(sharingAccount, home), "", ""); !r) return std::unexpected(r.error());
  return std::string(unsetupDoneText);
}

result<std::string> sharing::setupEverything(sharingHost& app) {
  Clock& clock = clock_;
  if (sys_->testCopy()) {
    // A test copy changes nothing on the machine and only plays the progress.
    std::string mode = envOr("TESMORA_TEST_SETUP");
    std::error_code ec;
    std::filesystem::remove(setupStartedPath(), ec);
    clock.sleepFor(std::chrono::seconds(3));
    if (mode != "fail") {
      (void)writeFilePrivate(setupStartedPath(), "1\n12:00:00 Sharing the disks\n");
      clock.sleepFor(std::chrono::seconds(4));
      if (mode != "never") {
        // The account a real set-up makes is stored as it would be, so the
        // Mac of a test copy is handed sharing credentials it can open.
        if (auto r = storeCred(app, sharingAccount, sys_->newPassword()); !r) return std::unexpected(r.error());
        return std::string("This PC is fully set up (test copy).");
      }
    }
    return fail(notGrantedText);
  }
  auto ready = [this] { return nb_->ownFFmpegReady(); };
  for (int i = 0; i < 300 && !ready(); ++i) {
    setNote(downloadingNote);
    clock.sleepFor(std::chrono::seconds(1));
  }
  setNote("");

  if (auto r = runner_->openBatch(); !r) return std::unexpected(r.error());
  // The password the set-up body carries: no error of the batch shows it.
  std::string pass = sys_->newPassword();
  auto setup = runSetup(app, pass);
  bool systemPart = false;
  if (ready()) systemPart = nb_->enableAdminInput().has_value();
  elevationBatch batch = runner_->closeBatch();
  if (batch.bodies.empty()) return fail("nothing to set up");
  // The credentials are stored by the batch once its run succeeded, or by
  // a failed run that got past the account step.
  if (auto r = runner_->runBatch(std::move(batch)); !r) return failedSetup(app, r.error(), pass);
  if (!setup) return fail(withoutSecret(setup.error().msg, pass));
  // Set up in full only once the SYSTEM host it installed has answered.
  if (!systemPart || !nb_->systemHostAnswers()) return std::string(laterText);
  return std::string(fullText);
}

bool sharing::setupApproved() {
  std::error_code ec;
  return std::filesystem::exists(setupStartedPath(), ec);
}

int sharing::setupStepCount() {
  auto t = readFile(setupStartedPath(), 1 << 20);
  return t ? progressLineCount(*t) : 0;
}

std::string sharing::setupStep() {
  auto t = readFile(setupStartedPath(), 1 << 20);
  if (!t) return setupNote();
  return lastProgressStep(*t);
}

std::filesystem::path sharing::setupStartedPath() { return runner_->files().progress(); }

std::vector<Share> sharing::localShares() {
  auto out = sys_->netShare();
  if (!out) return {};
  return parseNetShare(*out);
}

}  // namespace kv
