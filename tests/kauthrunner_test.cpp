// SPDX-License-Identifier: Apache-2.0
// The authorization library asked in a child process, with real stand-in libraries that
// misbehave in the ways a product library can.
#include "kauthrunner.h"

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <string>
#include <thread>

#include "sandboxtools.h"
#include "standinpaths.h"
#include "testsupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds SHORT_BOUND{500};
constexpr double DID_NOT_HANG = 8.0;

std::string readLink(const char* path) {
    char target[4096];
    const ssize_t length = readlink(path, target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

struct LibraryCase {
    const char* library;
    const char* code;
};

TEST(KAuthRunnerTest, AnyFailureOfTheLibraryGivesAnEmptyCodeAndLeavesThisProcessAlone) {
    const LibraryCase cases[] = {
        {STANDIN_BOTH, "M-CODE-1234"},
        {STANDIN_SLIST_TEXT, "S-CODE-5678 \"quoted\""},
        {STANDIN_PRINTS, "M-PRINTED"},
        {STANDIN_MLIST_ONLY, ""},
        {STANDIN_NONE, ""},
        {STANDIN_THROWS, ""},
        {STANDIN_CRASHES, ""},
        {STANDIN_EXITS, ""},
        {STANDIN_OLD_ABI, ""},
        {STANDIN_SLEEPS, ""},
        // Helpers the library leaves running hold the answer's pipe open; the answer counts.
        {STANDIN_FORKS_HELPER, "M-HELPER"},
        {STANDIN_STARTS_DAEMON, "M-DAEMON"},
    };
    for (const LibraryCase& c : cases) {
        SCOPED_TRACE(c.library);
        const auto start = Clock::now();
        EXPECT_EQ(KAuthRunner::codes(c.library, SHORT_BOUND), c.code);
        EXPECT_LT(secondsSince(start), DID_NOT_HANG);
        // Had the library been loaded here, this would find it.
        EXPECT_EQ(dlopen(c.library, RTLD_NOW | RTLD_NOLOAD), nullptr);
    }
}

TEST(KAuthRunnerTest, OnlyAnAbsolutePathToALibraryIsLoaded) {
    TempDir dir;
    writeFile(dir.file("not-elf.so"), "plain text");
    const std::string relative = "authstandin-both.so";
    for (const std::string& path : {std::string(), relative, std::string("./") + relative,
                                    dir.file("missing.so"), dir.file("not-elf.so")}) {
        EXPECT_EQ(KAuthRunner::codes(path, SHORT_BOUND), "") << path;
    }
}

// With tracing on, each outcome is told apart: where the code came from, shown only by its
// length and start, or how the child failed.
TEST(KAuthRunnerTest, TraceTellsTheOutcomeAndNeverShowsTheWholeCode) {
    struct TraceCase {
        const char* library;
        const char* traced;
    };
    const TraceCase cases[] = {
        {STANDIN_BOTH, "code from mList, 11 characters, starting \"M-\""},
        {STANDIN_SLIST_TEXT, "code from sList, 20 characters, starting \"S-CO\""},
        {STANDIN_NONE, "mList or sList missing"},
        {STANDIN_THROWS, "signal 6"},
#ifdef __SANITIZE_ADDRESS__
        // The sanitizer's own handler reports the crash and exits.
        {STANDIN_CRASHES, "exited with status"},
#else
        {STANDIN_CRASHES, "signal 11"},
#endif
        {STANDIN_EXITS, "exited with status 3"},
        {STANDIN_SLEEPS, "no answer within 500 ms"},
    };
    for (const TraceCase& c : cases) {
        SCOPED_TRACE(c.library);
        std::string trace;
        {
            const TraceCapture capture;
            KAuthRunner::codes(c.library, SHORT_BOUND);
            trace = capture.text();
        }
        EXPECT_TRUE(containsInOrder(trace, {"asked in a child", c.traced}));
        EXPECT_EQ(trace.find("M-CODE-1234"), std::string::npos) << trace;
        EXPECT_EQ(trace.find("S-CODE-5678"), std::string::npos) << trace;
    }
}

// A developer runs the test binary by hand, without the options CTest might pass: the test of a
// throwing library gives the same verdict as under CTest.
TEST(KAuthRunnerTest, TestBinaryRunByHandGivesTheSameVerdict) {
    std::vector<std::string> words = agentEmulator();
    words.emplace_back(readLink("/proc/self/exe"));
    words.emplace_back("--gtest_filter=KAuthRunnerTest.TraceTellsTheOutcomeAndNeverShowsTheWholeCode");
    const RunResult run = runProgram(words, 100);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
}

// The parent process of pid from /proc/PID/stat, or 0 when there is no such process. A zombie
// counts as gone: it runs nothing any more.
pid_t runningParentOf(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos || nameEnd + 4 > stat.size()) return 0;
    const char state = stat[nameEnd + 2];
    if (state == 'Z' || state == 'X') return 0;
    return static_cast<pid_t>(std::atol(stat.c_str() + nameEnd + 4));
}

// The child of parent that has library mapped, waiting for it at most timeoutSeconds; -1 if none.
pid_t childWithLibrary(pid_t parent, const std::string& library, double timeoutSeconds) {
    const auto start = Clock::now();
    while (secondsSince(start) < timeoutSeconds) {
        if (DIR* proc = opendir("/proc")) {
            pid_t found = -1;
            while (const dirent* entry = readdir(proc)) {
                const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
                if (pid <= 0 || runningParentOf(pid) != parent) continue;
                const std::string maps = readFile("/proc/" + std::to_string(pid) + "/maps");
                if (maps.find(library) != std::string::npos) found = pid;
            }
            closedir(proc);
            if (found > 0) return found;
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    return -1;
}

bool goneWithin(pid_t pid, double timeoutSeconds) {
    const auto start = Clock::now();
    while (secondsSince(start) < timeoutSeconds) {
        if (runningParentOf(pid) == 0) return true;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
}

// The agent ended by a signal while the library hangs takes its child with it. A library that
// drops the death signal still ends with the child's own bound, even when the agent is killed
// outright.
TEST(KAuthRunnerTest, AgentEndedBySignalLeavesNoChildBehind) {
    struct SignalCase {
        int signal;
        const char* library;
        double goneWithin;  // seconds after the agent ended
    };
    const double ownBound = std::chrono::duration<double>(KAuthRunner::TIMEOUT).count() + 1;
    const SignalCase cases[] = {
        {SIGTERM, STANDIN_SLEEPS, 2},
        {SIGINT, STANDIN_SLEEPS, 2},
        {SIGHUP, STANDIN_SLEEPS, 2},
        {SIGKILL, STANDIN_SLEEPS_UNGUARDED, ownBound + 2},
    };
    for (const SignalCase& c : cases) {
        SCOPED_TRACE(strsignal(c.signal));
        TempDir dir;
        std::vector<std::string> words = agentEmulator();
        words.push_back(copyAgentTo(dir.path()));
        for (const char* arg : {"-f", "ic", "-v", "2"}) words.emplace_back(arg);
        const std::string library = dir.file("duduredaroz.so");
        writeFile(library, readFile(c.library));
        BackgroundProgram agent(words, dir.file("output"));
        ASSERT_TRUE(agent.started());
        const pid_t child = childWithLibrary(agent.pid(), library, 20);
        ASSERT_GT(child, 0) << "the agent started no child with the library";
        // Time for the library to reach its hanging entry point.
        std::this_thread::sleep_for(milliseconds(300));
        const int status = agent.stop(c.signal, 10);
        EXPECT_TRUE(status != -1 && WIFSIGNALED(status)) << status;
        const bool gone = goneWithin(child, c.goneWithin);
        EXPECT_TRUE(gone) << "the child outlived the agent";
        if (!gone) kill(child, SIGKILL);
        EXPECT_EQ(readFile(dir.file("output")), "");
    }
}

// A launcher that ignores or blocks SIGALRM passes that on through exec, and the child would
// inherit it: its own alarm, the last guard when the library drops the death signal, would then
// do nothing. The agent restores it at start, so the child still ends by its own bound.
TEST(KAuthRunnerTest, ChildsOwnBoundHoldsWhenTheLauncherIgnoredAlarms) {
    const double ownBound = std::chrono::duration<double>(KAuthRunner::TIMEOUT).count() + 1;
    TempDir dir;
    std::vector<std::string> words = {"env", "--ignore-signal=ALRM", "--block-signal=ALRM"};
    for (const std::string& word : agentEmulator()) words.push_back(word);
    words.push_back(copyAgentTo(dir.path()));
    for (const char* arg : {"-f", "ic", "-v", "2"}) words.emplace_back(arg);
    const std::string library = dir.file("duduredaroz.so");
    writeFile(library, readFile(STANDIN_SLEEPS_UNGUARDED));
    BackgroundProgram agent(words, dir.file("output"));
    ASSERT_TRUE(agent.started());
    const pid_t child = childWithLibrary(agent.pid(), library, 20);
    ASSERT_GT(child, 0) << "the agent started no child with the library";
    std::this_thread::sleep_for(milliseconds(300));
    const int status = agent.stop(SIGKILL, 10);
    EXPECT_TRUE(status != -1 && WIFSIGNALED(status)) << status;
    const bool gone = goneWithin(child, ownBound + 2);
    EXPECT_TRUE(gone) << "the child outlived the agent";
    if (!gone) kill(child, SIGKILL);
}

// Under a process limit that leaves no room (RLIMIT_NPROC 0, for a user other than root) neither
// the library's child nor the C library's lookup thread can start. The trace names the error for
// each, instead of leaving an empty code unexplained and calling the lookup "no address".
TEST(KAuthRunnerTest, ProcessLimitIsTracedForTheChildAndForTheNameLookup) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the agent as another user";
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    writeFile(dir.file("oem.ini"), "[Server]\nCustomICServer=http://collector.test:9\n");
    writeFile(dir.file("duduredaroz.so"), readFile(STANDIN_BOTH));
    std::vector<std::string> words = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                      "prlimit", "--nproc=0"};
    for (const std::string& word : agentEmulator()) words.push_back(word);
    words.push_back(copyAgentTo(dir.path()));
    for (const char* arg : {"-f", "ic", "-v", "2"}) words.emplace_back(arg);
    const ScopedEnvironment traced("USAGE_AGENT_DEBUG", "1");
    const RunResult run = runProgram(words);
    if (!agentEmulator().empty() && run.err.find("executable's directory") == std::string::npos) {
        GTEST_SKIP() << "the emulator cannot start without threads of its own: " << run.err;
    }
    const std::string limit = std::strerror(EAGAIN);
    EXPECT_TRUE(containsInOrder(
        run.err, {"authorization library: the child could not be started: " + limit,
                  "looking up collector.test: the lookup could not run: " + limit}))
        << run.err;
}

}  // namespace
