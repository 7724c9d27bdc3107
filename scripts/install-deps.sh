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
  dpkg-dev patch                            # fetching Mbed TLS sources, patching its certificate parser
  nginx-light openssl                       # HTTPS tests: nginx with TLS, certificates made at test time
  hyperfine strace time curl                # the benchmark
  faketime                                  # a wrong clock for the TLS tests (libfaketime)
  debootstrap qemu-user-static checksec     # the shipped builds in a Debian 11 root, their tests
  qemu-system-mips cpio                     # the shipped mips64el agent on a MIPS kernel (scripts/vm-test.sh)
)

# The release's signature check (scripts/check-release.sh), and its bill of materials validated
# against the CycloneDX schemas of an npm package, fetched into a cache outside git at test time.
PACKAGES+=(openssh-client python3-jsonschema)
# Node.js from another source often brings its own npm, which Debian's npm package would clash with.
command -v npm >/dev/null || PACKAGES+=(npm)

"$(dirname "$0")/apt-install.sh" "${PACKAGES[@]}"
# What the release itself runs (scripts/release.sh installs the same list when run alone).
"$(dirname "$0")/release.sh" --install-only
