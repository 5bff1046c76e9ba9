#include "systemhost/adminscripts.h"

#include "base/powershell.h"

namespace kv {

namespace {

// Removes a file or folder without ever following a link: a junction or a
// symbolic link is deleted itself, never what it points at.
constexpr const char* dropFn = R"(function Drop($p) {
  $i = Get-Item -LiteralPath $p -Force -ErrorAction SilentlyContinue
  if (-not $i) { return }
  if ($i.Attributes -band [IO.FileAttributes]::ReparsePoint) { $i.Delete(); return }
  if ($i.PSIsContainer) { Get-ChildItem -LiteralPath $p -Force -ErrorAction SilentlyContinue | ForEach-Object { Drop $_.FullName } }
  Remove-Item -LiteralPath $p -Force -ErrorAction SilentlyContinue
}
)";

// Ends every process whose executable lies inside the folder, by its id.
constexpr const char* stopInsideFn = R"(function StopInside($folder) {
  $f = $folder.TrimEnd('\') + '\'
  Get-CimInstance Win32_Process -ErrorAction SilentlyContinue | Where-Object { $_.ExecutablePath -and $_.ExecutablePath.StartsWith($f, [StringComparison]::OrdinalIgnoreCase) } | ForEach-Object { Stop-Process -Id $_.ProcessId -Force -ErrorAction SilentlyContinue }
}
)";

std::string assign(const char* name, std::string_view value) {
  return std::string("$") + name + " = " + psQuote(value) + "\n";
}

}  // namespace

std::string installScript(const installValues& v) {
  std::string s;
  s += assign("exe", v.exe);
  s += assign("ff", v.ffmpeg);
  s += assign("exeHash", v.exeHash);
  s += assign("ffHash", v.ffHash);
  s += assign("dir", v.dir);
  s += assign("data", v.data);
  s += assign("user", v.user);
  s += assign("tok", v.token);
  s += assign("name", "Kelvara Host");
  s += assign("old", "Tesmora Input");
  s += assign("oldHost", "Tesmora Host");
  s += assign("oldDir", v.oldDir);
  s += assign("oldData", v.oldData);
  s += dropFn;
  s += stopInsideFn;
  // A folder that is a link, or that someone other than SYSTEM or the
  // administrators made before us, is not ours: it goes before we build.
  s += R"(function Ours($p) {
  $i = Get-Item -LiteralPath $p -Force -ErrorAction SilentlyContinue
  if (-not $i) { return }
  $o = (Get-Acl -LiteralPath $p).GetOwner([Security.Principal.SecurityIdentifier]).Value
  if (($i.Attributes -band [IO.FileAttributes]::ReparsePoint) -or ($o -ne 'S-1-5-18' -and $o -ne 'S-1-5-32-544')) { Drop $p }
}
function Put($src, $name, $hash) {
  if ((Get-FileHash -LiteralPath $src -Algorithm SHA256).Hash -ne $hash) { throw ($src + ' changed after it was checked') }
  $dst = Join-Path $dir $name
  if ((Test-Path -LiteralPath $dst) -and ((Get-FileHash -LiteralPath $dst -Algorithm SHA256).Hash -eq $hash)) { return }
  for ($n = 0; $n -lt 10; $n++) {
    try { Copy-Item -LiteralPath $src -Destination $dst -Force -ErrorAction Stop; break } catch { Start-Sleep -Milliseconds 500 }
  }
  if ($n -eq 10) { Copy-Item -LiteralPath $src -Destination $dst -Force -ErrorAction Stop }
  if ((Get-FileHash -LiteralPath $dst -Algorithm SHA256).Hash -ne $hash) { throw ($dst + ' does not match what was checked') }
}
Ours $dir
Ours $data
New-Item -ItemType Directory -Force -Path $dir | Out-Null
New-Item -ItemType Directory -Force -Path $data | Out-Null
Stop-ScheduledTask -TaskName $name -ErrorAction SilentlyContinue
Unregister-ScheduledTask -TaskName $old -Confirm:$false -ErrorAction SilentlyContinue
Stop-ScheduledTask -TaskName $oldHost -ErrorAction SilentlyContinue
Unregister-ScheduledTask -TaskName $oldHost -Confirm:$false -ErrorAction SilentlyContinue
StopInside $dir
StopInside $oldDir
Start-Sleep -Milliseconds 700
Step 'Stopping the old system part'
Step 'Copying the system part'
Put $exe 'KelvaraHost.exe' $exeHash
Step 'Copying the video component'
Put $ff 'ffmpeg.exe' $ffHash
& icacls $data /setowner '*S-1-5-32-544' /Q | Out-Null
& icacls $data /inheritance:r /grant:r '*S-1-5-18:(OI)(CI)F' '*S-1-5-32-544:(OI)(CI)F' ($user + ':(OI)(CI)RX') /Q | Out-Null
Set-Content -LiteralPath (Join-Path $data 'host-token') -Value $tok -NoNewline -Encoding ASCII
Step 'Starting it with Windows'
$action = New-ScheduledTaskAction -Execute (Join-Path $dir 'KelvaraHost.exe') -Argument '--system-launcher'
$principal = New-ScheduledTaskPrincipal -UserId 'SYSTEM' -LogonType ServiceAccount -RunLevel Highest
$settings = New-ScheduledTaskSettingsSet -AllowStartIfOnBatteries -DontStopIfGoingOnBatteries -ExecutionTimeLimit ([TimeSpan]::Zero) -RestartCount 999 -RestartInterval (New-TimeSpan -Minutes 1) -MultipleInstances IgnoreNew
$trigger = New-ScheduledTaskTrigger -AtStartup
Register-ScheduledTask -TaskName $name -Action $action -Principal $principal -Settings $settings -Trigger $trigger -Force | Out-Null
Start-ScheduledTask -TaskName $name
Start-Sleep -Milliseconds 500
Drop $oldDir
Drop $oldData
)";
  return s;
}

std::string removalScript(const removalValues& v) {
  std::string s;
  s += assign("name", "Kelvara Host");
  s += assign("old", "Tesmora Input");
  s += assign("oldHost", "Tesmora Host");
  s += assign("dir", v.dir);
  s += assign("data", v.data);
  s += dropFn;
  s += stopInsideFn;
  s += R"(Stop-ScheduledTask -TaskName $name -ErrorAction SilentlyContinue
Unregister-ScheduledTask -TaskName $name -Confirm:$false -ErrorAction SilentlyContinue
Unregister-ScheduledTask -TaskName $old -Confirm:$false -ErrorAction SilentlyContinue
Stop-ScheduledTask -TaskName $oldHost -ErrorAction SilentlyContinue
Unregister-ScheduledTask -TaskName $oldHost -Confirm:$false -ErrorAction SilentlyContinue
StopInside $dir
Start-Sleep -Milliseconds 700
Drop $dir
Drop $data
$left = @()
foreach ($t in @($name, $old, $oldHost)) { if (Get-ScheduledTask -TaskName $t -ErrorAction SilentlyContinue) { $left += ('the task ' + $t) } }
foreach ($p in @($dir, $data)) { if (Test-Path -LiteralPath $p) { $left += $p } }
if ($left.Count -gt 0) { throw ('Still there after the removal: ' + ($left -join ', ')) }
)";
  return s;
}

}  // namespace kv
