// SPDX-License-Identifier: Apache-2.0
// The result file written through the real file system: modes, links, FIFOs, devices, a
// directory that refuses new names, and readers polling while the file is replaced.
#include "koutputfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "netnssandbox.h"
#include "testsupport.h"

namespace {

mode_t modeOf(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

std::vector<std::string> entries(const std::string& directory) {
    std::vector<std::string> names;
    DIR* handle = opendir(directory.c_str());
    if (handle == nullptr) return names;
    while (const dirent* entry = readdir(handle)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(handle);
    return names;
}

TEST(KOutputFileTest, NewFileGetsTheUmaskModeAndAnExistingOneKeepsItsMode) {
    TempDir dir;
    const mode_t saved = umask(027);
    EXPECT_TRUE(KOutputFile::replace(dir.file("new"), "abc"));
    umask(saved);
    EXPECT_EQ(readFile(dir.file("new")), "abc");
    EXPECT_EQ(modeOf(dir.file("new")), 0640u);

    writeFile(dir.file("old"), "old content that is longer");
    ASSERT_EQ(chmod(dir.file("old").c_str(), 0604), 0);
    EXPECT_TRUE(KOutputFile::replace(dir.file("old"), ""));
    EXPECT_EQ(readFile(dir.file("old")), "");
    EXPECT_TRUE(fileExists(dir.file("old")));
    EXPECT_EQ(modeOf(dir.file("old")), 0604u);
    // No temporary file is left behind.
    EXPECT_EQ(entries(dir.path()).size(), 2u);
}

TEST(KOutputFileTest, LinksAreFollowedToTheFileTheyName) {
    TempDir dir;
    mkdir(dir.file("real").c_str(), 0755);
    writeFile(dir.file("real/target"), "old");
    ASSERT_EQ(symlink("real/target", dir.file("relative").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("relative").c_str(), dir.file("chain").c_str()), 0);
    ASSERT_EQ(symlink("real/created", dir.file("dangling").c_str()), 0);
    EXPECT_TRUE(KOutputFile::replace(dir.file("chain"), "via chain"));
    EXPECT_TRUE(KOutputFile::replace(dir.file("dangling"), "made"));
    EXPECT_EQ(readFile(dir.file("real/target")), "via chain");
    EXPECT_EQ(readFile(dir.file("real/created")), "made");
    struct stat info {};
    ASSERT_EQ(lstat(dir.file("chain").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_EQ(lstat(dir.file("dangling").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(entries(dir.file("real")).size(), 2u);
}

// A reader polling the file while it is replaced sees the old text or the new, never less.
TEST(KOutputFileTest, PollingReaderNeverSeesAnEmptyOrPartialFile) {
    TempDir dir;
    const std::string path = dir.file("mac.txt");
    const std::string first(24, 'A'), second(24, 'B');
    ASSERT_TRUE(KOutputFile::replace(path, first));
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, bad{0};
    std::thread reader([&] {
        while (!done) {
            const std::string seen = readFile(path);
            if (seen != first && seen != second) ++bad;
            ++reads;
        }
    });
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(KOutputFile::replace(path, i % 2 ? first : second));
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
}

TEST(KOutputFileTest, FifoWithoutReaderFailsAtOnceAndWithAReaderIsWritten) {
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(KOutputFile::replace(fifo, "nobody reads"));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);

    const int readEnd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_NE(readEnd, -1);
    EXPECT_TRUE(KOutputFile::replace(fifo, "to the reader"));
    char buffer[64] = {};
    EXPECT_EQ(read(readEnd, buffer, sizeof buffer), 13);
    EXPECT_EQ(std::string(buffer), "to the reader");
    close(readEnd);
    struct stat info {};
    ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

TEST(KOutputFileTest, DevicesAreWrittenInPlace) {
    EXPECT_TRUE(KOutputFile::replace("/dev/null", "x"));
    EXPECT_FALSE(KOutputFile::replace("/dev/full", "x"));
    EXPECT_FALSE(KOutputFile::replace("", "x"));
}

// A directory that refuses new names still lets its writable file be written, in place. Root may
// create anywhere, so the writer runs as another user in a child process.
TEST(KOutputFileTest, DirectoryThatRefusesTheTemporaryFileIsWrittenInPlaceAndReadOnlyStays) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to write as another user";
    TempDir dir;
    const std::string locked = dir.file("locked");
    ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    const std::string path = locked + "/mac.txt";
    writeFile(path, "old content");
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    writeFile(dir.file("read-only"), "kept");
    ASSERT_EQ(chmod(dir.file("read-only").c_str(), 0444), 0);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // The read-only file in a writable directory stays protected as well.
        const bool ok = setgid(65534) == 0 && setuid(65534) == 0 &&
                        KOutputFile::replace(path, "new") &&
                        !KOutputFile::replace(locked + "/other.txt", "refused") &&
                        !KOutputFile::replace(dir.file("read-only"), "refused");
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(readFile(path), "new");
    EXPECT_EQ(entries(locked).size(), 1u);
    EXPECT_EQ(readFile(dir.file("read-only")), "kept");
    EXPECT_EQ(entries(dir.path()).size(), 2u);
}

// A container's file from its host is a bind mount over the name: renaming over it is refused
// (EBUSY), but the file is writable and is written in place, through to the host's file.
TEST(KOutputFileTest, FileMountedOverTheNameIsWrittenInPlace) {
    TempDir dir;
    const std::string hostFile = dir.file("host-file"), path = dir.file("mac.txt");
    writeFile(hostFile, "old content");
    writeFile(path, "underneath");
    const SandboxOutcome outcome = runInNetworkSandbox(NetworkSetup{}, [&](const std::string&) {
        if (mount(hostFile.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return netnssandbox::errorText("bind mount");
        }
        const bool written = KOutputFile::replace(path, "new");
        return std::string(written ? "written" : "failed") + " [" + readFile(path) + "]";
    });
    ASSERT_SANDBOX_DONE(outcome);
    EXPECT_EQ(outcome.text, "written [new]");
    EXPECT_EQ(readFile(hostFile), "new");
    EXPECT_EQ(readFile(path), "underneath");
    EXPECT_EQ(entries(dir.path()).size(), 2u);
}

// In a sticky directory only a file's owner may rename over it (EPERM for anyone else); a file
// that is writable for all is still written, in place, and keeps its owner and mode.
TEST(KOutputFileTest, AnotherUsersFileInAStickyDirectoryIsWrittenInPlace) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to write as another user";
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string shared = dir.file("shared"), path = shared + "/mac.txt";
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    writeFile(path, "old content");
    ASSERT_EQ(chown(path.c_str(), 4242, 4242), 0);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const bool ok = setgid(65534) == 0 && setuid(65534) == 0 && KOutputFile::replace(path, "new");
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(readFile(path), "new");
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 4242u);
    EXPECT_EQ(info.st_mode & 07777, 0666u);
    EXPECT_EQ(entries(shared).size(), 1u);
}

// The second user swaps a name in a shared directory between a file of theirs, writable by all
// (which the runner may not rename over, so it writes in place) and a link to the runner's own
// private file, as fast as they can. Whatever the timing, the write must land in the file that
// was judged or nowhere, never through the link. Bounded by runs and by time.
TEST(KOutputFileTest, NameSwappedBetweenFileAndLinkNeverLeadsTheWriteElsewhere) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
    noteKernelGuardsLinks();
    constexpr uid_t RUNNER = 65534, SWAPPER = 4242;
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string shared = dir.file("shared"), victim = dir.file("private");
    const std::string path = shared + "/mac.txt";
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(victim.c_str(), 0700), 0);
    writeFile(victim + "/secret", "victim");
    ASSERT_EQ(chown(victim.c_str(), RUNNER, RUNNER), 0);
    ASSERT_EQ(chown((victim + "/secret").c_str(), RUNNER, RUNNER), 0);
    std::fflush(nullptr);
    const pid_t swapper = fork();
    if (swapper == 0) {
        if (setgid(SWAPPER) != 0 || setuid(SWAPPER) != 0) _exit(1);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 2000000 && secondsSince(start) < 20; ++i) {
            const std::string file = shared + "/f", link = shared + "/l";
            const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (fd != -1) close(fd);
            (void)chmod(file.c_str(), 0666);
            (void)rename(file.c_str(), path.c_str());
            (void)symlink((victim + "/secret").c_str(), link.c_str());
            (void)rename(link.c_str(), path.c_str());
        }
        _exit(0);
    }
    const pid_t runner = fork();
    if (runner == 0) {
        if (setgid(RUNNER) != 0 || setuid(RUNNER) != 0) _exit(1);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 2000 && secondsSince(start) < 10; ++i) (void)KOutputFile::replace(path, "agent");
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(runner, &status, 0), runner);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    kill(swapper, SIGKILL);
    waitpid(swapper, nullptr, 0);
    EXPECT_EQ(readFile(victim + "/secret"), "victim");
    EXPECT_EQ(entries(victim).size(), 1u);
}

}  // namespace
