// SPDX-License-Identifier: Apache-2.0
#include "ktemporaryfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

#include "ktrace.h"

namespace {

// Names taken by others are skipped; this many in a row means something else is wrong.
constexpr int MAX_NAME_TRIES = 100;
constexpr size_t RANDOM_CHARACTERS = 6;
constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr unsigned long long ALPHABET_SIZE = sizeof ALPHABET - 1;

// ".NAME.XXXXXX", as mkstemp() makes them (and earlier versions of the agent did). The name
// only needs to be unlikely to be taken: it is made with O_EXCL or linked, never reused.
std::string candidateName(const std::string& target) {
    static unsigned long long state = 0;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    state = state * 6364136223846793005ULL + 1442695040888963407ULL +
            (static_cast<unsigned long long>(now.tv_nsec) ^
             (static_cast<unsigned long long>(getpid()) << 32U));
    unsigned long long bits = state >> 11U;
    std::string name = "." + target + ".";
    for (size_t i = 0; i < RANDOM_CHARACTERS; ++i) {
        name += ALPHABET[bits % ALPHABET_SIZE];
        bits /= ALPHABET_SIZE;
    }
    return name;
}

bool isAlphanumeric(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool isTemporaryNameOf(const std::string& entry, const std::string& target) {
    if (entry.size() != target.size() + 2 + RANDOM_CHARACTERS || entry[0] != '.' ||
        entry.compare(1, target.size(), target) != 0 || entry[target.size() + 1] != '.') {
        return false;
    }
    for (size_t i = target.size() + 2; i < entry.size(); ++i) {
        if (!isAlphanumeric(entry[i])) return false;
    }
    return true;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The writer's lock on its temporary file, held until the file is renamed or gone. A file
// system without locks leaves the file unlocked: removeLeftovers cannot lock it either, and
// then leaves it alone.
bool lockForWriter(int fd) { return flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK; }

using Directory = std::unique_ptr<DIR, int (*)(DIR*)>;

Directory listingOf(int directory) {
    const int fd = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* const listing = fd == -1 ? nullptr : fdopendir(fd);
    if (listing == nullptr && fd != -1) close(fd);
    return Directory(listing, closedir);
}

// Removes entry when it is a leftover: this user's regular file with one link, that nobody holds
// locked, and still the same file under that name once the lock is had.
void removeIfLeftover(int directory, const char* entry) {
    struct stat named {};
    if (fstatat(directory, entry, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
        named.st_uid != geteuid() || named.st_nlink != 1) {
        return;
    }
    const KFileDescriptor file(
        openat(directory, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (!file.isOpen() || fstat(file.get(), &opened) != 0 || !sameFile(opened, named) ||
        flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        return;
    }
    if (fstatat(directory, entry, &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(named, opened) &&
        unlinkat(directory, entry, 0) == 0) {
        KTrace::event("removed %s, left behind by a run that was killed", entry);
    }
}

}  // namespace

KTemporaryFile::KTemporaryFile(int directory, std::string target)
    : m_directory(directory), m_target(std::move(target)) {}

KTemporaryFile::~KTemporaryFile() { discard(); }

bool KTemporaryFile::create(bool unnamed) {
    discard();
    if (unnamed) {
        m_file.reset(openat(m_directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
        if (m_file.isOpen()) {
            (void)lockForWriter(m_file.get());
            return true;
        }
        // The kernel or the file system knows no unnamed files: the file gets its name at once.
    }
    return createNamed();
}

// Another run's removeLeftovers may look at the new name before it is locked, take it for a
// leftover and remove it; the name is then gone or another file's, and another name is made.
bool KTemporaryFile::createNamed() {
    for (int attempt = 0; attempt < MAX_NAME_TRIES; ++attempt) {
        const std::string candidate = candidateName(m_target);
        KFileDescriptor file(openat(m_directory, candidate.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.isOpen()) {
            if (errno == EEXIST) continue;
            return false;
        }
        struct stat mine {}, named {};
        if (lockForWriter(file.get()) && fstat(file.get(), &mine) == 0 &&
            fstatat(m_directory, candidate.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            sameFile(mine, named)) {
            m_file.reset(file.release());
            m_name = candidate;
            return true;
        }
    }
    errno = EEXIST;
    return false;
}

bool KTemporaryFile::name() {
    if (!m_name.empty()) return true;
    char byDescriptor[32];
    (void)std::snprintf(byDescriptor, sizeof byDescriptor, "/proc/self/fd/%d", m_file.get());
    for (int attempt = 0; attempt < MAX_NAME_TRIES; ++attempt) {
        const std::string candidate = candidateName(m_target);
        // Through /proc anyone may link the file; by its descriptor alone only a user with
        // CAP_DAC_READ_SEARCH (root) may, which serves where /proc is not mounted.
        if (linkat(AT_FDCWD, byDescriptor, m_directory, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
            (errno != EEXIST &&
             linkat(m_file.get(), "", m_directory, candidate.c_str(), AT_EMPTY_PATH) == 0)) {
            m_name = candidate;
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

bool KTemporaryFile::commit() {
    if (!name()) return false;
    // Closing a copy reports what writing back the data met (a full disk over NFS shows only
    // then), while the file itself stays open and locked until it has been renamed. Without a
    // descriptor to spare, the file itself is closed, and its lock goes a moment early.
    KFileDescriptor copy(fcntl(m_file.get(), F_DUPFD_CLOEXEC, 0));
    const bool written = copy.isOpen() ? copy.close() : errno == EMFILE && m_file.close();
    if (!written) return false;
    if (renameat(m_directory, m_name.c_str(), m_directory, m_target.c_str()) != 0) return false;
    m_name.clear();
    m_file.reset();
    return true;
}

void KTemporaryFile::discard() {
    const int error = errno;
    if (!m_name.empty()) unlinkat(m_directory, m_name.c_str(), 0);
    m_name.clear();
    m_file.reset();
    errno = error;
}

void KTemporaryFile::removeLeftovers(int directory, const std::string& target) {
    const Directory listing = listingOf(directory);
    if (!listing) return;
    while (const dirent* entry = readdir(listing.get())) {
        if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
        if (isTemporaryNameOf(entry->d_name, target)) removeIfLeftover(directory, entry->d_name);
    }
}
