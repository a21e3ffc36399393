// The script that builds the start medium on the chosen stick. It is
// written into the build folder as build-media.ps1 and run by PowerShell.
#include "internal/stickmedia/builder.h"

namespace quorvane::stickmedia {

namespace {
// The output is a protocol with Run: "== " opens a step, "Fertig:" carries the result, warnings
// follow it. Changing these texts means changing Phase and the patterns in Run. $mounted is true
// only between mounting and committing, so the finally block discards a half-edited image and
// leaves a finished one alone. The partition is the disk's whole megabytes less 2, at most 32000:
// 8004304896 bytes give 7633 - 2 = 7631, a 64 GB stick gives 32000. The raw string ends at its
// delimiter, so the script must not contain a closing parenthesis followed by PS1 and a double
// quote.
constexpr std::string_view kScript = R"PS1(# Builds the quorvane-backup start medium (WinPE) on one USB stick.
# Only the stick given by number, serial and size is written: it is checked
# before anything is prepared and again right before diskpart runs.
param(
  [Parameter(Mandatory = $true)][int]$UsbDisk,
  [string]$UsbSerial = '',
  [Parameter(Mandatory = $true)][long]$UsbSize,
  [Parameter(Mandatory = $true)][string]$Recovery,
  [Parameter(Mandatory = $true)][string]$Work,
  [string]$ImagePlugin = '',
  [string]$Server = '',
  [string]$Drivers = '',
  [string]$TestVhdx = ''
)
$ErrorActionPreference = 'Stop'

$adk = Join-Path ${env:ProgramFiles(x86)} 'Windows Kits\10\Assessment and Deployment Kit'
$winpe = Join-Path $adk 'Windows Preinstallation Environment\amd64'
# The system's DISM, not the kit's: the kit's DISM on a newer Windows than
# its own cannot edit WinPE (0x80070057, "Failed trying to determine the OS
# Version"), while the system's DISM edits older images.
$dism = Join-Path $env:windir 'System32\dism.exe'
$bootsect = Join-Path $adk 'Deployment Tools\amd64\BCDBoot\bootsect.exe'
foreach ($need in @((Join-Path $winpe 'en-us\winpe.wim'), $dism, $bootsect)) {
  if (-not (Test-Path -LiteralPath $need)) { throw "Fehlt: $need" }
}

# The stick lock: the disk must still be the chosen USB stick.
function Assert-UsbTarget {
  $disk = Get-Disk -Number $UsbDisk -ErrorAction SilentlyContinue
  if (-not $disk) { throw "Datenträger $UsbDisk gibt es nicht." }
  if ($TestVhdx) {
    $vhd = [IO.Path]::GetFullPath($TestVhdx)
    if ("$($disk.BusType)" -ne 'File Backed Virtual' -or "$($disk.Location)" -ne $vhd) {
      throw "Datenträger $UsbDisk ist nicht die Test-Platte $vhd (BusType $($disk.BusType), $($disk.Location))."
    }
  } elseif ("$($disk.BusType)" -ne 'USB') {
    throw "Datenträger $UsbDisk hängt nicht am USB (BusType $($disk.BusType)); geschrieben wird nur auf USB-Sticks."
  }
  if ($disk.IsBoot -or $disk.IsSystem) { throw "Datenträger $UsbDisk trägt das laufende Windows." }
  if ($disk.Size -gt [long][Math]::Pow(2, 40)) { throw "Datenträger $UsbDisk ist größer als 1 TB; das ist kein Stick." }
  if ($UsbSize -le 0 -or $disk.Size -ne $UsbSize) {
    throw "Datenträger $UsbDisk hat $($disk.Size) Bytes, erwartet ${UsbSize}: Ist es noch derselbe Stick?"
  }
  if ("$($disk.SerialNumber)".Trim() -ne $UsbSerial.Trim()) {
    throw "Datenträger $UsbDisk hat die Seriennummer '$("$($disk.SerialNumber)".Trim())', erwartet '$($UsbSerial.Trim())'."
  }
  return $disk
}

Assert-UsbTarget | Out-Null

$principal = New-Object Security.Principal.WindowsPrincipal([Security.Principal.WindowsIdentity]::GetCurrent())
if (-not $principal.IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)) {
  throw "Das Startmedium braucht Administratorrechte: DISM hängt das WinPE-Abbild ein."
}

if (Test-Path -LiteralPath $Work) { throw "Das Arbeitsverzeichnis gibt es schon: $Work" }
$media = Join-Path $Work 'media'
$mount = Join-Path $Work 'mount'
New-Item -ItemType Directory -Path $media | Out-Null
New-Item -ItemType Directory -Path $mount | Out-Null

# Windows PowerShell 5.1 passes quoted arguments with blanks on so that DISM
# refuses them (error 87); cmd.exe runs the written command line as it is.
# Percent signs are doubled so that cmd.exe expands nothing in a path.
$ansi = [Text.Encoding]::GetEncoding([Globalization.CultureInfo]::CurrentCulture.TextInfo.ANSICodePage)
function Invoke-Tool([string]$What, [string]$Program, [string]$Arguments) {
  Write-Output "== $What"
  $cmd = Join-Path $Work 'step.cmd'
  $line = "@`"$Program`" $Arguments".Replace('%', '%%')
  [IO.File]::WriteAllText($cmd, $line + "`r`n", $ansi)
  & cmd.exe /d /c "`"$cmd`""
  if ($LASTEXITCODE -ne 0) { throw "$What ist fehlgeschlagen (Rückgabewert $LASTEXITCODE)." }
}
function Invoke-Dism([string]$What, [string]$Arguments) {
  Invoke-Tool $What $dism "$Arguments /Quiet"
}
function Invoke-Step([string]$What, [scriptblock]$Block) {
  Write-Output "== $What"
  & $Block
  if ($LASTEXITCODE -ne 0) { throw "$What ist fehlgeschlagen (Rückgabewert $LASTEXITCODE)." }
}

$warnings = New-Object System.Collections.Generic.List[string]
$mounted = $false
try {
  # What the kit's copype does, without mounting the image twice.
  Copy-Item -Path (Join-Path $winpe 'Media\*') -Destination $media -Recurse
  New-Item -ItemType Directory -Path (Join-Path $media 'sources') -Force | Out-Null
  $wim = Join-Path $media 'sources\boot.wim'
  Copy-Item -LiteralPath (Join-Path $winpe 'en-us\winpe.wim') -Destination $wim

  Invoke-Dism 'WinPE einhängen' "/Mount-Image /ImageFile:`"$wim`" /Index:1 /MountDir:`"$mount`""
  $mounted = $true

  foreach ($package in @('WinPE-WMI', 'WinPE-NetFx', 'WinPE-Scripting')) {
    $cab = Join-Path $winpe "WinPE_OCs\$package.cab"
    if (-not (Test-Path -LiteralPath $cab)) { continue }
    try {
      Invoke-Dism "Paket $package" "/Image:`"$mount`" /Add-Package /PackagePath:`"$cab`""
      $lang = Join-Path $winpe "WinPE_OCs\en-us\${package}_en-us.cab"
      if (Test-Path -LiteralPath $lang) {
        Invoke-Dism "Sprache $package" "/Image:`"$mount`" /Add-Package /PackagePath:`"$lang`""
      }
    } catch {
      # The later components fail for the same reason.
      $warnings.Add("Paket $package fehlt auf dem Medium: $_")
      break
    }
  }

  # Without it WinPE runs on Pacific time, takes the computer's clock for
  # Pacific time and writes results hours off; it has no tzutil.
  $zone = (Get-TimeZone).Id
  try {
    Invoke-Dism "Zeitzone $zone" "/Image:`"$mount`" /Set-TimeZone:`"$zone`""
  } catch {
    $warnings.Add("Zeitzone nicht gesetzt, WinPE läuft auf pazifischer Zeit: $_")
  }

  # Without these drivers some computers have no network or no disk.
  if ($Drivers) {
    Invoke-Dism "Treiber aus $Drivers" "/Image:`"$mount`" /Add-Driver /Driver:`"$Drivers`" /Recurse /ForceUnsigned"
  }

  $q = Join-Path $mount 'quorvane'
  New-Item -ItemType Directory -Path $q | Out-Null
  Copy-Item -LiteralPath $Recovery -Destination (Join-Path $q 'quorvane-recovery.exe')
  if ($ImagePlugin) { Copy-Item -LiteralPath $ImagePlugin -Destination (Join-Path $q 'quorvane-plugin-image.exe') }
  # The recovery program adds the same drivers to the restored Windows.
  if ($Drivers) { Copy-Item -LiteralPath $Drivers -Destination (Join-Path $q 'treiber') -Recurse }
  if ($Server) { [IO.File]::WriteAllText((Join-Path $q 'server.txt'), $Server, [Text.Encoding]::ASCII) }

  # wpeinit must not start the network itself: with one processor and a
  # connected network it stopped there. The network starts afterwards in
  # the background and the recovery program waits for it.
  $unattend = @'
<?xml version="1.0" encoding="utf-8"?>
<unattend xmlns="urn:schemas-microsoft-com:unattend">
  <settings pass="windowsPE">
    <component name="Microsoft-Windows-Setup" processorArchitecture="amd64" publicKeyToken="31bf3856ad364e35" language="neutral" versionScope="nonSxS">
      <EnableNetwork>false</EnableNetwork>
    </component>
  </settings>
</unattend>
'@
  [IO.File]::WriteAllText((Join-Path $q 'wpeinit.xml'), $unattend, (New-Object Text.UTF8Encoding $false))

  $startnet = @(
    '@echo off',
    'echo %time% Geraete werden eingerichtet ...',
    'wpeinit -unattend:X:\quorvane\wpeinit.xml',
    'echo %time% Netz wird gestartet ...',
    'start "" /min wpeutil InitializeNetwork /NoWait',
    'echo %time% bereit',
    'title quorvane-backup Startmedium',
    'cd /d X:\quorvane',
    'echo.',
    'echo quorvane-backup Startmedium',
    'X:\quorvane\quorvane-recovery.exe'
  )
  [IO.File]::WriteAllLines((Join-Path $mount 'Windows\System32\startnet.cmd'), $startnet, [Text.Encoding]::ASCII)

  Invoke-Dism 'WinPE schließen' "/Unmount-Image /MountDir:`"$mount`" /Commit"
  $mounted = $false

  $disk = Assert-UsbTarget

  # FAT32 is made by diskpart only up to 32 GB; the medium needs less than
  # 1 GB. One partition, active for a BIOS start; UEFI starts from \EFI\Boot.
  $sizeMB = [Math]::Min([long][Math]::Floor($disk.Size / 1MB) - 2, 32000)
  $usb = Join-Path $Work 'usb.txt'
  $part = @(
    "select disk $UsbDisk",
    'clean',
    'convert mbr',
    "create partition primary size=$sizeMB",
    'format fs=fat32 quick label=QUORVANE',
    'active',
    'assign'
  )
  [IO.File]::WriteAllLines($usb, $part, [Text.Encoding]::ASCII)
  Invoke-Step 'Stick einrichten' { & diskpart.exe /s $usb }

  $letter = Get-Partition -DiskNumber $UsbDisk | Where-Object { $_.DriveLetter } |
    Select-Object -First 1 -ExpandProperty DriveLetter
  if (-not $letter) { throw "Der Stick hat nach dem Einrichten keinen Laufwerksbuchstaben." }

  Write-Output "== Dateien auf den Stick (${letter}:)"
  Copy-Item -Path (Join-Path $media '*') -Destination "${letter}:\" -Recurse

  Invoke-Step 'Startbereich für BIOS' { & $bootsect /nt60 "${letter}:" /mbr }

  $bytes = (Get-ChildItem -LiteralPath "${letter}:\" -Recurse -File -Force | Measure-Object -Property Length -Sum).Sum
  if (-not $bytes) { $bytes = 0 }
  Write-Output ("Fertig: Stick {0} ({1}:, {2:N0} MB)" -f $UsbDisk, $letter, [Math]::Floor($bytes / 1MB))
  foreach ($w in $warnings) { Write-Warning $w }
} finally {
  if ($mounted) {
    try {
      Invoke-Dism 'WinPE verwerfen' "/Unmount-Image /MountDir:`"$mount`" /Discard"
    } catch {
      Write-Output "$_"
    }
  }
  Remove-Item -LiteralPath $Work -Recurse -Force -ErrorAction SilentlyContinue
}
)PS1";
}  // namespace

// The view points into a constant that lives as long as the program, so callers may keep it. Its
// line ends are those of this source file, and ScriptFile relies on them being LF.
std::string_view Script() { return kScript; }

}  // namespace quorvane::stickmedia
