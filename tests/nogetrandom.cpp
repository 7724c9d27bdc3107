// SPDX-License-Identifier: Apache-2.0
// no-getrandom PROGRAM [ARGS...]: runs PROGRAM as a kernel without the getrandom system call
// (before 3.17) would: a seccomp filter makes the call fail with ENOSYS. Exits 125 when the
// filter cannot be installed, as under an emulator that refuses seccomp.
#include "nogetrandom.h"

#include <unistd.h>

namespace {

constexpr int CANNOT_INSTALL = 125;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || !refuseGetrandom()) return CANNOT_INSTALL;
    execv(argv[1], argv + 1);
    return CANNOT_INSTALL;
}
