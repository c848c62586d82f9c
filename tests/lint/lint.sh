#!/usr/bin/env bash
# The project's own lint checks, run as tests. Usage: lint.sh shellcheck|clang-format
# - with shellcheck: every shell script below scripts/, tests/, packaging/, tools/ and .ci/
#   (files with a shell's #! line, *.sh files and files marked "shellcheck shell=");
# - with clang-format: every C++ source and header below source/, tests/ and tools/, against
#   the repository's .clang-format.
# Any finding fails the test. Run from anywhere; the files are found from this script's place.
set -euo pipefail
cd "$(dirname "$0")/../.."

require() {
  command -v "$1" >/dev/null || { echo "lint: $1 is not installed (run scripts/setup)" >&2; exit 1; }
}

shell_scripts() {
  local file
  find scripts tests packaging tools .ci -type f -print0 | sort -z | while IFS= read -r -d '' file; do
    if [[ $file == *.sh ]] || head -n1 "$file" | grep -qE '^#!(/usr)?/bin/(env )?(ba)?sh\b' \
      || grep -qm1 '^# shellcheck shell=' "$file"; then
      echo "$file"
    fi
  done
}

cxx_sources() {
  find source tests tools -type f \( -name '*.cpp' -o -name '*.h' \) | sort
}

case ${1:-} in
  shellcheck)
    require shellcheck
    mapfile -t files < <(shell_scripts)
    # .shellcheckrc at the top of the tree lets it follow the files the scripts source.
    shellcheck --external-sources "${files[@]}"
    echo "shellcheck: ${#files[@]} scripts, no findings"
    ;;
  clang-format)
    require clang-format-14
    mapfile -t files < <(cxx_sources)
    clang-format-14 --dry-run -Werror "${files[@]}"
    echo "clang-format: ${#files[@]} files, no findings"
    ;;
  *)
    echo "usage: $0 shellcheck|clang-format" >&2
    exit 2
    ;;
esac
