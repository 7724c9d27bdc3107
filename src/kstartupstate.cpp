// SPDX-License-Identifier: Apache-2.0
#include "kstartupstate.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace {

constexpr int STANDARD_DESCRIPTORS = 3;

bool isClosed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

}  // namespace

void KStartupState::establish() {
    occupyClosedStandardStreams();
    setSignals();
}

void KStartupState::occupyClosedStandardStreams() {
    for (int fd = 0; fd < STANDARD_DESCRIPTORS; ++fd) {
        if (!isClosed(fd)) continue;
        // The lower ones are open by now, so open() gives exactly this number.
        int opened = open("/dev/null", O_RDWR);
        if (opened == -1) opened = open("/", O_RDONLY | O_DIRECTORY);
        if (opened != -1 && opened != fd) close(opened);
    }
}

// Setting a valid disposition or mask cannot fail, so nothing is asked back.
void KStartupState::setSignals() {
    for (const int relied : {SIGCHLD, SIGALRM}) (void)signal(relied, SIG_DFL);
    for (const int ignored : {SIGPIPE, SIGXFSZ, SIGTTOU}) (void)signal(ignored, SIG_IGN);
    sigset_t unblocked;
    sigemptyset(&unblocked);
    sigaddset(&unblocked, SIGCHLD);
    sigaddset(&unblocked, SIGALRM);
    (void)sigprocmask(SIG_UNBLOCK, &unblocked, nullptr);
}
