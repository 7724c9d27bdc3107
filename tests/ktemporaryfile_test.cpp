// SPDX-License-Identifier: Apache-2.0
// The temporary file beside the output file: unnamed until whole, locked while its writer
// lives, and the leftovers of killed runs removed by the next run, and nothing else.
#include "ktemporaryfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agentpaths.h"
#include "kfiledescriptor.h"
#include "koutputfile.h"
#include "testsupport.h"

extern char** environ;

namespace {

std::vector<std::string> sortedEntries(const std::string& directory) {
    std::vector<std::string> names;
    if (DIR* handle = opendir(directory.c_str())) {
        while (const dirent* entry = readdir(handle)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(handle);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(KTemporaryFileTest, FileHasNoNameUntilWholeAndNoneIsLeftWhenDropped) {
    TempDir dir;
    const KFileDescriptor directory(open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    {
        KTemporaryFile temporary(directory.get(), "mac.txt");
        ASSERT_TRUE(temporary.create(true));
        if (!sortedEntries(dir.path()).empty()) {
            GTEST_SKIP() << "this file system makes no unnamed files (O_TMPFILE)";
        }
        ASSERT_EQ(write(temporary.fd(), "abc", 3), 3);
        ASSERT_TRUE(temporary.name());
        const std::vector<std::string> named = sortedEntries(dir.path());
        ASSERT_EQ(named.size(), 1u);
        EXPECT_EQ(named[0].rfind(".mac.txt.", 0), 0u) << named[0];
        EXPECT_EQ(named[0].size(), std::string(".mac.txt.XXXXXX").size());
    }
    EXPECT_TRUE(sortedEntries(dir.path()).empty());
    KTemporaryFile temporary(directory.get(), "mac.txt");
    ASSERT_TRUE(temporary.create(true));
    ASSERT_EQ(write(temporary.fd(), "abc", 3), 3);
    ASSERT_TRUE(temporary.commit());
    EXPECT_EQ(sortedEntries(dir.path()), std::vector<std::string>{"mac.txt"});
    EXPECT_EQ(readFile(dir.file("mac.txt")), "abc");
}

// Only names of the agent's own pattern for that very file count, and of those only this user's
// regular files with one link that no living writer holds locked.
TEST(KTemporaryFileTest, NextRunRemovesLeftoversAndNothingElse) {
    TempDir dir;
    const std::string leftover = ".mac.txt.AbC123";
    std::vector<std::string> kept = {
        ".mac.txt.Ab12", ".mac.txt.AbC1234", ".mac.txt.Ab-123", ".other.AbC123", "mac.txt.AbC123",
        ".mac.txt.Lock12", ".mac.txt.Link12", ".mac.txt.Dir123", ".mac.txt.Hard12", "hard"};
    // Another user's file, where this test can make one.
    if (geteuid() == 0) kept.emplace_back(".mac.txt.Other1");
    for (const std::string& name : kept) writeFile(dir.file(name), "kept");
    writeFile(dir.file(leftover), "left behind");
    ASSERT_EQ(unlink(dir.file(".mac.txt.Link12").c_str()), 0);
    ASSERT_EQ(symlink(dir.file(leftover).c_str(), dir.file(".mac.txt.Link12").c_str()), 0);
    ASSERT_EQ(unlink(dir.file(".mac.txt.Dir123").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file(".mac.txt.Dir123").c_str(), 0700), 0);
    ASSERT_EQ(unlink(dir.file(".mac.txt.Hard12").c_str()), 0);
    ASSERT_EQ(link(dir.file("hard").c_str(), dir.file(".mac.txt.Hard12").c_str()), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(dir.file(".mac.txt.Other1").c_str(), 4242, 4242), 0);
    }
    // A writer still at work holds its file locked.
    const KFileDescriptor live(open(dir.file(".mac.txt.Lock12").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(flock(live.get(), LOCK_EX), 0);
    const KFileDescriptor directory(open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    KTemporaryFile writing(directory.get(), "mac.txt");
    ASSERT_TRUE(writing.create(false));

    ASSERT_TRUE(KOutputFile::replace(dir.file("mac.txt"), "new"));
    std::vector<std::string> expected = kept;
    expected.emplace_back("mac.txt");
    std::vector<std::string> remaining = sortedEntries(dir.path());
    EXPECT_EQ(std::count(remaining.begin(), remaining.end(), leftover), 0);
    // The other writer's file is still there: one name beyond those expected.
    EXPECT_EQ(remaining.size(), expected.size() + 1);
    for (const std::string& name : expected) {
        EXPECT_EQ(std::count(remaining.begin(), remaining.end(), name), 1) << name;
    }
    EXPECT_EQ(readFile(dir.file("hard")), "kept");
}

// Runs of the agent killed at random moments, each while writing the same file, and then one
// run to the end: no temporary file of the agent is left in the directory.
TEST(KTemporaryFileTest, AfterKilledRunsTheNextRunLeavesNoTemporaryFile) {
    TempDir dir;
    const std::string path = dir.file("mac.txt");
    std::vector<std::string> words = agentEmulator();
    words.emplace_back(AGENT_PATH);
    for (const char* arg : {"-f", "mac", "-o"}) words.emplace_back(arg);
    words.push_back(path);
    // How long one whole run takes here, so that the kills fall across all of a run.
    const RunResult whole = runProgram(words);
    ASSERT_EQ(whole.status, 0) << whole.err;
    const auto runMicroseconds = static_cast<long>(whole.seconds * 1e6);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    std::mt19937 random(12345);
    std::uniform_int_distribution<long> moment(0, runMicroseconds + runMicroseconds / 4);
    const auto start = std::chrono::steady_clock::now();
    int killed = 0;
    for (; killed < 300 && secondsSince(start) < 20; ++killed) {
        pid_t pid = -1;
        ASSERT_EQ(posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    const size_t leftBehind = sortedEntries(dir.path()).size() - 1;
    const RunResult last = runProgram(words);
    EXPECT_EQ(last.status, 0) << last.err;
    EXPECT_EQ(sortedEntries(dir.path()), std::vector<std::string>{"mac.txt"})
        << killed << " runs killed, which left " << leftBehind << " temporary files";
}

}  // namespace
