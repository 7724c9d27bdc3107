#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Everything that must pass: static analysis, then build and test in every configuration
# (native size-optimised release, native with sanitizers, mips64el and big-endian mips64 cross
# builds with their tests under qemu-user), then a short run of every fuzz target, then the shipped
# executables built in a Debian 11 root and tested there, their release checked reproducible and
# as shipped, and the released mips64el executable run on a MIPS kernel in full-system emulation.
# Fails on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

configure_build_test() {
  local dir=$1; shift
  echo "== $dir"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir"
  scripts/ctest.sh "$dir"
}

scripts/lint.sh
configure_build_test build -DCMAKE_BUILD_TYPE=MinSizeRel
configure_build_test build-sanitize -DCMAKE_BUILD_TYPE=Debug -DUSAGE_AGENT_SANITIZE=ON
configure_build_test build-mips64el -DCMAKE_BUILD_TYPE=MinSizeRel \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mips64el-linux-gnuabi64.cmake
configure_build_test build-mips64 -DCMAKE_BUILD_TYPE=MinSizeRel \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mips64-linux-gnuabi64.cmake
scripts/fuzz.sh 20
# The shipped forms, built and tested in the Debian 11 root on its glibc 2.31, then released twice.
# Big-endian mips64 is built and checked there too; its suite already runs in the development build.
scripts/shipped.sh --test x86_64 mips64el
scripts/shipped.sh mips64
scripts/check-reproducible.sh
# What a vendor receives: checksums, archive contents, licences, bills of materials against the
# CycloneDX schema, a signature, and the release made with only what it installs.
scripts/check-release.sh
# The released mips64el executable on a real MIPS kernel with emulated network cards.
scripts/vm-test.sh
echo "all configurations passed"
