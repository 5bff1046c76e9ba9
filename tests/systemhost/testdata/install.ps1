$exe = 'C:\Users\O''Brien\AppData\Local\Programs\Kelvara\Kelvara.exe'
$ff = 'C:\Users\O''Brien\AppData\Local\Kelvara\ffmpeg.exe'
$exeHash = '50fda23bf0a5115d4f893dc10d122c10a4705f47688f5620e80611c092d4053e'
$ffHash = '8cabf23c170181b8609632d85b9b838f078da943f3f914782ec33800bcc5a2d0'
$user = 'S-1-5-21-1-2-3-1001'''
$tok = 'ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff'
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
if ($user -notmatch '^S-1-(5-21|12-1)(-[0-9]+){4}$') { throw ('Not a user of this PC: ' + $user) }
function Icacls {
  & $icacls @args | Out-Null
  if ($LASTEXITCODE -ne 0) { throw ('icacls ' + ($args -join ' ') + ' failed with exit code ' + $LASTEXITCODE) }
}
function Check($p, $readers) {
  $i = Get-Item -LiteralPath $p -Force
  if ($i.Attributes -band [IO.FileAttributes]::ReparsePoint) { throw ($p + ' is a link') }
  $a = Get-Acl -LiteralPath $p
  $o = $a.GetOwner([Security.Principal.SecurityIdentifier]).Value
  if ($o -ne 'S-1-5-18' -and $o -ne 'S-1-5-32-544') { throw ($p + ' is owned by ' + $o) }
  if (-not $a.AreAccessRulesProtected) { throw ($p + ' takes rules from its folder') }
  foreach ($r in $a.GetAccessRules($true, $true, [Security.Principal.SecurityIdentifier])) {
    $s = $r.IdentityReference.Value
    if ($s -eq 'S-1-5-18' -or $s -eq 'S-1-5-32-544') { continue }
    if ($r.AccessControlType -eq 'Allow' -and $readers -contains $s -and -not ($r.FileSystemRights -band $change)) { continue }
    throw ($p + ' gives ' + $s + ' more than it should')
  }
}
function Fresh($p, $readers) {
  $i = Get-Item -LiteralPath $p -Force -ErrorAction SilentlyContinue
  if ($i -and (-not $i.PSIsContainer -or -not (Trusted $p))) {
    [IO.Directory]::Move($p, $p + '.moved-' + [Guid]::NewGuid().ToString('N'))
    $i = $null
  }
  $sddl = 'O:BAG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)'
  foreach ($r in $readers) { $sddl += '(A;OICI;0x1200a9;;;' + $r + ')' }
  if ($i) {
    Icacls $p /inheritance:r /grant:r '*S-1-5-18:(OI)(CI)F' '*S-1-5-32-544:(OI)(CI)F' /Q
    foreach ($s in @((Get-Acl -LiteralPath $p).GetAccessRules($true, $true, [Security.Principal.SecurityIdentifier]) | ForEach-Object { $_.IdentityReference.Value } | Sort-Object -Unique)) {
      if ($s -ne 'S-1-5-18' -and $s -ne 'S-1-5-32-544' -and $readers -notcontains $s) { Icacls $p /remove:g ('*' + $s) /Q }
    }
    foreach ($r in $readers) { Icacls $p /grant:r ('*' + $r + ':(OI)(CI)RX') /Q }
  } else {
    $sec = New-Object Security.AccessControl.DirectorySecurity
    $sec.SetSecurityDescriptorSddlForm($sddl)
    [void][IO.Directory]::CreateDirectory($p, $sec)
  }
  Check $p $readers
}
function Put($src, $name, $hash) {
  $dst = Join-Path $dir $name
  if ((Test-Path -LiteralPath $dst -PathType Leaf) -and ((Get-FileHash -LiteralPath $dst -Algorithm SHA256).Hash -eq $hash)) { return }
  $new = $dst + '.new'
  Drop $new
  for ($n = 0; $n -lt 10; $n++) {
    try { Copy-Item -LiteralPath $src -Destination $new -Force -ErrorAction Stop; break } catch { Start-Sleep -Milliseconds 500 }
  }
  if ($n -eq 10) { Copy-Item -LiteralPath $src -Destination $new -Force -ErrorAction Stop }
  if ((Get-FileHash -LiteralPath $new -Algorithm SHA256).Hash -ne $hash) {
    Drop $new
    throw ($src + ' is not the file that was checked')
  }
  Drop $dst
  [IO.File]::Move($new, $dst)
}
Stop-ScheduledTask -TaskName $name -ErrorAction SilentlyContinue
Unregister-ScheduledTask -TaskName $name -Confirm:$false -ErrorAction SilentlyContinue
Unregister-ScheduledTask -TaskName $old -Confirm:$false -ErrorAction SilentlyContinue
Stop-ScheduledTask -TaskName $oldHost -ErrorAction SilentlyContinue
Unregister-ScheduledTask -TaskName $oldHost -Confirm:$false -ErrorAction SilentlyContinue
if (Get-ScheduledTask -TaskName $name -ErrorAction SilentlyContinue) { throw ('The task ' + $name + ' could not be removed') }
StopInside $dir
StopInside $oldDir
Start-Sleep -Milliseconds 700
Step 'Stopping the old system part'
Fresh $dir @('S-1-5-32-545')
Fresh $data @()
Step 'Copying the system part'
Put $exe 'KelvaraHost.exe' $exeHash
Step 'Copying the video component'
Put $ff 'ffmpeg.exe' $ffHash
$tokFile = Join-Path $data 'host-token'
Drop $tokFile
$fs = New-Object Security.AccessControl.FileSecurity
$fs.SetSecurityDescriptorSddlForm('O:BAG:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;' + $user + ')S:(ML;;NWNR;;;ME)')
$out = New-Object IO.FileStream($tokFile, [IO.FileMode]::CreateNew, [Security.AccessControl.FileSystemRights]::Write, [IO.FileShare]::None, 4096, [IO.FileOptions]::None, $fs)
try {
  Check $tokFile @($user)
  $label = & $icacls $tokFile
  if ($LASTEXITCODE -ne 0 -or -not ($label -match '\(NR\)')) { throw ($tokFile + ' has no label that keeps low-integrity programs out') }
  $b = [Text.Encoding]::ASCII.GetBytes($tok)
  $out.Write($b, 0, $b.Length)
} catch {
  $out.Dispose()
  Drop $tokFile
  throw
} finally { $out.Dispose() }
Step 'Starting it with Windows'
$action = New-ScheduledTaskAction -Execute (Join-Path $dir 'KelvaraHost.exe') -Argument '--system-launcher'
$principal = New-ScheduledTaskPrincipal -UserId 'SYSTEM' -LogonType ServiceAccount -RunLevel Highest
$settings = New-ScheduledTaskSettingsSet -AllowStartIfOnBatteries -DontStopIfGoingOnBatteries -ExecutionTimeLimit ([TimeSpan]::Zero) -RestartCount 999 -RestartInterval (New-TimeSpan -Minutes 1) -MultipleInstances IgnoreNew
$trigger = New-ScheduledTaskTrigger -AtStartup
Register-ScheduledTask -TaskName $name -Action $action -Principal $principal -Settings $settings -Trigger $trigger -Force | Out-Null
Start-ScheduledTask -TaskName $name
Start-Sleep -Milliseconds 500
foreach ($p in @($oldDir, $oldData)) { try { DropTrusted $p } catch { } }
