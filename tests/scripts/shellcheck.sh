#!/bin/sh
# Debian's shellcheck, at warning level, over every shell script of the folders given: the
# files whose first line starts a shell, and those sourced by them (a "shellcheck shell="
# line), following what each sources where a "shellcheck source=" line names it.
# Usage: shellcheck.sh SOURCE FOLDER...
set -eu
command -v shellcheck >/dev/null || { echo "shellcheck is missing (bash scripts/setup.sh installs it)"; exit 1; }
cd "${1:?usage: shellcheck.sh SOURCE FOLDER...}"
shift
scripts=$(find "$@" -type f \( -name '*.sh' -o -perm -u+x \) | sort | while IFS= read -r file; do
  if head -n 1 "$file" | grep -qE '^#!(/usr)?/bin/(env )?(ba)?sh' || grep -q '^# shellcheck shell=' "$file"; then
    echo "$file"
  fi
done)
[ -n "$scripts" ] || { echo "no shell scripts in $*"; exit 1; }
# The names have no blanks: the loop above would have split them.
# shellcheck disable=SC2086
shellcheck -x -S warning $scripts
echo "shellcheck: $(echo "$scripts" | wc -l) scripts, no findings at warning level"
