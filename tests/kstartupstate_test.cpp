// SPDX-License-Identifier: Apache-2.0
// The agent started as careless launchers start it: with standard descriptors closed, with
// signals ignored or blocked, in a background job on a terminal that stops such jobs' writes.
#include "kstartupstate.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agentpaths.h"
#include "sandboxtools.h"
#include "standinpaths.h"
#include "testserver.h"
#include "testsupport.h"

namespace {

// A traced run writes its trace to descriptor 2 whatever that is; with 2 closed at start, it
// must not become the collector's connection, and the record must arrive as it was made.
TEST(KStartupStateTest, ClosedDescriptorsAtStartKeepTheTraceOutOfTheRequest) {
    const std::vector<std::vector<int>> cases = {{2}, {1, 2}, {0, 2}, {0, 1, 2}, {0}, {1}};
    for (const std::vector<int>& closed : cases) {
        std::string shown;
        for (const int fd : closed) shown += std::to_string(fd) + " ";
        SCOPED_TRACE("closed: " + shown);
        TempDir dir;
        TestServer collector;
        writeFile(dir.file("oem.ini"), "[Server]\nCustomICServer=" + collector.url() + "\n");
        std::vector<std::string> words = agentEmulator();
        words.push_back(copyAgentTo(dir.path()));
        for (const char* arg : {"-f", "ic", "-v", "2"}) words.emplace_back(arg);
        const ScopedEnvironment traced("USAGE_AGENT_DEBUG", "1");
        StandardStreams streams;
        streams.closed = closed;
        const RunResult run = runProgram(words, 60, streams);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "");
        ASSERT_TRUE(collector.waitForRequests(1, 5));
        const std::string request = collector.requests().at(0);
        EXPECT_EQ(request.rfind("POST /api/usage/collect?encode=E1&info=", 0), 0u) << request;
        EXPECT_EQ(request.find(" ms "), std::string::npos) << request;
        EXPECT_EQ(collector.requests().size(), 1u);
    }
}

// A launcher that ignores SIGCHLD, or blocks it, passes that on through exec. Ignored, the
// kernel reaps the library's child at once and its answer is lost; the agent restores both.
TEST(KStartupStateTest, ChildSignalIgnoredOrBlockedByTheLauncherStillGivesTheCode) {
    const std::vector<std::vector<std::string>> launchers = {
        {"--ignore-signal=CHLD"}, {"--block-signal=CHLD"},
        {"--ignore-signal=CHLD", "--block-signal=CHLD"}};
    for (const std::vector<std::string>& launcher : launchers) {
        std::string shown;
        for (const std::string& word : launcher) shown += word + " ";
        SCOPED_TRACE(shown);
        TempDir dir;
        writeFile(dir.file("oem.ini"), "[Server]\nCustomICServer=http://127.0.0.1:9/\n");
        writeFile(dir.file("duduredaroz.so"), readFile(STANDIN_BOTH));
        std::vector<std::string> words = {"env"};
        words.insert(words.end(), launcher.begin(), launcher.end());
        for (const std::string& word : agentEmulator()) words.push_back(word);
        words.push_back(copyAgentTo(dir.path()));
        for (const char* arg : {"-f", "ic", "-v", "2"}) words.emplace_back(arg);
        const ScopedEnvironment dryRun("USAGE_AGENT_DEBUG", "dry-run");
        const RunResult run = runProgram(words);
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(containsInOrder(run.err, {"asked in a child", "code from mList, 11 characters"}))
            << run.err;
        EXPECT_EQ(run.err.find("child lost"), std::string::npos) << run.err;
    }
}

// What became of a traced agent started in a background job on a terminal set to "tostop":
// "exited N", "stopped" or "hung". Everything happens in a session of its own, with a new
// pseudo-terminal as its controlling terminal, bounded in time.
int tracedRunInABackgroundJob(const std::string& outputPath) {
    std::vector<std::string> words = agentEmulator();
    words.emplace_back(AGENT_PATH);
    for (const char* arg : {"-f", "mac", "-o"}) words.emplace_back(arg);
    words.push_back(outputPath);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t session = fork();
    if (session != 0) {
        int status = 0;
        waitpid(session, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
    }
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (setsid() == -1 || master == -1 || grantpt(master) != 0 || unlockpt(master) != 0) _exit(90);
    const int terminal = open(ptsname(master), O_RDWR);
    termios settings{};
    if (terminal == -1 || ioctl(terminal, TIOCSCTTY, 0) != 0 || tcgetattr(terminal, &settings) != 0) {
        _exit(91);
    }
    settings.c_lflag |= TOSTOP;
    if (tcsetattr(terminal, TCSANOW, &settings) != 0) _exit(92);
    const pid_t agent = fork();
    if (agent == 0) {
        // A job of its own, not the terminal's foreground one.
        setpgid(0, 0);
        dup2(terminal, 2);
        setenv("USAGE_AGENT_DEBUG", "1", 1);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    setpgid(agent, agent);
    (void)fcntl(master, F_SETFL, O_NONBLOCK);
    const auto start = std::chrono::steady_clock::now();
    while (secondsSince(start) < 60) {
        char drained[4096];
        while (read(master, drained, sizeof drained) > 0) {
        }
        int status = 0;
        const pid_t done = waitpid(agent, &status, WNOHANG | WUNTRACED);
        if (done == agent && WIFSTOPPED(status)) {
            kill(agent, SIGKILL);
            waitpid(agent, &status, 0);
            _exit(1);
        }
        if (done == agent) _exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(agent, SIGKILL);
    _exit(3);
}

TEST(KStartupStateTest, TracedRunInABackgroundJobIsNotStoppedByTheTerminal) {
    TempDir dir;
    const int outcome = tracedRunInABackgroundJob(dir.file("mac.txt"));
    if (outcome >= 90 && outcome <= 92) GTEST_SKIP() << "no pseudo-terminal here (" << outcome << ")";
    EXPECT_EQ(outcome, 0) << "1: stopped by the terminal, 2: failed, 3: hung";
    EXPECT_TRUE(fileExists(dir.file("mac.txt")));
}

}  // namespace
