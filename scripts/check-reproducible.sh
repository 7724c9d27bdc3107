#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Proves that releases are reproducible: the files released from the tested shipped builds
# (build-shipped-*) and from fresh release builds (build-release-*) must be byte-identical, every
# one of them: the archives, the bills of materials beside them and SHA256SUMS. When they differ,
# names the files, and inside the archives the members, that differ.
set -euo pipefail
cd "$(dirname "$0")/.."
rm -rf build-release-x86_64 build-release-mips64el build-release-mips64
scripts/release.sh --dist out/dist-tested --dir build-shipped >/dev/null
scripts/release.sh --dist dist >/dev/null

# Lists the members of the archives named A/NAME and B/NAME whose bytes differ.
differing_members() {
  local a=$1 b=$2 name=$3 work
  work=$(mktemp -d)
  mkdir "$work/a" "$work/b"
  tar -xzf "$a/$name" -C "$work/a" && tar -xzf "$b/$name" -C "$work/b"
  diff -rq "$work/a" "$work/b" | sed "s|$work/[ab]/||g; s|^|  $name: |" >&2 || true
  rm -rf "$work"
}

if ! diff -rq out/dist-tested dist >/dev/null; then
  echo "the release differs between two builds of the same commit:" >&2
  diff -rq out/dist-tested dist >&2 || true
  for archive in dist/*.tar.gz; do
    name=$(basename "$archive")
    [ -f "out/dist-tested/$name" ] && ! cmp -s "out/dist-tested/$name" "$archive" \
      && differing_members out/dist-tested dist "$name"
  done
  exit 1
fi
echo "reproducible release in dist/:"
cat dist/SHA256SUMS
