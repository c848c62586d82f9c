#!/usr/bin/env bash
# The installer under Wine: a silent install puts the program into Program Files with the
# licence and copyright notices of everything linked into it, a shortcut into the Start menu and
# an entry into Add/Remove Programs; the program starts from the shortcut and ends with exit
# status 0 when its window is closed; a silent uninstall removes all of it.
source "$(dirname "$0")/wine-window.sh"
installer=${KORVEL_INSTALLER:?set KORVEL_INSTALLER to the installer}
program=${KORVEL_APP:?set KORVEL_APP to the Windows program}
product=${KORVEL_PRODUCT_NAME:?}
version=${KORVEL_VERSION:?}
company=${KORVEL_COMPANY_NAME:?}
display_name=${KORVEL_DISPLAY_NAME:?set KORVEL_DISPLAY_NAME to the name Add/Remove Programs shows}
# Lines "PATH<tab>SOURCE": each notice below the installed licences folder, and the file of the
# sources it comes from (packaging/windows/Notices.cmake, from the build's list of what it links).
notices_manifest=${KORVEL_NOTICES_MANIFEST:?set KORVEL_NOTICES_MANIFEST to the list of notices the build made}
: "${WINEPREFIX:?run under tests/windows/with-wine}"

[ -f "$installer" ] || fail "no installer $installer (scripts/build-windows --test-package makes one)"

install_dir_windows="C:\\Program Files\\$product"
install_dir="$WINEPREFIX/drive_c/Program Files/$product"
shortcut="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/$product.lnk"
uninstall_key="HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$product"

# The value of NAME in the uninstall entry ("" when there is none), from reg.exe's listing:
# "    NAME    REG_SZ    VALUE".
registry_value() {
  wine reg query "$uninstall_key" /v "$1" 2>/dev/null | tr -d '\r' \
    | awk -v name="$1" '$1 == name { sub(/^ *[^ ]+ +[^ ]+ +/, ""); print; exit }'
}

# --- Install ----------------------------------------------------------------------------------
# The test prefix is shared: start from a clean state even if a run before this one stopped
# half-way.
rm -rf "$install_dir" "$shortcut"
wine reg delete "$uninstall_key" /f >/dev/null 2>&1 || true

status=0
wine "$installer" /S || status=$?
[ "$status" = 0 ] || fail "the silent install ended with status $status"

cmp -s "$install_dir/$product.exe" "$program" || fail "the installed program is not the one built"
[ -f "$install_dir/Uninstall.exe" ] || fail "no uninstaller in $install_dir"
[ -f "$shortcut" ] || fail "no Start-menu shortcut $shortcut"

# Values that Add/Remove Programs shows, as reg.exe lists them.
expected=(
  "DisplayName|$display_name"
  "DisplayVersion|$version"
  "Publisher|$company"
  "DisplayIcon|$install_dir_windows\\$product.exe,0"
  "InstallLocation|$install_dir_windows"
  "UninstallString|\"$install_dir_windows\\Uninstall.exe\""
  "NoModify|0x1"
  "NoRepair|0x1"
)
for entry in "${expected[@]}"; do
  name=${entry%%|*}
  value=$(registry_value "$name")
  [ "$value" = "${entry#*|}" ] || fail "uninstall entry $name is \"$value\", expected \"${entry#*|}\""
done
# EstimatedSize counts KiB; the program is nearly all of it.
size=$(($(registry_value EstimatedSize)))
program_kib=$(($(stat -c %s "$program") / 1024))
if [ "$size" -lt "$program_kib" ] || [ "$size" -gt $((program_kib + 1024)) ]; then
  fail "EstimatedSize $size KiB for a program of $program_kib KiB"
fi

# The notices: each one the build's list names, as its source has it (with Windows line ends),
# an index that names every part, and nothing else.
notices="$install_dir/licences"
[ -f "$notices/README.txt" ] || fail "no index of the notices: $notices/README.txt"
count=0
while IFS=$'\t' read -r notice source; do
  [ -f "$notices/$notice" ] || fail "notice not installed: licences/$notice"
  cmp -s <(tr -d '\r' <"$notices/$notice") <(tr -d '\r' <"$source") \
    || fail "licences/$notice is not the text of $source"
  grep -qF -- "- ${notice%%/*}: " "$notices/README.txt" || fail "the index of the notices does not name ${notice%%/*}"
  count=$((count + 1))
done <"$notices_manifest"
[ "$count" -gt 0 ] || fail "the build lists no notices ($notices_manifest)"
installed=$(find "$notices" -type f | wc -l)
[ "$installed" = $((count + 1)) ] || fail "$installed files in licences/, expected the $count notices and the index"
grep -q 'source code' "$notices/README.txt" || fail "the index of the notices does not say where the source is"

# The shortcut's target, as its link information holds it (an ANSI path).
grep -aqF -- "$install_dir_windows\\$product.exe" "$shortcut" \
  || fail "the Start-menu shortcut does not point at $install_dir_windows\\$product.exe"

# --- The installed program ----------------------------------------------------------------------
require_reference_pictures
xdotool mousemove 1023 767
app_start installed wine "$install_dir_windows\\$product.exe"
wid=$(wine_window "$APP_PID")
expect_looking_for_korvel "$wid"
window_close "$wid"
app_wait_exit "$APP_PID" 15 "the installed program closed through the window manager"

# --- Uninstall --------------------------------------------------------------------------------
# The uninstaller copies itself to the temporary folder, starts the copy and returns at once.
status=0
wine "$install_dir_windows\\Uninstall.exe" /S || status=$?
[ "$status" = 0 ] || fail "the silent uninstall ended with status $status"
for _ in $(seq 60); do
  [ ! -e "$install_dir" ] && [ ! -e "$shortcut" ] && break
  sleep 0.5
done
[ ! -e "$install_dir" ] || fail "left behind: $(find "$install_dir")"
[ ! -e "$shortcut" ] || fail "the Start-menu shortcut is still there"
! wine reg query "$uninstall_key" >/dev/null 2>&1 || fail "the uninstall entry is still there"
echo "installer: ok"
