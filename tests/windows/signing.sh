#!/usr/bin/env bash
# Signing a Windows release (packaging/windows/release-files and sign, as scripts/build-windows
# runs them) with a throwaway certificate made here, over the program this build has made:
# - every file handed out verifies against that certificate's authority, SHA-256 and not
#   time-stamped: the program, the installer, and the uninstaller as the installer installs it
#   under Wine (and the program installed with it);
#   against another authority none verifies;
# - the certificate and key are accepted as a PKCS#12 file and as PEM files, with or without a
#   password;
# - a wrong password, a missing key file, a key that is not the certificate's, and a certificate
#   given without its key each stop it with a message that says so, never print the password,
#   and leave the output folder empty; so does a failure after the program has been signed.
# Environment: KORVEL_BUILD_DIR (the Windows build), KORVEL_SIGNING_DIR (a folder of this test's
# own), KORVEL_PRODUCT_NAME; WINEPREFIX (tests/windows/with-wine).
set -euo pipefail
packaging=$(cd "$(dirname "$0")/../../packaging/windows" && pwd)
build=${KORVEL_BUILD_DIR:?set KORVEL_BUILD_DIR to the Windows build}
work=${KORVEL_SIGNING_DIR:?set KORVEL_SIGNING_DIR to a folder for this test}
product=${KORVEL_PRODUCT_NAME:?}
: "${WINEPREFIX:?run under tests/windows/with-wine}"

fail() {
  echo "signing: FAILED: $*" >&2
  exit 1
}

files_in() { find "$1" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort; }

# DIR exists and is empty (WHAT went wrong before).
expect_empty() {
  [ -d "$1" ] || fail "$2: $1 is gone"
  [ -z "$(files_in "$1")" ] || fail "$2: $1 holds $(files_in "$1")"
}

rm -rf "$work"
mkdir -p "$work"
cd "$work"

# --- A throwaway authority and a code-signing certificate it issued, and a second authority --
cat >openssl.cnf <<'EOF'
[req]
distinguished_name = name
prompt = no
[name]
CN = unused
[authority]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[code_signing]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF
password='throwaway signing password'
printf '%s\n' "$password" >password
printf '%s\n' "$password" >password-copy # openssl reads -passin and -passout files apart
printf 'not the password\n' >wrong-password
authority() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 2 \
    -config openssl.cnf -extensions authority -subj "/CN=$2" 2>/dev/null
}
authority ca "Korvel throwaway test authority"
authority other-ca "Another throwaway authority"
openssl req -new -newkey rsa:2048 -passout file:password -keyout signer.key -out signer.csr \
  -config openssl.cnf -subj "/CN=Korvel throwaway test signer" 2>/dev/null
openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile openssl.cnf -extensions code_signing -out signer.pem 2>/dev/null
openssl pkey -in signer.key -passin file:password -out signer-plain.key
openssl pkcs12 -export -in signer.pem -inkey signer.key -passin file:password \
  -passout file:password-copy -out signer.p12
openssl req -new -newkey rsa:2048 -nodes -keyout stranger.key -out /dev/null \
  -config openssl.cnf -subj "/CN=stranger" 2>/dev/null

pem=(KORVEL_SIGN_CERT=signer.pem KORVEL_SIGN_KEY=signer.key KORVEL_SIGN_PASSWORD_FILE=password)
unset KORVEL_SIGN_PKCS12 KORVEL_SIGN_CERT KORVEL_SIGN_KEY KORVEL_SIGN_PASSWORD_FILE \
  KORVEL_SIGN_TIMESTAMP_URL KORVEL_SIGN_DESCRIPTION

# FILE is signed by the throwaway signer with SHA-256, not time-stamped, and chains to the
# throwaway authority, not to the other one.
expect_signed() {
  local file=$1 report
  report=$(osslsigncode verify -in "$file" -CAfile ca.pem 2>&1) \
    || fail "$(basename "$file") does not verify against the throwaway authority: $report"
  grep -q 'Message digest algorithm *: SHA256' <<<"$report" || fail "$(basename "$file") is not signed with SHA-256: $report"
  grep -q 'Subject: /CN=Korvel throwaway test signer' <<<"$report" || fail "$(basename "$file") has another signer: $report"
  grep -q 'Timestamp is not available' <<<"$report" || fail "$(basename "$file") is time-stamped, though no server was named"
  ! osslsigncode verify -in "$file" -CAfile other-ca.pem >/dev/null 2>&1 \
    || fail "$(basename "$file") verifies against an authority that did not issue its certificate"
  echo "signed and verified: $(basename "$file")"
}

program=$(cat "$build/program-path.txt")
installer_name=$(basename "$(cat "$build/installer-path.txt")")
! osslsigncode verify -in "$program" -CAfile ca.pem >/dev/null 2>&1 || fail "the program as built is signed already"

