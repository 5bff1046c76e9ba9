$name = 'Kelvara Host'
$old = 'Tesmora Input'
$oldHost = 'Tesmora Host'
$dir = 'C:\Program Files\Kel''vara'
$data = 'C:\ProgramData\Kelvara'
function Drop($p) {
  $i = Get-Item -LiteralPath $p -Force -ErrorAction SilentlyContinue
  if (-not $i) { return }
  if ($i.Attributes -band [IO.FileAttributes]::ReparsePoint) { $i.Delete(); return }
  if ($i.PSIsContainer) { Get-ChildItem -LiteralPath $p -Force -ErrorAction SilentlyContinue | ForEach-Object { Drop $_.FullName } }
  Remove-Item -LiteralPath $p -Force -ErrorAction SilentlyContinue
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
Drop $dir
Drop $data
$left = @()
foreach ($t in @($name, $old, $oldHost)) { if (Get-ScheduledTask -TaskName $t -ErrorAction SilentlyContinue) { $left += ('the task ' + $t) } }
foreach ($p in @($dir, $data)) { if (Test-Path -LiteralPath $p) { $left += $p } }
if ($left.Count -gt 0) { throw ('Still there after the removal: ' + ($left -join ', ')) }
