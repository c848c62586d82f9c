#!/usr/bin/env bash
# The .deb names in Depends and Recommends only packages of the table (package-names), and each
# relationship has an alternative that Debian 12 and 13 and Ubuntu 22.04 and 24.04 all carry, so
# that "apt install ./PACKAGE.deb" resolves on each of them.
# Usage: package-names.sh PACKAGE.deb|FOLDER TABLE    (a folder that holds one .deb)
set -euo pipefail
usage="usage: package-names.sh PACKAGE.deb|FOLDER TABLE"
deb=${1:?$usage}
table=${2:?$usage}
if [ -d "$deb" ]; then
  debs=("$deb"/*.deb)
  if [ ${#debs[@]} != 1 ] || [ ! -f "${debs[0]}" ]; then
    echo "expected one .deb in $deb" >&2
    exit 1
  fi
  deb=${debs[0]}
fi

# "NAME everywhere|not-everywhere" for each row of the table.
rows=$(awk '!/^[[:space:]]*(#|$)/ {
    if (NF < 5) { print "bad row: " $0 > "/dev/stderr"; exit 1 }
    all = "everywhere"
    for (i = 2; i <= 5; i++) {
      if ($i !~ /^(yes|provides|no|unknown)$/) { print "bad value " $i " in: " $0 > "/dev/stderr"; exit 1 }
      if ($i != "yes" && $i != "provides") all = "not-everywhere"
    }
    print $1, all }' "$table")

carried_everywhere() {
  grep -qx "$1 everywhere" <<<"$rows"
}

listed() {
  grep -q "^$1 " <<<"$rows"
}

problems=()
checked=0
for field in Depends Recommends; do
  value=$(dpkg-deb --field "$deb" "$field")
  [ -n "$value" ] || continue
  IFS=, read -ra relationships <<<"$value"
  for relationship in "${relationships[@]}"; do
    IFS='|' read -ra alternatives <<<"$relationship"
    resolvable=no
    for alternative in "${alternatives[@]}"; do
      # "libpng16-16 (>= 1.6.2)", "libfoo:any": the name alone.
      name=$(sed 's/^[[:space:]]*//; s/[[:space:](:].*//' <<<"$alternative")
      checked=$((checked + 1))
      if ! listed "$name"; then
        problems+=("$field names $name, which is not in $table (look it up in Debian's and Ubuntu's archives and add a row)")
      elif carried_everywhere "$name"; then
        resolvable=yes
      fi
    done
    if [ "$resolvable" = no ]; then
      problems+=("$field:$relationship has no alternative that all four systems carry")
    fi
  done
done

if [ ${#problems[@]} -gt 0 ]; then
  printf '%s\n' "${problems[@]}" >&2
  exit 1
fi
[ "$checked" -gt 0 ] || { echo "the package names no dependencies at all" >&2; exit 1; }
echo "package-names: $checked names in Depends and Recommends, all in the table, each relationship resolvable everywhere"
