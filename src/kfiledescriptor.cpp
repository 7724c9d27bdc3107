// SPDX-License-Identifier: Apache-2.0
#include "kfiledescriptor.h"

#include <unistd.h>

#include <cerrno>

KFileDescriptor::~KFileDescriptor() {
    // reset() calls close, which can change errno.
    const int error = errno;
    reset();
    errno = error;
}

void KFileDescriptor::reset(int fd) {
    if (m_fd != -1) ::close(m_fd);
    m_fd = fd;
}

bool KFileDescriptor::close() {
    // Ownership is dropped before closing, so even a failed close leaves nothing for the
    // destructor to close again.
    const int fd = m_fd;
    m_fd = -1;
    return fd != -1 && ::close(fd) == 0;
}
