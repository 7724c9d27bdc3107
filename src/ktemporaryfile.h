// SPDX-License-Identifier: Apache-2.0
#ifndef KTEMPORARYFILE_H
#define KTEMPORARYFILE_H

#include <string>

#include "kfiledescriptor.h"

// The new content of a file, made beside it and renamed over it, so that a reader sees the old
// content or the new, never a mixture. The file is made unnamed where the file system allows it
// (O_TMPFILE) and gets its name ".NAME.XXXXXX" only once it is whole, just before the rename;
// elsewhere it is made under that name at once. Either way it is locked (flock) for as long as
// its writer lives, so that a name of that pattern without a lock is the leftover of a run that
// was killed, which the next run removes (removeLeftovers).
class KTemporaryFile {
public:
    // directory: a descriptor of the directory (O_PATH will do); target: the name in it.
    KTemporaryFile(int directory, std::string target);
    // Removes the temporary name unless it was renamed over the target.
    ~KTemporaryFile();
    KTemporaryFile(const KTemporaryFile&) = delete;
    KTemporaryFile& operator=(const KTemporaryFile&) = delete;

    // Makes the file, unnamed when unnamed is asked and possible; false with errno on failure.
    bool create(bool unnamed);
    int fd() const { return m_file.get(); }
    // Gives an unnamed file its temporary name; false when that is impossible here (no /proc
    // and no right to link by descriptor), with the file left as it was.
    bool name();
    // Renames the whole file over the target; false with errno on failure.
    bool commit();
    // Removes the file now, keeping errno.
    void discard();

    // Removes the leftovers of killed runs for target in directory: names of the pattern above,
    // regular files of this user with one link, that no living writer holds locked. Nothing
    // else is touched.
    static void removeLeftovers(int directory, const std::string& target);

private:
    bool createNamed();

    int m_directory;
    std::string m_target;
    std::string m_name;  // empty while the file has no name
    KFileDescriptor m_file;
};

#endif
