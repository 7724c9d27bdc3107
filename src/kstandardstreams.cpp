// SPDX-License-Identifier: Apache-2.0
#include "kstandardstreams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr int STANDARD_DESCRIPTORS = 3;

bool isClosed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

}  // namespace

void KStandardStreams::occupyClosed() {
    for (int fd = 0; fd < STANDARD_DESCRIPTORS; ++fd) {
        if (!isClosed(fd)) continue;
        // The lower ones are open by now, so open() gives exactly this number.
        int opened = open("/dev/null", O_RDWR);
        if (opened == -1) opened = open("/", O_RDONLY | O_DIRECTORY);
        if (opened != -1 && opened != fd) close(opened);
    }
}
