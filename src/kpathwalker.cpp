// SPDX-License-Identifier: Apache-2.0
#include "kpathwalker.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "ktrace.h"

namespace {

using Kind = KPathWalker::Kind;

constexpr size_t MAX_LINK_TEXT = 4096;

// What an O_PATH descriptor stands for. fstat() takes such descriptors from Linux 3.6 on, and
// fstatat() with an empty path before; some emulators (qemu-user) know only the former.
bool statOf(int fd, struct stat& info) {
    return fstat(fd, &info) == 0 || fstatat(fd, "", &info, AT_EMPTY_PATH) == 0;
}

int openDirectory(const char* path) { return open(path, O_PATH | O_DIRECTORY | O_CLOEXEC); }

// Where absolute paths start: the process's root, which /proc/self/root names even where "/"
// is taken for another directory (qemu-user with a sysroot maps every absolute name that
// exists there, and "/" always does). Without /proc, "/" it is.
int openRoot() {
    const int root = openDirectory("/proc/self/root");
    return root != -1 ? root : openDirectory("/");
}

// Adds the components of text so that the first of them is walked next (the walk takes them
// from the back). Repeated slashes count as one; a trailing slash asks for a directory, which
// the "." left behind then stands for.
void pushComponents(const std::string& text, std::vector<std::string>& pending) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < text.size()) {
        size_t slash = text.find('/', start);
        if (slash == std::string::npos) slash = text.size();
        if (slash > start) parts.push_back(text.substr(start, slash - start));
        start = slash + 1;
    }
    if (!text.empty() && text.back() == '/') parts.emplace_back(".");
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

// A link in /proc (such as /proc/self/fd/1, where /dev/stdout leads) names an open descriptor:
// its text is not a path to walk. fstatfs() takes O_PATH descriptors only from Linux 3.12 on.
bool isInProcfs(int directory) {
    struct statfs info {};
    if (fstatfs(directory, &info) == 0) return info.f_type == PROC_SUPER_MAGIC;
    const KFileDescriptor readable(openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return readable.isOpen() && fstatfs(readable.get(), &info) == 0 &&
           info.f_type == PROC_SUPER_MAGIC;
}

}  // namespace

bool KPathWalker::mayFollow(const struct stat& link, const std::string& component) const {
    struct stat parent {};
    if (!statOf(m_directory.get(), parent)) return false;
    const bool shared = (parent.st_mode & S_ISVTX) != 0 && (parent.st_mode & S_IWOTH) != 0;
    if (!shared || link.st_uid == parent.st_uid || link.st_uid == geteuid()) return true;
    KTrace::event("link %s belongs to user %u in a shared directory of user %u: not followed",
                  component.c_str(), static_cast<unsigned>(link.st_uid),
                  static_cast<unsigned>(parent.st_uid));
    errno = EACCES;
    return false;
}

// Makes the directory opened as component the one the walk goes on from.
bool KPathWalker::enter(const std::string& component, int opened) {
    if (opened == -1) return false;
    m_directory.reset(opened);
    m_name = component;
    return true;
}

KPathWalker::Kind KPathWalker::walk(const std::string& path) {
    m_name.clear();
    if (path.empty()) {
        errno = ENOENT;
        return Kind::Unusable;
    }
    if (!enter(path, path.front() == '/' ? openRoot() : openDirectory("."))) return Kind::Unusable;
    std::vector<std::string> pending;
    pushComponents(path, pending);
    int links = 0;
    while (!pending.empty()) {
        const bool last = pending.size() == 1;
        const std::string component = pending.back();
        pending.pop_back();
        if (component == "." || component == "..") {
            // The path names a directory, not a file.
            if (last) break;
            if (component == ".." && !enter(component, openat(directory(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC))) {
                return Kind::Unusable;
            }
            continue;
        }
        if (!last) {
            // A directory is opened as such, which also mounts it when it is an automount point.
            const int opened =
                openat(directory(), component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (opened != -1) {
                enter(component, opened);
                continue;
            }
            if (errno != ENOTDIR && errno != ELOOP) return Kind::Unusable;
        }
        const KFileDescriptor entry(
            openat(directory(), component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        if (!entry.isOpen() || !statOf(entry.get(), info)) {
            if (!last || errno != ENOENT) return Kind::Unusable;
            m_name = component;
            return Kind::Absent;
        }
        if (!S_ISLNK(info.st_mode)) {
            if (!last) {
                errno = ENOTDIR;
                return Kind::Unusable;
            }
            if (S_ISDIR(info.st_mode)) break;
            m_name = component;
            m_found = info;
            return S_ISREG(info.st_mode) ? Kind::Regular : Kind::Other;
        }
        if (++links > MAX_LINKS) {
            errno = ELOOP;
            return Kind::Unusable;
        }
        if (last && isInProcfs(directory())) {
            m_name = component;
            return Kind::DescriptorLink;
        }
        if (!mayFollow(info, component)) return Kind::Unusable;
        char text[MAX_LINK_TEXT];
        const ssize_t length = readlinkat(entry.get(), "", text, sizeof text);
        if (length <= 0 || static_cast<size_t>(length) >= sizeof text) {
            if (length >= 0) errno = ENAMETOOLONG;
            return Kind::Unusable;
        }
        if (text[0] == '/' && !enter(component, openRoot())) return Kind::Unusable;
        pushComponents(std::string(text, static_cast<size_t>(length)), pending);
    }
    errno = EISDIR;
    return Kind::Unusable;
}
