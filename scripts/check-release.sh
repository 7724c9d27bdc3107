#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks a release made by scripts/release.sh as a vendor receives it, and names every fault:
#  - SHA256SUMS covers every file in it, and they match;
#  - each archive holds exactly the executable, its bill of materials and the two licences, with
#    fixed modes and owner; the agent's licence carries the full Apache-2.0 text, the TLS library's
#    is the LICENSE of the very sources its build recorded;
#  - each bill of materials is valid CycloneDX 1.6 (the schemas of the npm package
#    @cyclonedx/cyclonedx-library, fetched once into the cache) and names what the archive holds;
#  - a signature made with scripts/sign-release.sh verifies with an allowed-signers line, and a
#    changed SHA256SUMS or another key's signature is refused;
#  - the release made again with only the commands of a fresh Debian system and of the packages
#    scripts/release.sh installs gives the same files: the release installs everything it runs.
#   scripts/check-release.sh [DIST [BUILD-PREFIX]]     (dist and build-release by default)
set -euo pipefail
cd "$(dirname "$0")/.."
dist=${1:-dist} prefix=${2:-build-release}
CACHE=${USAGE_AGENT_CACHE:-/var/cache/usage-agent}
SCHEMA_PACKAGE=@cyclonedx/cyclonedx-library
SCHEMA_VERSION=10.3.0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "check-release: $*" >&2; failed=1; }

# The CycloneDX schemas, from the npm package pinned above, installed once outside git.
schema_dir() {
  local npm_dir=$CACHE/npm package_dir
  package_dir=$npm_dir/node_modules/$SCHEMA_PACKAGE
  if ! grep -q "\"version\": \"$SCHEMA_VERSION\"" "$package_dir/package.json" 2>/dev/null; then
    mkdir -p "$npm_dir"
    # Only the package's own files: its peer dependencies serve its JavaScript, not the schemas.
    npm install --prefix "$npm_dir" --no-audit --no-fund --ignore-scripts --legacy-peer-deps \
      --loglevel=error "$SCHEMA_PACKAGE@$SCHEMA_VERSION" >/dev/null
  fi
  echo "$package_dir/res/schema"
}

check_checksums() {
  local listed present
  if ! (cd "$dist" && sha256sum --quiet --strict -c SHA256SUMS); then
    fail "$dist/SHA256SUMS does not match the files"
  fi
  listed=$(awk '{print $2}' "$dist/SHA256SUMS" | sort)
  present=$(find "$dist" -mindepth 1 -maxdepth 1 ! -name SHA256SUMS ! -name SHA256SUMS.sig \
    -printf '%f\n' | sort)
  [ "$listed" = "$present" ] || fail "$dist/SHA256SUMS lists: $listed; $dist holds: $present"
}

# Mode, owner and name of every member, in the archive's order.
EXPECTED_MEMBERS="-rwxr-xr-x 0/0 usage-agent
-rw-r--r-- 0/0 usage-agent.cdx.json
drwxr-xr-x 0/0 licenses/
-rw-r--r-- 0/0 licenses/mbedtls.txt
-rw-r--r-- 0/0 licenses/usage-agent.txt"

check_licences() {
  local unpacked=$1 target=$2 tree
  local agent=$unpacked/licenses/usage-agent.txt
  if ! cmp -s -n "$(stat -c %s LICENSE)" LICENSE "$agent" \
      || ! grep -q 'Version 2.0, January 2004' "$agent" \
      || ! grep -q 'END OF TERMS AND CONDITIONS' "$agent"; then
    fail "$target: licenses/usage-agent.txt is not LICENSE followed by the full Apache-2.0 text"
  fi
  tree=$(sed -n 2p "$prefix-$target/mbedtls.txt")
  cmp -s "$tree/LICENSE" "$unpacked/licenses/mbedtls.txt" \
    || fail "$target: licenses/mbedtls.txt is not the LICENSE of $tree, the sources built"
}

check_archive() {
  local archive=$1 schemas=$2 name target unpacked members
  name=$(basename "$archive" .tar.gz)
  target=${name##*-linux-}
  unpacked=$work/$target
  members=$(tar --numeric-owner -tvzf "$archive" | awk '{print $1, $2, $6}')
  [ "$members" = "$EXPECTED_MEMBERS" ] || fail "$archive holds:"$'\n'"$members"
  mkdir -p "$unpacked"
  tar -xzf "$archive" -C "$unpacked"
  check_licences "$unpacked" "$target"
  cmp -s "$unpacked/usage-agent.cdx.json" "$dist/$name.cdx.json" \
    || fail "$archive: its bill of materials is not $dist/$name.cdx.json"
  /usr/bin/python3 scripts/check-sbom.py "$schemas" "$unpacked" || fail "$archive: bill of materials"
}

# Signs a copy of SHA256SUMS with a key made here, then verifies as the README tells users to.
check_signature() {
  local copy=$work/signed principal=release@usage-agent.test
  mkdir -p "$copy"
  cp "$dist/SHA256SUMS" "$copy/"
  ssh-keygen -q -t ed25519 -N '' -C "$principal" -f "$work/key"
  ssh-keygen -q -t ed25519 -N '' -C other -f "$work/other-key"
  echo "$principal $(cut -d' ' -f1,2 "$work/key.pub")" >"$work/allowed_signers"
  scripts/sign-release.sh "$work/key" "$copy" >/dev/null
  verify() {
    ssh-keygen -Y verify -f "$work/allowed_signers" -I "$principal" -n file \
      -s "$copy/SHA256SUMS.sig" <"$copy/SHA256SUMS" >/dev/null 2>&1
  }
  verify || fail "the signature of SHA256SUMS does not verify"
  cp "$copy/SHA256SUMS" "$work/sums"
  sed -i '1{s/^0/1/;t;s/^./0/}' "$copy/SHA256SUMS"
  if cmp -s "$copy/SHA256SUMS" "$work/sums"; then fail "the tampering test changed nothing"; fi
  if verify; then fail "a changed SHA256SUMS passes its signature"; fi
  cp "$work/sums" "$copy/SHA256SUMS"
  scripts/sign-release.sh "$work/other-key" "$copy" >/dev/null
  if verify; then fail "a signature by a key that is not allowed passes"; fi
}

# The release once more, with the commands of a fresh machine and of what it installs only.
check_fresh_machine() {
  # shellcheck disable=SC2046
  scripts/fresh-path.py "$work/bin" $(scripts/release.sh --packages)
  if ! env PATH="$work/bin" scripts/release.sh --dist "$work/fresh" --dir "$prefix" \
      >"$work/fresh.log" 2>&1; then
    cat "$work/fresh.log" >&2
    fail "the release needs a command that it does not install (above)"
  elif ! diff -rq "$dist" "$work/fresh" >&2; then
    fail "the release made with a fresh machine's commands differs"
  fi
}

echo "== release in $dist"
schemas=$(schema_dir)
check_checksums
for archive in "$dist"/*.tar.gz; do
  check_archive "$archive" "$schemas"
done
check_signature
check_fresh_machine
[ "$failed" = 0 ] && echo "release checked: checksums, archives, licences, bills of materials, signature, fresh machine"
exit "$failed"