# --- Forms of the certificate and key, each signing a copy of the program --------------------
forms=(
  "PEM key with a password|${pem[*]}"
  "PEM key without a password|KORVEL_SIGN_CERT=signer.pem KORVEL_SIGN_KEY=signer-plain.key"
  "PKCS#12 file with a password|KORVEL_SIGN_PKCS12=signer.p12 KORVEL_SIGN_PASSWORD_FILE=password"
)
for form in "${forms[@]}"; do
  echo "--- ${form%%|*}"
  read -ra settings <<<"${form#*|}"
  env "${settings[@]}" "$packaging/sign" --check || fail "${form%%|*}: not accepted"
  rm -f signed.exe
  env "${settings[@]}" "$packaging/sign" "$program" signed.exe
  expect_signed signed.exe
done

# --- What stops signing: the message, no password printed, nothing in the output folder ------
failures=(
  "a wrong password|password is wrong|KORVEL_SIGN_CERT=signer.pem KORVEL_SIGN_KEY=signer.key KORVEL_SIGN_PASSWORD_FILE=wrong-password"
  "a PKCS#12 file with a wrong password|password is wrong|KORVEL_SIGN_PKCS12=signer.p12 KORVEL_SIGN_PASSWORD_FILE=wrong-password"
  "a missing key file|KORVEL_SIGN_KEY names a file that does not exist|KORVEL_SIGN_CERT=signer.pem KORVEL_SIGN_KEY=missing.key KORVEL_SIGN_PASSWORD_FILE=password"
  "an encrypted key without its password|it needs a password|KORVEL_SIGN_CERT=signer.pem KORVEL_SIGN_KEY=signer.key"
  "the key of another certificate|is not the key of the certificate|KORVEL_SIGN_CERT=signer.pem KORVEL_SIGN_KEY=stranger.key"
  "a certificate without its key|KORVEL_SIGN_KEY, its private key, is not|KORVEL_SIGN_CERT=signer.pem"
)
for case in "${failures[@]}"; do
  IFS='|' read -r what message settings_text <<<"$case"
  echo "--- $what"
  read -ra settings <<<"$settings_text"
  rm -rf out
  mkdir out
  echo "from an earlier run" >"out/$installer_name" # must not survive as the new installer
  status=0
  env "${settings[@]}" "$packaging/release-files" "$build" out >output.txt 2>&1 || status=$?
  cat output.txt
  [ "$status" != 0 ] || fail "$what: release-files succeeded"
  grep -qF -- "$message" output.txt || fail "$what: the output does not say \"$message\""
  ! grep -qF -- "$password" output.txt || fail "$what: the password was printed"
  expect_empty out "$what"
  [ -z "$(find . -maxdepth 1 -name '.release-files.*')" ] || fail "$what: a staging folder was left behind"
done

# A failure after the program has been signed: the installer cannot be made (its icon is
# missing). The signed program must not reach the output folder on its own.
echo "--- a failure after the program is signed"
mkdir -p broken-build
cp "$build/program-path.txt" "$build/installer-path.txt" broken-build/
sed 's|^ICON=.*|ICON=/nonexistent/icon.ico|' "$build/installer-settings.txt" >broken-build/installer-settings.txt
rm -rf out
status=0
env "${pem[@]}" "$packaging/release-files" broken-build out >output.txt 2>&1 || status=$?
cat output.txt
[ "$status" != 0 ] || fail "release-files succeeded without an installer"
grep -qF "signed $product.exe" output.txt || fail "the program was not signed before the failure"
expect_empty out "a failure after the program is signed"
[ -z "$(find . -maxdepth 1 -name '.release-files.*')" ] || fail "a staging folder was left behind"

# --- A signed release: the program and the installer, with the uninstaller signed in it ------
echo "--- a signed release"
env "${pem[@]}" "$packaging/release-files" "$build" out >output.txt 2>&1 || { cat output.txt; fail "release-files failed"; }
cat output.txt
! grep -qF -- "$password" output.txt || fail "the password was printed"
[ "$(files_in out)" = "$(printf '%s\n' "$installer_name" "$product.exe" | sort)" ] \
  || fail "out/ holds: $(files_in out)"
expect_signed "out/$product.exe"
expect_signed "out/$installer_name"

# Installed under Wine: the program and its uninstaller, signed.
install_dir="$WINEPREFIX/drive_c/Program Files/$product"
uninstall_key="HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$product"
rm -rf "$install_dir"
wine reg delete "$uninstall_key" /f >/dev/null 2>&1 || true
wine "out/$installer_name" /S || fail "the signed installer's silent install failed"
cmp -s "$install_dir/$product.exe" "out/$product.exe" || fail "the installed program is not the signed one"
expect_signed "$install_dir/$product.exe"
expect_signed "$install_dir/Uninstall.exe"
wine "$install_dir/Uninstall.exe" /S || fail "the signed uninstaller failed"
for _ in $(seq 60); do
  [ ! -e "$install_dir" ] && break
  sleep 0.5
done
[ ! -e "$install_dir" ] || fail "the signed uninstaller left $(find "$install_dir")"
echo "signing: ok"
