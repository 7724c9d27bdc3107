#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every tracked source file states its licence on its first line (the second after a shebang),
# so a file copied out of the project still says under which terms. Names every file without it.
#   scripts/check-spdx.sh
set -euo pipefail
cd "$(dirname "$0")/.."

want='SPDX-License-Identifier: Apache-2.0'
missing=0
while IFS= read -r -d '' file; do
  case $file in
    fuzz/corpus/*) continue ;;
    *.cpp | *.h | *.c | *.sh | *.py | *.cmake | CMakeLists.txt | */CMakeLists.txt) ;;
    *) head -c 2 -- "$file" | grep -q '^#!' || continue ;;
  esac
  lines=1
  head -c 2 -- "$file" | grep -q '^#!' && lines=2
  if ! head -n "$lines" -- "$file" | tail -n 1 | grep -qF "$want"; then
    echo "$file: no '$want' on line $lines" >&2
    missing=1
  fi
done < <(git ls-files -z -- src tests fuzz bench scripts cmake .ci CMakeLists.txt)
[ "$missing" = 0 ] && echo "licence lines: every source file carries one"
exit "$missing"
