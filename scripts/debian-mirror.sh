#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Prints the Debian archive address this machine's apt already uses, so that no script of the
# project has to name an archive host of its own.
#   scripts/debian-mirror.sh              the main archive (e.g. what serves "bookworm main")
#   scripts/debian-mirror.sh --security   the security archive
# USAGE_AGENT_DEBIAN_MIRROR overrides the main archive, for builders behind a local mirror; the
# security archive is then looked for beside it (MIRROR-security).
# Reads /etc/apt/sources.list.d/*.sources (deb822) and /etc/apt/sources.list, skipping disabled
# entries; fails, saying so, when neither names a Debian archive.
set -euo pipefail

want=main
[ "${1:-}" = --security ] && want=security
etc=${USAGE_AGENT_APT_ETC:-/etc/apt}

# One "URI SUITES..." line per enabled binary or source entry, in apt's reading order.
entries() {
  local file
  for file in "$etc"/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk '
      function flush() { if (uri != "" && enabled) print uri, suites; uri = ""; suites = ""; enabled = 1 }
      BEGIN { enabled = 1 }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      tolower($1) == "uris:" { uri = $2 }
      tolower($1) == "suites:" { $1 = ""; suites = $0 }
      tolower($1) == "enabled:" && tolower($2) == "no" { enabled = 0 }
      END { flush() }' "$file"
  done
  for file in "$etc"/sources.list "$etc"/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    # deb [options] URI SUITE COMPONENTS...
    sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$file" | awk '$1 == "deb" || $1 == "deb-src" { print $2, $3 }'
  done
}

strip_slash() { local u=$1; echo "${u%/}"; }

if [ -n "${USAGE_AGENT_DEBIAN_MIRROR:-}" ]; then
  mirror=$(strip_slash "$USAGE_AGENT_DEBIAN_MIRROR")
  if [ "$want" = main ]; then echo "$mirror"; else echo "$mirror-security"; fi
  exit 0
fi

found=
while read -r uri suites; do
  case " $suites " in
    *-security*) kind=security ;;
    *) kind=main ;;
  esac
  # Only Debian's own archives: their paths end in /debian or /debian-security.
  case $(strip_slash "$uri") in
    */debian) [ "$kind" = main ] || continue ;;
    */debian-security) kind=security ;;
    *) continue ;;
  esac
  if [ "$kind" = "$want" ]; then found=$(strip_slash "$uri"); break; fi
  [ -z "${main_fallback:-}" ] && [ "$kind" = main ] && main_fallback=$(strip_slash "$uri")
done < <(entries)

if [ -z "$found" ] && [ "$want" = security ] && [ -n "${main_fallback:-}" ]; then
  found=$main_fallback-security
fi
if [ -z "$found" ]; then
  echo "debian-mirror: no Debian archive in $etc's sources; set USAGE_AGENT_DEBIAN_MIRROR" >&2
  exit 1
fi
echo "$found"
