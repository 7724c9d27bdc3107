// SPDX-License-Identifier: Apache-2.0
// The output path walked one component at a time: what each kind of path ends at, and the rule
// of shared directories applied to every link met, directories included, for root and for an
// unprivileged user, with links of a second user.
#include "kpathwalker.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "kfiledescriptor.h"
#include "testsupport.h"

namespace {

using Kind = KPathWalker::Kind;

constexpr uid_t NOBODY = 65534;
constexpr uid_t PLANTER = 4242;  // another user, who plants links in a shared directory

// "Regular mac.txt", "Unusable (Permission denied)": the kind, and the name or the error.
std::string walkOf(const std::string& path) {
    KPathWalker walker;
    errno = 0;
    const Kind kind = walker.walk(path);
    const int error = errno;
    switch (kind) {
        case Kind::Absent: return "Absent " + walker.name();
        case Kind::Regular: return "Regular " + walker.name();
        case Kind::Other: return "Other " + walker.name();
        case Kind::DescriptorLink: return "DescriptorLink " + walker.name();
        case Kind::Unusable: return std::string("Unusable (") + std::strerror(error) + ")";
    }
    return "?";
}

// The walk of path by user, in a child process: what walkOf says there.
std::string walkAs(uid_t user, const std::string& path) {
    if (user == geteuid()) return walkOf(path);
    int ends[2];
    if (pipe(ends) != 0) return "no pipe";
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        const std::string seen = setgroups(0, nullptr) == 0 && setgid(user) == 0 && setuid(user) == 0
                                     ? walkOf(path)
                                     : "cannot become " + std::to_string(user);
        (void)!write(ends[1], seen.data(), seen.size());
        _exit(0);
    }
    close(ends[1]);
    std::string seen;
    char buffer[256];
    ssize_t got = 0;
    while ((got = read(ends[0], buffer, sizeof buffer)) > 0) seen.append(buffer, static_cast<size_t>(got));
    close(ends[0]);
    waitpid(pid, nullptr, 0);
    return seen;
}

TEST(KPathWalkerTest, EachKindOfPathEndsWhereTheKernelWouldLeadIt) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("real").c_str(), 0755), 0);
    writeFile(dir.file("real/file"), "x");
    ASSERT_EQ(mkfifo(dir.file("real/fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink("real", dir.file("to-real").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("to-real/file").c_str(), dir.file("absolute").c_str()), 0);
    ASSERT_EQ(symlink("real/missing", dir.file("dangling").c_str()), 0);
    ASSERT_EQ(symlink("loop-b", dir.file("loop-a").c_str()), 0);
    ASSERT_EQ(symlink("loop-a", dir.file("loop-b").c_str()), 0);
    ASSERT_EQ(symlink("../real/file", dir.file("real/up").c_str()), 0);
    const struct {
        std::string path;
        const char* expected;
    } cases[] = {
        {dir.file("real/file"), "Regular file"},
        {dir.file("real//./file"), "Regular file"},
        {dir.file("to-real/../real/file"), "Regular file"},
        {dir.file("to-real/file"), "Regular file"},
        {dir.file("absolute"), "Regular file"},
        {dir.file("real/up"), "Regular file"},
        {dir.file("real/new"), "Absent new"},
        {dir.file("dangling"), "Absent missing"},
        {dir.file("real/fifo"), "Other fifo"},
        {"/dev/null", "Other null"},
        {"/dev/stdout", "DescriptorLink 1"},
        {dir.file("loop-a"), "Unusable (Too many levels of symbolic links)"},
        {dir.file("loop-a/file"), "Unusable (Too many levels of symbolic links)"},
        {dir.file("missing/file"), "Unusable (No such file or directory)"},
        {dir.file("real/file/more"), "Unusable (Not a directory)"},
        {dir.file("real/file/"), "Unusable (Not a directory)"},
        {dir.file("real"), "Unusable (Is a directory)"},
        {dir.file("to-real/"), "Unusable (Is a directory)"},
        {dir.file("real/.."), "Unusable (Is a directory)"},
        {"/", "Unusable (Is a directory)"},
        {"", "Unusable (No such file or directory)"},
    };
    for (const auto& c : cases) EXPECT_EQ(walkOf(c.path), c.expected) << c.path;
    // Relative paths start at the working directory.
    const KFileDescriptor saved(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    EXPECT_EQ(walkOf("to-real/file"), "Regular file");
    EXPECT_EQ(walkOf("real/new"), "Absent new");
    ASSERT_EQ(fchdir(saved.get()), 0);
}

// In a sticky, world-writable directory, a link of a user who owns neither the directory nor
// the walk is refused wherever it stands in the path: as the file, as a directory on the way,
// or reached through another link. The directory's owner's links and the walker's own pass.
TEST(KPathWalkerTest, AnotherUsersLinkInASharedDirectoryIsRefusedInEveryComponent) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant links as other users";
    noteKernelGuardsLinks();
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string shared = dir.file("shared"), victims = dir.file("victims");
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(victims.c_str(), 0777), 0);
    writeFile(victims + "/file", "victim");
    // Links in the shared directory, owned by: the planter, the directory's owner, nobody.
    const auto plant = [&](const std::string& name, const std::string& target, uid_t owner) {
        ASSERT_EQ(symlink(target.c_str(), (shared + "/" + name).c_str()), 0);
        ASSERT_EQ(lchown((shared + "/" + name).c_str(), owner, owner), 0);
    };
    plant("planted-dir", victims, PLANTER);
    plant("planted-file", victims + "/file", PLANTER);
    plant("root-dir", victims, 0);
    plant("nobody-dir", victims, NOBODY);
    // A plain directory's link leads into the shared one, where the planted link waits.
    ASSERT_EQ(symlink((shared + "/planted-dir").c_str(), dir.file("innocent").c_str()), 0);
    const std::string refused = "Unusable (Permission denied)";
    const struct {
        uid_t walker;
        std::string path;
        std::string expected;
    } cases[] = {
        {0, shared + "/planted-dir/file", refused},
        {0, shared + "/planted-dir/new", refused},
        {0, shared + "/planted-file", refused},
        {0, dir.file("innocent/file"), refused},
        {NOBODY, shared + "/planted-dir/file", refused},
        {NOBODY, shared + "/planted-file", refused},
        {NOBODY, dir.file("innocent/new"), refused},
        {0, shared + "/root-dir/file", "Regular file"},
        {NOBODY, shared + "/root-dir/new", "Absent new"},
        {NOBODY, shared + "/nobody-dir/file", "Regular file"},
        {0, shared + "/nobody-dir/file", refused},
        {PLANTER, shared + "/planted-dir/file", "Regular file"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(walkAs(c.walker, c.path), c.expected) << "user " << c.walker << ": " << c.path;
    }
}

}  // namespace
