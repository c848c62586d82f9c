#!/usr/bin/env bash
# The .deb names in Depends and Recommends only packages of the table (package-names), and each
# relationship has an alternative that Debian 12 and 13 and Ubuntu 22.04 and 24.04 all carry in
# a version it accepts, so that "apt install ./PACKAGE.deb" resolves on each of them.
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

# "NAME everywhere|not-everywhere OLDEST" for each row of the table.
rows=$(awk '!/^[[:space:]]*(#|$)/ {
    if (NF < 6) { print "bad row: " $0 > "/dev/stderr"; exit 1 }
    all = "everywhere"
    for (i = 2; i <= 5; i++) {
      if ($i !~ /^(yes|provides|no|unknown)$/) { print "bad value " $i " in: " $0 > "/dev/stderr"; exit 1 }
      if ($i != "yes" && $i != "provides") all = "not-everywhere"
    }
    print $1, all, $6 }' "$table")

row_of() {
  awk -v name="$1" '$1 == name { print; exit }' <<<"$rows"
}

# Whether OLDEST, the oldest version of the alternative's package among the four systems, meets
# the version the alternative asks for (">= V" or ">> V"); true when it asks for none or the
# table records no oldest version. Status 2 for other operators, which the table cannot check.
oldest_meets() {
  local alternative=$1 oldest=$2 operator version
  local constraint='[(]([<>=]+)[[:space:]]*([^[:space:])]+)[[:space:]]*[)]'
  [[ $alternative =~ $constraint ]] || return 0
  operator=${BASH_REMATCH[1]}
  version=${BASH_REMATCH[2]}
  [ "$oldest" != - ] || return 0
  case $operator in
    ">=") dpkg --compare-versions "$oldest" ge "$version" ;;
    ">>") dpkg --compare-versions "$oldest" gt "$version" ;;
    *) return 2 ;;
  esac
}

problems=()
checked=0
for field in Depends Recommends; do
  # A long field may be folded over several lines: one line, so that a relationship is whole.
  value=$(dpkg-deb --field "$deb" "$field" | tr '\n' ' ')
  [[ $value =~ [^[:space:]] ]] || continue
  IFS=, read -ra relationships <<<"$value"
  for relationship in "${relationships[@]}"; do
    IFS='|' read -ra alternatives <<<"$relationship"
    resolvable=no
    for alternative in "${alternatives[@]}"; do
      alternative=$(sed 's/^[[:space:]]*//; s/[[:space:]]*$//' <<<"$alternative")
      # "libpng16-16 (>= 1.6.2)", "libfoo:any": the name alone.
      name=${alternative%%[[:space:](:]*}
      checked=$((checked + 1))
      row=$(row_of "$name")
      read -r _ carried oldest <<<"$row"
      meets=0
      oldest_meets "$alternative" "$oldest" || meets=$?
      if [ -z "$row" ]; then
        problems+=("$field names $name, which is not in $table (look it up in Debian's and Ubuntu's archives and add a row)")
      elif [ "$meets" = 1 ]; then
        problems+=("$field: $alternative asks for more than $oldest, the oldest $name of the four systems")
      elif [ "$meets" = 2 ]; then
        problems+=("$field: $alternative bounds the version in a way the table cannot check")
      elif [ "$carried" = everywhere ]; then
        resolvable=yes
      fi
    done
    if [ "$resolvable" = no ]; then
      problems+=("$field: $(sed 's/^[[:space:]]*//; s/[[:space:]]*$//' <<<"$relationship") has no alternative that all four systems carry")
    fi
  done
done

if [ ${#problems[@]} -gt 0 ]; then
  printf '%s\n' "${problems[@]}" >&2
  exit 1
fi
[ "$checked" -gt 0 ] || { echo "the package names no dependencies at all" >&2; exit 1; }
echo "package-names: $checked names in Depends and Recommends, all in the table, each relationship resolvable everywhere"
