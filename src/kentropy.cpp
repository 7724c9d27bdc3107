// SPDX-License-Identifier: Apache-2.0
#include "kentropy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kfiledescriptor.h"
#include "ktrace.h"

namespace {

using Clock = KEntropy::Clock;

// getrandom()'s flag not to wait for the pool; glibc 2.17, which the shipped agent must start
// on, has neither the wrapper nor its header.
constexpr unsigned int GETRANDOM_NONBLOCK = 0x0001;

Clock::time_point s_deadline = Clock::time_point::max();
KEntropy::Source s_lastSource = KEntropy::Source::None;
bool s_kernelLacksGetrandom = false;

int millisecondsUntil(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 60000 ? 60000 : static_cast<int>(left);
}

// One of the kernel's random devices, opened without waiting, or nothing. Only a character
// device counts: a regular file planted under the name (a /dev that is a plain directory, in a
// chroot or an image) would give every run the same bytes, and a FIFO would hold it up.
void openDevice(const char* path, KFileDescriptor& device) {
    device.reset(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info {};
    if (!device.isOpen()) {
        KTrace::event("random bytes: %s cannot be opened: %s", path, std::strerror(errno));
    } else if (::fstat(device.get(), &info) != 0 || !S_ISCHR(info.st_mode)) {
        KTrace::event("random bytes: %s is not a character device, so it is not used", path);
        device.reset();
    }
}

// True once the kernel's pool is ready, which /dev/random tells by becoming readable.
bool waitForPool(Clock::time_point deadline) {
    KFileDescriptor random;
    openDevice("/dev/random", random);
    if (!random.isOpen()) return false;
    for (;;) {
        pollfd entry{random.get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, millisecondsUntil(deadline));
        if (ready > 0) return (entry.revents & POLLIN) != 0;
        if (ready == 0 || errno != EINTR) return false;
        if (Clock::now() >= deadline) return false;
    }
}

// Sleeps a few milliseconds, never past the deadline; false once it has passed.
bool napUntilAtMost(Clock::time_point deadline) {
    const int left = millisecondsUntil(deadline);
    if (left == 0) return false;
    ::poll(nullptr, 0, left < 10 ? left : 10);
    return true;
}

// Bytes from getrandom() without waiting: the count, 0 when the pool is not ready yet, -1 on
// failure (with s_kernelLacksGetrandom set when the kernel has no such call).
long fromGetrandom(unsigned char* buffer, size_t length) {
#ifdef SYS_getrandom
    for (;;) {
        const long got = ::syscall(SYS_getrandom, buffer, length, GETRANDOM_NONBLOCK);
        if (got >= 0) return got;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return 0;
        if (errno == ENOSYS) s_kernelLacksGetrandom = true;
        return -1;
    }
#else
    (void)buffer;
    (void)length;
    s_kernelLacksGetrandom = true;
    return -1;
#endif
}

// Reading /dev/urandom never blocks, so only a pool known to be ready may be read from it.
bool fromUrandom(unsigned char* buffer, size_t length) {
    KFileDescriptor urandom;
    openDevice("/dev/urandom", urandom);
    if (!urandom.isOpen()) return false;
    size_t filled = 0;
    while (filled < length) {
        const ssize_t got = ::read(urandom.get(), buffer + filled, length - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        filled += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

bool KEntropy::fill(unsigned char* buffer, size_t length, Clock::time_point deadline) {
    size_t filled = 0;
    bool poolReady = false;
    while (filled < length && !s_kernelLacksGetrandom) {
        const long got = fromGetrandom(buffer + filled, length - filled);
        if (got > 0) {
            filled += static_cast<size_t>(got);
        } else if (got == 0) {
            // Not ready yet. /dev/random can become readable a little before getrandom() stops
            // refusing (older kernels count entropy and seed their generator apart): after that,
            // short naps until the deadline.
            if (poolReady) {
                if (!napUntilAtMost(deadline)) return false;
            } else {
                poolReady = waitForPool(deadline);
                if (!poolReady) return false;
            }
        } else if (!s_kernelLacksGetrandom) {
            return false;
        }
    }
    if (filled == length) {
        s_lastSource = Source::GetRandom;
        return true;
    }
    if ((!poolReady && !waitForPool(deadline)) || !fromUrandom(buffer + filled, length - filled)) {
        return false;
    }
    s_lastSource = Source::DevUrandom;
    return true;
}

void KEntropy::setDeadline(Clock::time_point deadline) { s_deadline = deadline; }

KEntropy::Clock::time_point KEntropy::deadline() { return s_deadline; }

KEntropy::Source KEntropy::lastSource() { return s_lastSource; }
