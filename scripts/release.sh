#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the shipped executables in the Debian 11 build root and packs one archive per target:
#   dist/usage-agent-VERSION-linux-TARGET.tar.gz
#       usage-agent                 stripped, at the top
#       usage-agent.cdx.json        its CycloneDX bill of materials
#       licenses/usage-agent.txt    the agent's licence, with the full Apache-2.0 text
#       licenses/mbedtls.txt        the licence of the Mbed TLS sources it was built from
#   dist/usage-agent-VERSION-linux-TARGET.cdx.json   the same bill of materials, beside it
#   dist/SHA256SUMS                 of every other file in dist/
# The same commit gives byte-identical files: times come from the commit, paths are mapped away
# in the build, and the archive members have fixed order, mode, owner and time.
# Installs first what it runs on this machine, as scripts/install-deps.sh does for the tests.
#   scripts/release.sh [--dist DIR] [--dir BUILD-PREFIX] [TARGET...]
#   scripts/release.sh --install-only | --packages   (install, or list, what it runs)
set -euo pipefail
cd "$(dirname "$0")/.."

# What the release runs outside the build root: git for the commit's time, the Debian 11 root
# (debootstrap, mount, unshare), the shipped-form check (readelf, nm, checksec), strip for each
# target, the bill of materials (python3), and the packing.
RELEASE_PACKAGES=(
  git debootstrap mount util-linux
  binutils binutils-mips64el-linux-gnuabi64 binutils-mips64-linux-gnuabi64 checksec
  python3 tar gzip coreutils
)

dist=dist prefix=build-release
while [ $# -gt 0 ]; do
  case $1 in
    --dist) dist=$2; shift 2 ;;
    --dir) prefix=$2; shift 2 ;;
    --install-only) exec scripts/apt-install.sh "${RELEASE_PACKAGES[@]}" ;;
    --packages) printf '%s\n' "${RELEASE_PACKAGES[@]}"; exit 0 ;;
    *) break ;;
  esac
done
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(x86_64 mips64el mips64)

scripts/apt-install.sh "${RELEASE_PACKAGES[@]}"
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
root=$(scripts/bullseye-root.sh)
# The TLS sources' Debian package description (.dsc) beside them, for the bill of materials.
scripts/bullseye-root.sh --run /usage-agent/scripts/fetch-mbedtls.sh >/dev/null
scripts/shipped.sh --dir "$prefix" "${targets[@]}"

strip_tool() {
  case $1 in
    x86_64) echo strip ;;
    *) echo "$1-linux-gnuabi64-strip" ;;
  esac
}

# The agent's licence: the notice of LICENSE, then the full Apache-2.0 text from the build root's
# base-files, which is the same on every build machine.
agent_license() {
  cat LICENSE
  printf '\n\n'
  cat "$root/usr/share/common-licenses/Apache-2.0"
}

# Fills DIR with what the archive of one target holds.
stage_target() {
  local target=$1 build=$2 dir=$3 mbedtls_tree
  mkdir -p "$dir/licenses"
  "$(strip_tool "$target")" -o "$dir/usage-agent" "$build/usage-agent"
  agent_license >"$dir/licenses/usage-agent.txt"
  mbedtls_tree=$(sed -n 2p "$build/mbedtls.txt")
  cp "$mbedtls_tree/LICENSE" "$dir/licenses/mbedtls.txt"
  scripts/sbom.py "$build" "$target" "$dir/usage-agent" >"$dir/usage-agent.cdx.json"
  chmod 0755 "$dir" "$dir/licenses" "$dir/usage-agent"
  chmod 0644 "$dir/licenses/"*.txt "$dir/usage-agent.cdx.json"
}

rm -rf "$dist"
mkdir -p "$dist"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
for target in "${targets[@]}"; do
  build="$prefix-$target"
  version=$(cat "$build/version.txt")
  budget=$(cat "$build/size-budget.txt")
  scripts/check-shipped.sh "$build/usage-agent" "$(strip_tool "$target")" "$budget"
  stage_target "$target" "$build" "$stage/$target"
  name="usage-agent-$version-linux-$target"
  tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
    --format=gnu -C "$stage/$target" -cf - usage-agent usage-agent.cdx.json licenses | gzip -n -9 >"$dist/$name.tar.gz"
  cp "$stage/$target/usage-agent.cdx.json" "$dist/$name.cdx.json"
done
(cd "$dist" && export LC_ALL=C && sha256sum -- usage-agent-* >SHA256SUMS)
echo "release in $dist:"
cat "$dist/SHA256SUMS"
