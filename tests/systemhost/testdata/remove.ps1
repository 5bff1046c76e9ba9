$name = 'Kelvara Host'
$old = 'Tesmora Input'
$oldHost = 'Tesmora Host'
$sys = [Environment]::SystemDirectory
$icacls = Join-Path $sys 'icacls.exe'
$programs = [Environment]::GetFolderPath('ProgramFiles')
$common = [Environment]::GetFolderPath('CommonApplicationData')
if (-not $programs -or -not $common) { throw 'The system folders are unknown' }
$dir = Join-Path $programs 'Kelvara'
$data = Join-Path $common 'Kelvara'
$oldDir = Join-Path $programs 'Tesmora'
$oldData = Join-Path $common 'Tesmora'
$system = @('S-1-5-18', 'S-1-5-32-544', 'S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464')
$change = [Security.AccessControl.FileSystemRights]'WriteData, AppendData, WriteExtendedAttributes, WriteAttributes, DeleteSubdirectoriesAndFiles, Delete, ChangePermissions, TakeOwnership'
function Owner($p) { (Get-Acl -LiteralPath $p).GetOwner([Security.Principal.SecurityIdentifier]).Value }
function Changers($p) {
  foreach ($r in (Get-Acl -LiteralPath $p).GetAccessRules($true, $true, [Security.Principal.SecurityIdentifier])) {
    if ($r.AccessControlType -ne 'Allow' -or ($r.PropagationFlags -band [Security.AccessControl.PropagationFlags]::InheritOnly)) { continue }
    if ($r.FileSystemRights -band $change) { $r.IdentityReference.Value }
  }
}
function Trusted($p) {
  $i = Get-Item -LiteralPath $p -Force -ErrorAction SilentlyContinue
  if (-not $i -or ($i.Attributes -band [IO.FileAttributes]::ReparsePoint)) { return $false }
  if ($system -notcontains (Owner $p)) { return $false }
  foreach ($s in @(Changers $p)) { if ($system -notcontains $s) { return $false } }
  return $true
}
function Drop($p) {
  $i = Get-Item -LiteralPath $p -Force -ErrorAction SilentlyContinue
  if (-not $i) { return }
  if ($i.Attributes -band [IO.FileAttributes]::ReparsePoint) {
    if ($i.PSIsContainer) { [IO.Directory]::Delete($p, $false) } else { [IO.File]::Delete($p) }
    return
  }
  if (-not $i.PSIsContainer) { [IO.File]::SetAttributes($p, [IO.FileAttributes]::Normal); [IO.File]::Delete($p); return }
  foreach ($c in @(Get-ChildItem -LiteralPath $p -Force)) { Drop $c.FullName }
  [IO.Directory]::Delete($p, $false)
}
function DropTrusted($p) {
  if (-not (Test-Path -LiteralPath $p)) { return }
  if (-not (Trusted $p)) { throw ($p + ' is not a folder of the system, so it is left as it is') }
  Drop $p
}
function StopInside($folder) {
  $f = $folder.TrimEnd('\') + '\'
  Get-CimInstance Win32_Process -ErrorAction SilentlyContinue | Where-Object { $_.ExecutablePath -and $_.ExecutablePath.StartsWith($f, [StringComparison]::OrdinalIgnoreCase) } | ForEach-Object { Stop-Process -Id $_.ProcessId -Force -ErrorAction SilentlyContinue }
}
Stop-ScheduledTask -TaskName $name -ErrorAction SilentlyContinue
Unregister-ScheduledTask -TaskName $name -Confirm:$false -ErrorAction SilentlyContinue
Unregister-ScheduledTask -TaskName $old -Confirm:$false -ErrorAction SilentlyContinue
Stop-ScheduledTask -TaskName $oldHost -ErrorAction SilentlyContinue
Unregister-ScheduledTask -TaskName $oldHost -Confirm:$false -ErrorAction SilentlyContinue
StopInside $dir
Start-Sleep -Milliseconds 700
$why = @()
foreach ($p in @($dir, $data)) { try { DropTrusted $p } catch { $why += $_.Exception.Message } }
$left = @()
foreach ($t in @($name, $old, $oldHost)) { if (Get-ScheduledTask -TaskName $t -ErrorAction SilentlyContinue) { $left += ('the task ' + $t) } }
foreach ($p in @($dir, $data)) { if (Test-Path -LiteralPath $p) { $left += $p } }
if ($left.Count -gt 0) { throw ('Still there after the removal: ' + ($left -join ', ') + $(if ($why.Count -gt 0) { ' (' + ($why -join '; ') + ')' } else { '' })) }
