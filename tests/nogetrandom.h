// SPDX-License-Identifier: Apache-2.0
#ifndef NOGETRANDOM_H
#define NOGETRANDOM_H

// Takes the getrandom system call away from this process and what it starts, as a kernel before
// 3.17 lacks it: a seccomp filter makes the call fail with ENOSYS. False when the filter cannot
// be installed, as under an emulator that refuses seccomp.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>

inline bool refuseGetrandom() {
#ifndef SYS_getrandom
    return true;  // nothing to refuse: the headers know no such call
#else
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#endif
}

#endif
