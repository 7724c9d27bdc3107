// SPDX-License-Identifier: Apache-2.0
#include "koutputfile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kfiledescriptor.h"
#include "kpathwalker.h"
#include "ktemporaryfile.h"
#include "ktrace.h"

namespace {

constexpr mode_t NEW_FILE_MODE = 0666;

// Writes all of the text, going on after partial and interrupted writes.
bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        done += static_cast<size_t>(written);
    }
    return true;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opening never waits: a FIFO without a reader fails at once (ENXIO). The descriptor then
// blocks again, so a slow reader is written to as any other.
bool writeAllBlocking(int fd, const std::string& content) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) return false;
    return writeAll(fd, content);
}

// Writes the file the walk found under its name, and only that file: the name is opened
// relative to the directory that was judged, never through a link, and what was opened must be
// what was judged, or nothing is written. A file that is not there yet is made exclusively.
// Truncating waits for that check, as O_TRUNC would cut whatever the name led to by then. An
// existing file is opened without O_CREAT, which the kernel refuses for another user's file in
// a shared directory (fs.protected_regular) although the file itself is writable.
bool writeInPlace(const KPathWalker& walked, const struct stat* judged, const std::string& content) {
    const int create = judged == nullptr ? O_CREAT | O_EXCL : 0;
    KFileDescriptor file(openat(walked.directory(), walked.name().c_str(),
                                O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | create,
                                NEW_FILE_MODE));
    if (!file.isOpen()) return false;
    if (judged != nullptr) {
        struct stat opened {};
        if (fstat(file.get(), &opened) != 0) return false;
        if (!sameFile(opened, *judged)) {
            KTrace::event("%s changed between its check and its opening: not written",
                          walked.name().c_str());
            errno = 0;
            return false;
        }
        if (S_ISREG(opened.st_mode) && ftruncate(file.get(), 0) != 0) return false;
    }
    return writeAllBlocking(file.get(), content) && file.close();
}

// A link kept by /proc names an open descriptor (/dev/stdout leads to /proc/self/fd/1): it is
// opened through, which reaches what the descriptor holds, as writing to it always has.
bool writeThroughDescriptorLink(const KPathWalker& walked, const std::string& content) {
    KFileDescriptor file(openat(walked.directory(), walked.name().c_str(),
                                O_WRONLY | O_NONBLOCK | O_NOCTTY | O_TRUNC | O_CLOEXEC));
    return file.isOpen() && writeAllBlocking(file.get(), content) && file.close();
}

mode_t currentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// The directory refuses a new name there, though the file itself may still be writable.
bool refusesNewNames(int error) { return error == EACCES || error == EPERM || error == ENAMETOOLONG; }

// The name cannot be replaced, though the file itself may still be writable: a file mounted over
// the name (as a container's file from its host is) gives EBUSY, or EXDEV; another user's file
// in a sticky directory gives EPERM; a directory that lets this user create but not replace
// gives EACCES.
bool refusesReplacing(int error) {
    return error == EBUSY || error == EPERM || error == EXDEV || error == EACCES;
}

// The new content in the temporary file, with the old file's mode, and its owner where this
// process may keep it (elsewhere the file becomes the runner's); a new file gets 0666 less the
// umask.
bool fill(const KTemporaryFile& temporary, const struct stat* old, const std::string& content) {
    const mode_t mode = old != nullptr ? (old->st_mode & 07777) : (NEW_FILE_MODE & ~currentUmask());
    if (fchmod(temporary.fd(), mode) != 0) return false;
    if (old != nullptr && (old->st_uid != geteuid() || old->st_gid != getegid())) {
        (void)fchown(temporary.fd(), old->st_uid, old->st_gid);
    }
    return writeAll(temporary.fd(), content);
}

}  // namespace

bool KOutputFile::replace(const std::string& path, const std::string& content) {
    if (path.empty()) return false;
    KPathWalker walked;
    const KPathWalker::Kind kind = walked.walk(path);
    switch (kind) {
        case KPathWalker::Kind::Unusable:
            return false;
        case KPathWalker::Kind::DescriptorLink:
            return writeThroughDescriptorLink(walked, content);
        case KPathWalker::Kind::Other:
            return writeInPlace(walked, &walked.found(), content);
        case KPathWalker::Kind::Regular:
        case KPathWalker::Kind::Absent:
            break;
    }
    const struct stat* old = kind == KPathWalker::Kind::Regular ? &walked.found() : nullptr;
    const int directory = walked.directory();
    const char* name = walked.name().c_str();
    // A file its owner made read-only stays protected, as it was when written in place.
    if (old != nullptr && faccessat(directory, name, W_OK, AT_EACCESS) != 0) return false;

    KTemporaryFile::removeLeftovers(directory, walked.name());
    KTemporaryFile temporary(directory, walked.name());
    if (!temporary.create(true)) return refusesNewNames(errno) && writeInPlace(walked, old, content);
    if (!fill(temporary, old, content)) return false;
    // No /proc to link the unnamed file by, and no right to link it by its descriptor.
    if (!temporary.name() && (!temporary.create(false) || !fill(temporary, old, content))) {
        return false;
    }
    if (temporary.commit()) return true;
    if (!refusesReplacing(errno)) return false;
    // The temporary file goes before the file is written in place: a full directory may need
    // the room, and nothing may be left behind whatever happens next.
    temporary.discard();
    return writeInPlace(walked, old, content);
}
