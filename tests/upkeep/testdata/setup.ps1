$user = 'PC\O''Brien'
$exe = 'C:\Program Files\Kelvara\Kelvara.exe'
$port = 47800
$acct = 'tesmora'
$pass = 'Kv7-00112233445566778899aabbccddeeff'
$homeDir = 'C:\Users\O''Brien'
$folders = @('Desktop','Documents','Downloads','Pictures','Videos','Music')
$icacls = Join-Path ([Environment]::SystemDirectory) 'icacls.exe'
Step 'Turning on file sharing'
Set-Service -Name LanmanServer -StartupType Automatic
Start-Service -Name LanmanServer
Step 'Creating the sharing account'
$sec = ConvertTo-SecureString -String $pass -AsPlainText -Force
$existing = Get-LocalUser -Name $acct -ErrorAction SilentlyContinue
if ($existing) {
  if ($existing.Description -ne 'Tesmora disk paylasimi') { throw ('A Windows account named ' + $acct + ' exists already and was not made by Kelvara, so it was left unchanged') }
  Set-LocalUser -Name $acct -Password $sec -PasswordNeverExpires $true
} else {
  New-LocalUser -Name $acct -Password $sec -FullName 'Tesmora' -Description 'Tesmora disk paylasimi' -PasswordNeverExpires -UserMayNotChangePassword | Out-Null
}
Enable-LocalUser -Name $acct
try { Add-LocalGroupMember -SID 'S-1-5-32-545' -Member $acct -ErrorAction Stop } catch { }
$ul = 'HKLM:\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Winlogon\SpecialAccounts\UserList'
if (-not (Test-Path -LiteralPath $ul)) { New-Item -Path $ul -Force | Out-Null }
New-ItemProperty -LiteralPath $ul -Name $acct -Value 0 -PropertyType DWord -Force | Out-Null
Step 'Sharing the disks'
foreach ($d in Get-CimInstance -ClassName Win32_LogicalDisk -Filter 'DriveType=3') {
  $l = $d.DeviceID.Substring(0, 1)
  $n = 'WIN-' + $l
  if (-not (Get-SmbShare -Name $n -ErrorAction SilentlyContinue)) {
    New-SmbShare -Name $n -Path ($l + ':\') -FullAccess $user -Description 'Tesmora' | Out-Null
  }
  Grant-SmbShareAccess -Name $n -AccountName $acct -AccessRight Full -Force | Out-Null
}
Step 'Giving the Mac access to your folders'
if ($homeDir -and (Test-Path -LiteralPath $homeDir -PathType Container)) {
  & $icacls $homeDir /grant ($acct + ':(RX)') /C /Q | Out-Null; if ($LASTEXITCODE -ne 0) { throw ('icacls failed on ' + $homeDir + ' (' + $LASTEXITCODE + ')') }
  foreach ($f in $folders) {
    $p = Join-Path $homeDir $f
    if (Test-Path -LiteralPath $p -PathType Container) {
      & $icacls $p /grant ($acct + ':(OI)(CI)M') /C /Q | Out-Null; if ($LASTEXITCODE -ne 0) { throw ('icacls failed on ' + $p + ' (' + $LASTEXITCODE + ')') }
    }
  }
}
Step 'Opening the firewall for Kelvara'
Get-NetFirewallRule -Group 'Tesmora' -ErrorAction SilentlyContinue | Remove-NetFirewallRule
Get-NetFirewallApplicationFilter -Program $exe -ErrorAction SilentlyContinue | Get-NetFirewallRule | Remove-NetFirewallRule
$both = @('LocalSubnet', '100.64.0.0/10')
New-NetFirewallRule -DisplayName 'Tesmora - Dosya paylasimi' -Group 'Tesmora' -Direction Inbound -Action Allow -Protocol TCP -LocalPort 445 -RemoteAddress $both -Profile Any | Out-Null
New-NetFirewallRule -DisplayName 'Tesmora - Uygulama' -Group 'Tesmora' -Direction Inbound -Action Allow -Protocol TCP -LocalPort $port -RemoteAddress $both -Profile Any | Out-Null
New-NetFirewallRule -DisplayName 'Tesmora - Kesif' -Group 'Tesmora' -Direction Inbound -Action Allow -Protocol UDP -LocalPort $port -RemoteAddress 'LocalSubnet' -Profile Any | Out-Null
