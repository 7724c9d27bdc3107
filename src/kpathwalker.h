// SPDX-License-Identifier: Apache-2.0
#ifndef KPATHWALKER_H
#define KPATHWALKER_H

#include <sys/stat.h>

#include <string>

#include "kfiledescriptor.h"

// Finds the file a path names without ever letting the kernel follow a symbolic link. The path
// is walked one component at a time from directory descriptors, each opened relative to the one
// before with O_NOFOLLOW; every link met, whether it stands for a directory or for the file
// itself, is read and judged by the rule of shared directories before its text is walked in
// turn. What is found stays pinned by the directory descriptor, so later steps (opening,
// renaming) act on the directory that was judged, whatever happens to the path meanwhile.
//
// The rule of shared directories is the kernel's own (fs.protected_symlinks): in a sticky,
// world-writable directory such as /tmp, a link is followed only when it belongs to the
// directory's owner or to the user who follows it. Anyone may plant a link there; followed, it
// would make the agent write wherever it points. The rule is applied here whatever the kernel
// is set to, because the kernel never follows these links for the agent.
class KPathWalker {
public:
    enum class Kind {
        Absent,          // the directory exists, the final name does not
        Regular,         // a regular file
        Other,           // a FIFO, a device or a socket
        DescriptorLink,  // a link kept by /proc that names an open descriptor (/dev/stdout)
        Unusable,        // anything else: errno says why
    };
    // The kernel's own limit on links followed in one lookup.
    static constexpr int MAX_LINKS = 40;

    KPathWalker() = default;
    KPathWalker(const KPathWalker&) = delete;
    KPathWalker& operator=(const KPathWalker&) = delete;

    // Walks path (absolute, or relative to the working directory).
    Kind walk(const std::string& path);
    // After a walk: the directory that holds the final name (an O_PATH descriptor), the name in
    // it, and for Regular and Other what the name was found to be.
    int directory() const { return m_directory.get(); }
    const std::string& name() const { return m_name; }
    const struct stat& found() const { return m_found; }

private:
    bool enter(const std::string& component, int opened);
    bool mayFollow(const struct stat& link, const std::string& component) const;

    KFileDescriptor m_directory;
    std::string m_name;
    struct stat m_found {};
};

#endif
