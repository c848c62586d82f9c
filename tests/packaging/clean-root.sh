#!/usr/bin/env bash
# The release .deb on a clean Debian system, as a user installs it: in a copy of a clean root
# (a tar file made by mmdebstrap), "apt-get install ./PACKAGE.deb" resolves every dependency
# itself; the installed program, started in the root on this display, shows the wordmark, the
# fixed line, "Looking for Korvel ... " and the disabled button exactly as the release check's
# pictures do; in Debian 13 (trixie) the emulator, run before /dev/pts is there, says why it
# cannot start, and then, with that root's own umockdev, the installed program updates an
# emulated Korvel byte for byte; "apt-get purge" leaves none of the package's files behind.
#
# Usage (as root, under scripts/with-xvfb): clean-root.sh SUITE ROOT.tar PACKAGE.deb
# Run by scripts/test-clean-roots, which sets what tests/e2e/e2e.sh needs (KORVEL_APP is the
# program's path inside the root) and KORVEL_CLEAN_ROOT_ARCHIVES, a folder that keeps the .debs
# apt downloads between runs.
set -euo pipefail
suite=${1:?usage: clean-root.sh SUITE ROOT.tar PACKAGE.deb}
tarball=${2:?usage: clean-root.sh SUITE ROOT.tar PACKAGE.deb}
deb=$(realpath "${3:?usage: clean-root.sh SUITE ROOT.tar PACKAGE.deb}")
archives=${KORVEL_CLEAN_ROOT_ARCHIVES:?set KORVEL_CLEAN_ROOT_ARCHIVES to a folder for the downloads of apt}
here=$(cd "$(dirname "$0")" && pwd)
package=$(dpkg-deb --field "$deb" Package)

# --- The root -----------------------------------------------------------------------------------

mounts_in_root() {
  awk -v root="$root" 'index($5, root "/") == 1 { print $5 }' /proc/self/mountinfo | sort -r
}

# Ends every process that runs in the root, unmounts what was mounted there, and removes the
# root, but only once nothing is mounted in it any more. A signal (a time limit's, say) must not
# cut this short, so it and what it runs ignore them.
remove_root() {
  local process mount
  trap '' INT TERM
  for process in /proc/[0-9]*; do
    if [ "$(readlink "$process/root" 2>/dev/null)" = "$root" ]; then
      kill -KILL "${process#/proc/}" 2>/dev/null || true
    fi
  done
  for mount in $(mounts_in_root); do
    umount "$mount" 2>/dev/null || umount --lazy "$mount" || true
  done
  if [ -n "$(mounts_in_root)" ]; then
    echo "clean-root.sh: still mounted, left in place: $(mounts_in_root)" >&2
    return
  fi
  rm -rf --one-file-system "$root"
}

# The path as the kernel reports it in mountinfo and /proc/PID/root (no link in it).
root=$(realpath "$(mktemp -d /var/tmp/korvel-clean-root.XXXXXX)")
trap remove_root EXIT
mkdir -m 1777 "$root/tmp"

# The window tests' helpers; their scratch folder is in the root, seen there at the same path.
# Sourcing them sets their own EXIT trap, so the root's cleanup is joined to it right after.
export TMPDIR=$root/tmp
# shellcheck source=../e2e/e2e.sh
source "$here/../e2e/e2e.sh"
trap 'trap "" INT TERM; window_test_cleanup; remove_root' EXIT

if ! tar -C "$root" -xf "$tarball"; then
  # A damaged cached root would fail every run: without it the next run makes a new one.
  rm -f "$tarball"
  fail "cannot unpack $tarball (removed; the next run makes the root again)"
fi
# Inside the root its own path leads to its top, so that a path under $root means the same file
# to the tests outside and to the programs inside (the emulator's flash and control files).
mkdir -p "$root$(dirname "$root")"
ln -s / "$root$root"

in_root() {
  chroot "$root" env DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 "$@"
}

# apt in the root, patient with a mirror that drops a connection now and then.
apt_in_root() {
  in_root apt-get -o Acquire::Retries=3 "$@"
}

mount -t proc proc "$root/proc"

# --- Installing -----------------------------------------------------------------------------------

step_started=$(now_ms)
step() {
  echo "$suite: $1 ($((($(now_ms) - step_started) / 1000)) s)"
  step_started=$(now_ms)
}

