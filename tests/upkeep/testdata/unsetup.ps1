$acct = 'tesmora'
$homeDir = 'C:\Users\O''Brien'
$folders = @('Desktop','Documents','Downloads','Pictures','Videos','Music')
$icacls = Join-Path ([Environment]::SystemDirectory) 'icacls.exe'
Get-SmbShare -ErrorAction SilentlyContinue | Where-Object { $_.Name -match '^WIN-.$' -and $_.Description -eq 'Tesmora' } | ForEach-Object { Remove-SmbShare -Name $_.Name -Force }
Get-NetFirewallRule -Group 'Tesmora' -ErrorAction SilentlyContinue | Remove-NetFirewallRule
if ($homeDir -and (Test-Path -LiteralPath $homeDir -PathType Container)) {
  & $icacls $homeDir /remove $acct /C /Q | Out-Null; if ($LASTEXITCODE -ne 0) { throw ('icacls failed on ' + $homeDir + ' (' + $LASTEXITCODE + ')') }
  foreach ($f in $folders) {
    $p = Join-Path $homeDir $f
    if (Test-Path -LiteralPath $p -PathType Container) {
      & $icacls $p /remove $acct /C /Q | Out-Null; if ($LASTEXITCODE -ne 0) { throw ('icacls failed on ' + $p + ' (' + $LASTEXITCODE + ')') }
    }
  }
}
$u = Get-LocalUser -Name $acct -ErrorAction SilentlyContinue
if ($u -and $u.Description -eq 'Tesmora disk paylasimi') { Remove-LocalUser -Name $acct }
Remove-ItemProperty -LiteralPath 'HKLM:\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Winlogon\SpecialAccounts\UserList' -Name $acct -ErrorAction SilentlyContinue
