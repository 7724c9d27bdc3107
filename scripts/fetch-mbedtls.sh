#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fetches Mbed TLS's Debian source package (the 3.6 LTS series) with the package client and
# unpacks it into a cache outside the repository; prints the path of the unpacked sources.
# A second run reuses the cache. The host's own package configuration is left untouched: the
# source list, its index and the download all live under the cache, and the archive is the one
# the host's apt already uses (scripts/debian-mirror.sh). The package's .dsc stays beside the
# unpacked tree (src/mbedtls_VERSION.dsc): it names the Debian version and the hashes of the
# upstream archive the tree came from, which the release's bill of materials records.
#   USAGE_AGENT_CACHE          cache directory (default /var/cache/usage-agent)
#   USAGE_AGENT_DEBIAN_MIRROR  the Debian archive to fetch from, instead of apt's own
set -euo pipefail

# The version we build and test. Should it leave the archive, the newest 3.6 release at or above
# the oldest acceptable one is taken instead, and the script says which.
EXPECTED=3.6.7-3
OLDEST=3.6.7
SUITES="sid trixie"

cache=${USAGE_AGENT_CACHE:-/var/cache/usage-agent}
root=$cache/mbedtls
here=$(dirname "$0")

# The newest unpacked 3.6 sources at or above the oldest acceptable release already in the
# cache, if any.
existing() {
  local dir version
  for dir in $(ls -d "$root"/src/mbedtls-3.6.*/ 2>/dev/null | sort -rV); do
    version=$(basename "$dir"); version=${version#mbedtls-}
    dpkg --compare-versions "$version" ge "$OLDEST" || continue
    [ -f "$dir/include/mbedtls/build_info.h" ] && [ -f "$dir/library/ssl_tls13_client.c" ] \
      && { echo "${dir%/}"; return 0; }
  done
  return 1
}

# The Debian version of an unpacked tree, from its changelog's first line.
debian_version() { sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' "$1/debian/changelog"; }

dsc_of() { local v; v=$(debian_version "$1"); echo "$(dirname "$1")/mbedtls_${v#*:}.dsc"; }

if tree=$(existing); then
  # A tree unpacked before the .dsc was kept: fetch the .dsc of its exact version once.
  [ -f "$(dsc_of "$tree")" ] || need_dsc=$tree
  [ -n "${need_dsc:-}" ] || { echo "$tree"; exit 0; }
fi

if ! command -v dpkg-source >/dev/null; then
  echo "fetch-mbedtls: dpkg-source is missing (install dpkg-dev)" >&2
  exit 1
fi

mirror=$("$here/debian-mirror.sh")
mkdir -p "$root/apt/lists/partial" "$root/apt/cache/archives/partial" "$root/src"
: >"$root/apt/sources.list"
for suite in $SUITES; do
  printf 'deb-src %s %s main\n' "$mirror" "$suite" >>"$root/apt/sources.list"
done
apt_options=(
  -o Dir::Etc::SourceList="$root/apt/sources.list"
  -o Dir::Etc::SourceParts=-
  -o Dir::State::Lists="$root/apt/lists"
  -o Dir::Cache="$root/apt/cache"
  -o APT::Get::List-Cleanup=0
  -o APT::Sandbox::User=root
)
apt-get "${apt_options[@]}" update -qq >&2

if [ -n "${need_dsc:-}" ]; then
  version=$(debian_version "$need_dsc")
  work=$(mktemp -d "$root/src/fetch.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  if ! (cd "$work" && apt-get "${apt_options[@]}" source -qq --download-only "mbedtls=$version" >&2); then
    echo "fetch-mbedtls: mbedtls $version, unpacked in $need_dsc, is no longer in the archive;" \
      "remove that tree to fetch a newer one" >&2
    exit 1
  fi
  mv "$work/$(basename "$(dsc_of "$need_dsc")")" "$root/src/"
  echo "$need_dsc"
  exit 0
fi

# Every 3.6 version the archive offers at or above the oldest acceptable one, newest first.
offered=$(apt-cache "${apt_options[@]}" showsrc mbedtls 2>/dev/null | awk '$1 == "Version:" { print $2 }' |
  while read -r v; do
    case $v in 3.6.*) if dpkg --compare-versions "$v" ge "$OLDEST"; then echo "$v"; fi ;; esac
  done | sort -urV)
if grep -qxF "$EXPECTED" <<<"$offered"; then
  version=$EXPECTED
else
  version=$(head -1 <<<"$offered")
  if [ -z "$version" ]; then
    echo "fetch-mbedtls: no Mbed TLS 3.6 at or above $OLDEST in $SUITES (expected $EXPECTED)" >&2
    exit 1
  fi
  echo "fetch-mbedtls: $EXPECTED has left the archive; taking $version, the newest 3.6 there" >&2
fi

work=$(mktemp -d "$root/src/fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get "${apt_options[@]}" source -qq "mbedtls=$version" >&2)
unpacked=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'mbedtls-3.6.*' | head -1)
if [ -z "$unpacked" ]; then
  echo "fetch-mbedtls: the source package mbedtls $version did not unpack to a 3.6 tree" >&2
  exit 1
fi
dsc=$(dsc_of "$unpacked")
rm -rf "$root/src/$(basename "$unpacked")"
mv "$unpacked" "$root/src/"
mv "$dsc" "$root/src/"
existing
