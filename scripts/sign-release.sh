#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Signs a release's checksums with an OpenSSH key: DIST/SHA256SUMS.sig, in the "file" namespace,
# which users check with ssh-keygen -Y verify against the project's allowed-signers line (README).
#   scripts/sign-release.sh KEY [DIST]     KEY: an OpenSSH private key; DIST: dist by default
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: scripts/sign-release.sh KEY [DIST]" >&2
  exit 2
fi
key=$1 dist=${2:-dist}
sums=$dist/SHA256SUMS
[ -f "$sums" ] || { echo "sign-release: no $sums; run scripts/release.sh first" >&2; exit 1; }
# ssh-keygen refuses to replace an existing signature; a new one is what is asked for.
rm -f "$sums.sig"
ssh-keygen -q -Y sign -f "$key" -n file "$sums"
echo "signed: $sums.sig"
