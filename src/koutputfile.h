// SPDX-License-Identifier: Apache-2.0
#ifndef KOUTPUTFILE_H
#define KOUTPUTFILE_H

#include <string>

// Writes a function's result file so that a reader sees either the old content or the new one,
// never a mixture or an empty file, and so that a failure at any step leaves the old content
// whole. Stateless; never instantiated.
class KOutputFile {
public:
    KOutputFile() = delete;

    // Replaces the content of the file at path; false on any failure.
    // - The path is walked by KPathWalker: symbolic links, in any component, are followed to
    //   what they name, except a link in a sticky, world-writable directory that belongs neither
    //   to the directory's owner nor to this user, which fails (the kernel's protected_symlinks
    //   rule, applied to every link met).
    // - A regular file (or none yet) is replaced atomically: the text goes to a temporary file in
    //   the same directory (KTemporaryFile), which is renamed over it. An existing file keeps its
    //   mode (and must be writable); a new one gets 0666 less the umask. The leftovers of killed
    //   runs for that name are removed first.
    // - When the directory refuses the temporary file, or the rename is refused (a file mounted
    //   over the name, another user's file in a sticky directory), the file is written in place,
    //   provided the name still holds the file that was judged.
    // - Anything else (a FIFO, a device, a descriptor link such as /dev/stdout) is written in
    //   place; opening never waits, so a FIFO without a reader fails at once.
    static bool replace(const std::string& path, const std::string& content);
};

#endif
