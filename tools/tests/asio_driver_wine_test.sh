#!/bin/bash
# The Windows driver as Windows hosts meet it, under Wine: regsvr32 writes the
# class key and the ASIO key, the test host creates the object through
# CoCreateInstance, the log opens with the diagnostics block, init fails
# cleanly where no control device exists, DllCanUnloadNow says yes after the
# last release, and regsvr32 /u removes both keys.
set -uo pipefail
bin=$1
run=$2  # the Wine runner, which prepares the prefix
fail() { echo "FAIL: $*"; exit 1; }
# A folder of its own with only the driver and the host: the driver starts the
# agent found beside it, and an agent left running would hold the prefix (and
# this test's output) open long after the test.
work="$bin/../asio-driver-wine-test"
rm -rf "$work" && mkdir -p "$work" || fail "work folder"
cp "$bin/KemvoASIO.dll" "$bin/kemvo-asio-host.exe" "$work/" || fail "copy"
cd "$work" || exit 1
clsid='{188135E1-D565-11D2-854F-00A0C99F5D19}'
export WINEPREFIX=${KEMVO_WINEPREFIX:-$(cd .. && pwd)/wineprefix}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
query() { wine reg query "$1" 2>/dev/null | tr -d '\r'; }

# Exactly the four entry points, and no MinGW runtime DLL among the imports.
dump=$(x86_64-w64-mingw32-objdump -p KemvoASIO.dll) || fail "objdump"
exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" | grep -o '^\s*\[ *[0-9]*\] .*' | grep -o '\] .*' | cut -c3- | sort | tr '\n' ' ')
[ "$exports" = "DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer " ] || fail "exports: $exports"
grep -i 'DLL Name: \(libstdc++\|libgcc\|libwinpthread\)' <<<"$dump" && fail "MinGW runtime DLL imported"

# The runner makes the prefix on first use.
"$run" kemvo-asio-host.exe --list >/dev/null || fail "prefix"
wine regsvr32 /s KemvoASIO.dll || fail "regsvr32"
query "HKLM\\SOFTWARE\\ASIO\\KemvoASIO Driver" | grep -q "CLSID.*REG_SZ.*$clsid" || fail "ASIO key"
query "HKCR\\CLSID\\$clsid\\InprocServer32" | grep -qi "kemvoasio.dll" || fail "InprocServer32"
query "HKCR\\CLSID\\$clsid\\InprocServer32" | grep -q "ThreadingModel.*Apartment" || fail "ThreadingModel"
"$run" kemvo-asio-host.exe --list | tr -d '\r' | grep -q "^KemvoASIO Driver: CLSID $clsid" || fail "list"

log="$WINEPREFIX/drive_c/users/Public/Documents/AsioKemvo.log"
before=$(stat -c %s "$log" 2>/dev/null || echo 0)
out=$("$run" kemvo-asio-host.exe --switches 1 --timeout-ms 100 | tr -d '\r')
echo "$out"
grep -q '^driver: Cindral Kemvo ASIO' <<<"$out" || fail "CoCreateInstance"
grep -q '^init: ASIOFalse' <<<"$out" || fail "init without a control device"
grep -q '^can unload: yes' <<<"$out" || fail "DllCanUnloadNow"
lines=$(tail -c +$((before + 1)) "$log" | tr -d '\r' | sed 's/^\[[^]]*\] //')
[ "$(sed -n 2p <<<"$lines")" = "AsioTavrel: Instance Created (Constructor)" ] || fail "banner"
[ "$(sed -n 3p <<<"$lines")" = "--- SYSTEM DIAGNOSTICS START ---" ] || fail "diagnostics first"
grep -q -- '^--- SYSTEM DIAGNOSTICS END ---$' <<<"$lines" || fail "diagnostics end"
grep -q '^ASIO: init() called.$' <<<"$lines" || fail "init line"
grep -q '^ASIO: init - \(FATAL. Could not bind to any network interface.\|Kernel Packet Config FAILED.\)$' <<<"$lines" ||
  fail "init failure line"

wine regsvr32 /s /u KemvoASIO.dll || fail "regsvr32 /u"
query "HKLM\\SOFTWARE\\ASIO\\KemvoASIO Driver" | grep -q CLSID && fail "ASIO key left"
query "HKCR\\CLSID\\$clsid" | grep -q REG_SZ && fail "class key left"
echo "PASS"