cp "$deb" "$root/tmp/"
package_file=/tmp/$(basename "$deb")
cp -l "$archives"/*.deb "$root/var/cache/apt/archives/" 2>/dev/null \
  || cp "$archives"/*.deb "$root/var/cache/apt/archives/" 2>/dev/null || true
apt_in_root update -qq >"$WINDOW_TEST_DIR/apt.log" 2>&1 || { cat "$WINDOW_TEST_DIR/apt.log" >&2; fail "apt-get update failed"; }
apt_in_root install -y -q "$package_file" >"$WINDOW_TEST_DIR/install.log" 2>&1 \
  || { tail -n 30 "$WINDOW_TEST_DIR/install.log" >&2; fail "apt-get install $package_file failed"; }
in_root dpkg-query -W -f="\${db:Status-Status}" "$package" | grep -qx installed \
  || fail "the package is not installed after apt-get install"
step "installed with $(grep -c '^Setting up' "$WINDOW_TEST_DIR/install.log") packages"

# --- The window ---------------------------------------------------------------------------------

# The rows above the status line (the wordmark and the fixed line) of the window, as raw RGB.
top_rows() {
  dd if="$1" bs="$row_bytes" count="${status_rows% *}" status=none | md5sum | cut -d' ' -f1
}

convert "$references/window-looking.png" -depth 8 "rgb:$WINDOW_TEST_DIR/looking.rgb"
wanted_top=$(top_rows "$WINDOW_TEST_DIR/looking.rgb")
shows_top() {
  capture_raw "$WINDOW_TEST_DIR/now.rgb"
  [ "$(top_rows "$WINDOW_TEST_DIR/now.rgb")" = "$wanted_top" ]
}

xdotool mousemove 1023 767
app_start app chroot "$root" "$app"
UPDATER_WINDOW=$(app_window "$APP_PID" "Korvel Firmware Updater")
expect_shown looking update-disabled
poll 10 shows_top || fail "the wordmark and the fixed line differ from the release check's picture"
window_close "$UPDATER_WINDOW"
app_wait_exit "$APP_PID" 10 "the installed program closed through the window manager"
step "the window shows the fixed line and \"Looking for Korvel ... \""

# --- An update, in Debian 13 --------------------------------------------------------------------

if [ "$suite" = trixie ]; then
  apt_in_root install -y -q umockdev libumockdev0 >"$WINDOW_TEST_DIR/umockdev.log" 2>&1 \
    || { tail -n 30 "$WINDOW_TEST_DIR/umockdev.log" >&2; fail "apt-get install umockdev failed"; }
  # The emulator and scripts/emulate (with what it reads beside it), at the same path inside.
  tools=$root/opt/korvel
  mkdir -p "$tools/scripts" "$tools/tools/emulator"
  cp "$KORVEL_EMULATOR" "$tools/korvel-emulator"
  cp "$here/../../scripts/emulate" "$tools/scripts/"
  cp "$here"/../../tools/emulator/*.supp "$tools/tools/emulator/"
  export KORVEL_EMULATOR=$tools/korvel-emulator
  # The test bed's folder goes into the root's /tmp by a path without the link above in it:
  # umockdev maps the paths it resolves back to /sys only when they start with the folder's name.
  printf '#!/bin/sh\nexec chroot "%s" env TMPDIR=/tmp "%s/scripts/emulate" "$@"\n' "$root" "$tools" >"$tools/emulate-in-root"
  chmod +x "$tools/emulate-in-root"
  emulate=$tools/emulate-in-root
  step "installed the root's own umockdev"

  # Without /dev/pts no pseudo-terminal can be had: one line that says so, and no abort.
  status=0
  "$emulate" -- true >"$WINDOW_TEST_DIR/no-pts.out" 2>"$WINDOW_TEST_DIR/no-pts.err" || status=$?
  said=$(cat "$WINDOW_TEST_DIR/no-pts.err")
  if [ "$status" = 0 ] || [ "$status" -ge 128 ]; then
    fail "without /dev/pts the emulator ended with status $status: $said"
  fi
  if [ "$(wc -l <"$WINDOW_TEST_DIR/no-pts.err")" != 1 ] || [[ $said != "korvel-emulator: "*pseudo-terminal* ]]; then
    fail "without /dev/pts the emulator said: $said"
  fi
  echo "$suite: without /dev/pts the emulator ends with status $status: $said"

  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
  make_old_firmware "$WINDOW_TEST_DIR/old.flash"
  updater_start update --flash-in "$WINDOW_TEST_DIR/old.flash"
  expect_shown detected update-enabled
  click_update
  box=$(box_titled "Update Complete" 120)
  expect_box_look "$box" complete
  dismiss_box "$box" >/dev/null
  expect_clean_exit
  make_flash "$WINDOW_TEST_DIR/expected.flash" "$image_pages" "$image_size" "$WINDOW_TEST_DIR/old.flash"
  expect_same_file "$(flash_of update)" "$WINDOW_TEST_DIR/expected.flash" "the Korvel's flash"
  log_whole_update >"$WINDOW_TEST_DIR/expected.log"
  expect_log update "$WINDOW_TEST_DIR/expected.log"
  umount "$root/dev/pts"
  step "the installed program updated an emulated Korvel; its flash holds the image byte for byte"
fi

# --- Removing -------------------------------------------------------------------------------------

apt_in_root purge -y -q "$package" >"$WINDOW_TEST_DIR/purge.log" 2>&1 \
  || { tail -n 30 "$WINDOW_TEST_DIR/purge.log" >&2; fail "apt-get purge failed"; }
# Every file and link the package brought (the program, its desktop entry, icons, metadata, udev
# rule, manual page and documents), and the folders named after it; folders it shares stay.
left=$(dpkg-deb --contents "$deb" | awk '{ print $6 }' | sed 's|^\./|/|' | while read -r path; do
  if [[ $path == */ ]] && [[ $path != */"$package"/ ]]; then
    continue
  fi
  if [ -e "$root${path%/}" ] || [ -L "$root${path%/}" ]; then
    echo "${path%/}"
  fi
done)
[ -z "$left" ] || fail "after apt-get purge these are still there: $left"
! in_root dpkg-query -W "$package" >/dev/null 2>&1 || fail "dpkg still knows the package"
! compgen -G "$root/var/lib/dpkg/info/$package.*" >/dev/null || fail "dpkg's files of the package are still there"
step "apt-get purge left nothing of the package"

cp -n "$root"/var/cache/apt/archives/*.deb "$archives/" 2>/dev/null || true
