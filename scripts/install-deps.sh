#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages the build and the tests need; quick when they are all there.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ googletest          # native build and tests
  g++-mips64el-linux-gnuabi64 qemu-user     # the shipped mips64el target, tests under qemu
  iproute2 util-linux                       # network namespaces and interfaces for the tests
  tinyproxy                                 # a real forward proxy for the proxy tests
  g++-mips64-linux-gnuabi64                 # big-endian build, tests under qemu-user
  clang libclang-rt-14-dev                  # libFuzzer targets
  clang-tidy cppcheck                       # static analysis
  python3                                   # the bundled local collection server
  dpkg-dev                                  # fetching Mbed TLS sources (scripts/fetch-mbedtls.sh)
  nginx-light openssl                       # HTTPS tests: nginx with TLS, certificates made at test time
  hyperfine strace time curl                # the benchmark
  debootstrap qemu-user-static checksec     # the shipped builds in a Debian 11 root, their tests
  qemu-system-mips cpio                     # the shipped mips64el agent on a MIPS kernel (scripts/vm-test.sh)
)

missing=()
for package in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' \
    || missing+=("$package")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
