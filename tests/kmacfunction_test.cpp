// SPDX-License-Identifier: Apache-2.0
// The "mac" function in process and through the real binary. Runs that need a known address
// happen inside network namespaces made for the test (see netnssandbox.h).
#include "kmacfunction.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kcommandline.h"
#include "khardwareinfo.h"
#include "kutil.h"
#include "netnssandbox.h"
#include "sandboxtools.h"
#include "agentpaths.h"
#include "testsupport.h"

namespace {

using Args = std::vector<std::string>;

// Runs the function in this process and returns what run gives back: 0 on success and -1 on each
// failure the tests below expect. runAgent runs the built binary instead, which reports the same
// failures as exit status 255.
int runInProcess(const Args& args) {
    Argv argv(args);
    const KCommandLine commandLine(argv.argc(), argv.argv());
    KMACFunction function;
    return function.run(commandLine);
}

// Puts each argument in brackets so empty and trailing arguments stay visible in failure messages;
// {"-f", "mac", "-o", ""} shows as [-f][mac][-o][].
std::string shown(const Args& args) {
    std::string text;
    for (const std::string& a : args) text += "[" + a + "]";
    return text;
}

// The sandbox every run with a known address uses: its smallest qualifying address is
// 0A-BC-DE-F0-12-34.
NetworkSetup oneKnownAddress() {
    // A veth pair gives two addresses inside the sandbox, and 0a:bc:de:f0:12:34 sorts before
    // be:ef:00:00:00:01. So the tests expect 0A-BC-DE-F0-12-34, which the trace test reports as
    // "the smallest".
    NetworkSetup setup;
    setup.commands = {{"ip", "link", "add", "name", "va", "address", "be:ef:00:00:00:01", "type",
                       "veth", "peer", "name", "vb", "address", "0a:bc:de:f0:12:34"}};
    // Marking lo as virtual is what makes the trace print "lo: skipped, virtual".
    setup.virtualNames = {"lo"};
    return setup;
}

TEST(KMACFunctionTest, NameIsMac) { EXPECT_EQ(KMACFunction::function(), "mac"); }

TEST(KMACFunctionTest, WritesTheBase64OfTheAddressInProcessAndThroughTheBinary) {
    TempDir dir;
    const std::string inProcess = dir.file("in-process"), binary = dir.file("binary");
    // The binary's target starts with 101 bytes, more than the result. The 24-byte size check
    // below therefore proves the old content is truncated and not merely overwritten at its start.
    writeFile(binary, std::string(100, 'x') + "\n");
    const SandboxOutcome outcome = runInNetworkSandbox(oneKnownAddress(), [&](const std::string&) {
        const int own = runInProcess({"-f", "mac", "-o", inProcess});
        const RunResult agent = runAgent({"-f", "mac", "-o", binary});
        // Both results and everything the agent printed go into one string, so "0 0 []" means both
        // runs succeeded and the agent printed nothing at all.
        return std::to_string(own) + " " + std::to_string(agent.status) + " [" + agent.out +
               agent.err + "]";
    });
    ASSERT_SANDBOX_DONE(outcome);
    EXPECT_EQ(outcome.text, "0 0 []");
    for (const std::string& path : {inProcess, binary}) {
        SCOPED_TRACE(path);
        const std::string content = readFile(path);
        // The address text is 17 bytes long, and 17 bytes encode to 6 groups of 4 Base64
        // characters, 24 in all, with one '=' of padding.
        EXPECT_EQ(content.size(), 24u);
        EXPECT_EQ(content.find('\n'), std::string::npos);
        EXPECT_EQ(base64Decode(content), "0A-BC-DE-F0-12-34");
    }
}

TEST(KMACFunctionTest, NoQualifyingAdapterEmptiesTheFileAndSucceeds) {
    TempDir dir;
    const std::string inProcess = dir.file("in-process"), binary = dir.file("binary");
    writeFile(inProcess, "old content");
    writeFile(binary, "old content");
    // An empty setup leaves no qualifying adapter. Both runs must still succeed and leave the file
    // in place, cut to zero bytes.
    const SandboxOutcome outcome = runInNetworkSandbox(NetworkSetup{}, [&](const std::string&) {
        const int own = runInProcess({"-f", "mac", "-o", inProcess});
        const RunResult agent = runAgent({"-f", "mac", "-o", binary});
        return std::to_string(own) + " " + std::to_string(agent.status);
    });
    ASSERT_SANDBOX_DONE(outcome);
    EXPECT_EQ(outcome.text, "0 0");
    EXPECT_TRUE(fileExists(inProcess));
    EXPECT_EQ(readFile(inProcess), "");
    EXPECT_TRUE(fileExists(binary));
    EXPECT_EQ(readFile(binary), "");
}

// Traced, a run tells each adapter's fate, the choice and the file; untraced it prints nothing.
TEST(KMACFunctionTest, TraceShowsSkippedAndChosenAdaptersAndTheFile) {
    TempDir dir;
    const std::string path = dir.file("mac.txt");
    const SandboxOutcome outcome = runInNetworkSandbox(oneKnownAddress(), [&](const std::string&) {
        // The trace variable is set only for this run. Because the agent's stdout must stay empty
        // ("0 []"), the trace lines, in their order, have to come from stderr.
        const ScopedEnvironment debug("USAGE_AGENT_DEBUG", "yes");
        const RunResult agent = runAgent({"-f", "mac", "-o", path});
        return std::to_string(agent.status) + " [" + agent.out + "]\n" + agent.err;
    });
    ASSERT_SANDBOX_DONE(outcome);
    EXPECT_TRUE(containsInOrder(outcome.text, {"0 []\n", "lo: skipped, virtual",
                                               "0A-BC-DE-F0-12-34, the smallest", path}));
    EXPECT_EQ(base64Decode(readFile(path)), "0A-BC-DE-F0-12-34");
}

TEST(KMACFunctionTest, FailedWriteIsAFailure) {
    const SandboxOutcome outcome = runInNetworkSandbox(oneKnownAddress(), [](const std::string&) {
        // Writes to /dev/full fail with "no space left on device", so the run succeeds in every
        // step except the write itself.
        const int own = runInProcess({"-f", "mac", "-o", "/dev/full"});
        const RunResult agent = runAgent({"-f", "mac", "-o", "/dev/full"});
        return std::to_string(own) + " " + std::to_string(agent.status) + " [" + agent.out +
               agent.err + "]";
    });
    ASSERT_SANDBOX_DONE(outcome);
    EXPECT_EQ(outcome.text, "-1 255 []");
}

TEST(KMACFunctionTest, BinaryWritesWhatTheClassFindsOnThisMachine) {
    TempDir dir;
    const std::string path = dir.file("mac.txt");
    // Prefilled without a newline, so reading back exactly the class's answer shows the old bytes
    // were replaced.
    writeFile(path, std::string(100, 'x'));
    const RunResult result = runAgent({"-f", "mac", "-o", path});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_EQ(readFile(path), KUtil::base64Encode(KHardwareInfo::mac()));
}

TEST(KMACFunctionTest, BinaryRejectsUnusableOutputOptionsWithoutWriting) {
    TempDir dir;
    const std::string first = dir.file("first"), second = dir.file("second");
    const std::string inMissingDir = dir.file("missing/mac.txt");
    // Six cases: no -o, -o without a value, two values, an empty path, a path whose directory is
    // missing, and a directory.
    const Args cases[] = {
        {"-f", "mac"},
        {"-f", "mac", "-o"},
        {"-f", "mac", "-o", first, second},
        {"-f", "mac", "-o", ""},
        {"-f", "mac", "-o", inMissingDir},
        {"-f", "mac", "-o", dir.path()},
    };
    for (const Args& args : cases) {
        const RunResult result = runAgent(args);
        EXPECT_EQ(result.status, 255) << shown(args);
        EXPECT_EQ(result.out + result.err, "") << shown(args);
        EXPECT_FALSE(fileExists(first)) << shown(args);
        EXPECT_FALSE(fileExists(second)) << shown(args);
        // Rejecting a path in a missing directory must not create that directory.
        EXPECT_FALSE(fileExists(dir.file("missing"))) << shown(args);
    }
}

TEST(KMACFunctionTest, RunChecksItsOwnSelectionAndOutputOptionBeforeTouchingTheFile) {
    TempDir dir;
    const std::string path = dir.file("mac.txt");
    // Unlike the binary cases, these also cover the function selection: no -f, -f without a name,
    // two names, another function, and "MAC", since the name is matched case-sensitively.
    const Args cases[] = {
        {},
        {"-o", path},
        {"-f", "-o", path},
        {"-f", "mac", "ic", "-o", path},
        {"-f", "ic", "-o", path},
        {"-f", "MAC", "-o", path},
        {"-f", "mac"},
        {"-f", "mac", "-o"},
        {"-f", "mac", "-o", path, path},
        {"-f", "mac", "-o", ""},
        {"-f", "mac", "-o", dir.file("missing/mac.txt")},
    };
    for (const Args& args : cases) {
        // The file is reset before each case, so each case is checked on its own against intact
        // old content.
        writeFile(path, "old content");
        EXPECT_EQ(runInProcess(args), -1) << shown(args);
        EXPECT_EQ(readFile(path), "old content") << shown(args);
    }
    // The final valid run does change the file, which shows the path is writable and the failures
    // above came from the options.
    EXPECT_EQ(runInProcess({"-f", "mac", "-o", path}), 0);
    EXPECT_NE(readFile(path), "old content");
}

// ---- failures that must give 255 and leave the old file whole ----

std::string quoted(const std::string& word) { return shellQuoted(word); }

TEST(KMACFunctionTest, FileSizeLimitFailsWithoutTouchingTheOldFile) {
    TempDir dir;
    const std::string path = dir.file("mac.txt");
    writeFile(path, "old identity");
    // "ulimit -f 0" forbids writing any byte. The run must end through exit status 255, not a
    // signal, and the old file must stay as it was.
    const RunResult result = runAgentLimited("ulimit -f 0", {"-f", "mac", "-o", path});
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_EQ(readFile(path), "old identity");
}

// A tight descriptor limit must not turn into the "no physical adapter" answer: the agent holds
// one descriptor at a time while it looks for the address, so with one beyond the standard
// streams it still finds it. Writing the file takes two: the directory that was judged and the
// file opened in it.
TEST(KMACFunctionTest, TightDescriptorLimitStillGivesTheRealAnswer) {
    if (!agentEmulator().empty()) GTEST_SKIP() << "the emulator needs descriptors of its own";
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer needs descriptors of its own";
#endif
    TempDir dir;
    const std::string path = dir.file("mac.txt");
    writeFile(path, "old identity");
    // Descriptors the test runner leaked to this process are closed first, so that exactly the
    // standard streams are open when the limit applies.
    std::fflush(nullptr);
    // The closes and the limit run in a forked child so the test process keeps its descriptors.
    // The flush just before keeps buffered test output from being written twice.
    const pid_t pid = fork();
    if (pid == 0) {
        for (int fd = 3; fd < 4096; ++fd) close(fd);
        // Soft and hard limits of 5 leave descriptors 0 to 2 plus the two needed to write: the
        // directory and the file in it.
        const rlimit limit{5, 5};
        setrlimit(RLIMIT_NOFILE, &limit);
        execl(AGENT_PATH, AGENT_PATH, "-f", "mac", "-o", path.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit leaves the copied state of the parent, such as
        // stdio buffers and exit handlers, alone.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The file must hold the same answer as an unlimited run, not the empty "no adapter" result.
    EXPECT_EQ(readFile(path), KUtil::base64Encode(KHardwareInfo::mac()));
}

TEST(KMACFunctionTest, StandardOutputIsWrittenInPlaceAndAPipeWithoutReaderFails) {
    const RunResult captured = runAgent({"-f", "mac", "-o", "/dev/stdout"});
    EXPECT_EQ(captured.status, 0);
    // Written in place into the captured pipe: exactly the Base64 text, with no newline.
    EXPECT_EQ(captured.out, KUtil::base64Encode(KHardwareInfo::mac()));
    EXPECT_EQ(captured.err, "");

    // The pipe's only reader is gone before the agent starts.
    const RunResult broken = runProgram({"sh", "-c", "exec 3>&1; (sleep 0.2;" +
                                            [] {
                                                // Builds the emulator prefix as shell-quoted words,
                                                // so the shell line also works under emulation; it
                                                // stays empty when there is no emulator.
                                                std::string words;
                                                for (const std::string& w : agentEmulator())
                                                    words += " " + quoted(w);
                                                return words;
                                            }() +
                                            " " + quoted(std::string(AGENT_PATH)) +
                                            " -f mac -o /dev/stdout; echo \"status $?\" >&3) | true"});
    // "exec 3>&1" keeps the real stdout on descriptor 3. The subshell's stdout is a pipe into
    // `true`, which exits at once, so after the sleep the agent writes to a pipe with no reader.
    // The status echoed through descriptor 3 must be 255; death by SIGPIPE would show as 141.
    EXPECT_EQ(broken.out, "status 255\n");
    EXPECT_EQ(broken.err, "");
}

TEST(KMACFunctionTest, FifoWithoutReaderFailsAtOnce) {
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // With no reader, opening the FIFO for writing would block. The run must neither time out nor
    // take more than 10 seconds.
    const RunResult result = runAgent({"-f", "mac", "-o", fifo}, "", 30);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 255);
    EXPECT_LT(result.seconds, 10.0);
}

TEST(KMACFunctionTest, AdaptersThatCouldNotBeLookedAtAreAFailure) {
    TempDir dir;
    const std::string binary = dir.file("binary");
    writeFile(binary, "old content");
    NetworkSetup noVirtualDirectory = oneKnownAddress();
    // Without the directory the sandbox would otherwise provide, adapters cannot be judged. That
    // must end in 255 with the old content kept, not in a chosen or empty answer.
    noVirtualDirectory.virtualDirectoryExists = false;
    const SandboxOutcome outcome =
        runInNetworkSandbox(noVirtualDirectory, [&](const std::string&) {
            const RunResult agent = runAgent({"-f", "mac", "-o", binary});
            return std::to_string(agent.status) + " [" + agent.out + agent.err + "]";
        });
    ASSERT_SANDBOX_DONE(outcome);
    EXPECT_EQ(outcome.text, "255 []");
    EXPECT_EQ(readFile(binary), "old content");
}

TEST(KMACFunctionTest, AdapterTableMissingWithoutProcIsAFailure) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an agent built with AddressSanitizer cannot start without /proc";
#else
    TempDir dir;
    const std::string path = dir.file("mac.txt");
    writeFile(path, "old content");
    // Without /proc the adapter table is unreadable, which again must fail rather than look like
    // "no adapter".
    const SandboxOutcome outcome = runWithoutProc([&] {
        const RunResult agent = runAgent({"-f", "mac", "-o", path});
        return std::to_string(agent.status) + " [" + agent.out + agent.err + "]";
    });
    ASSERT_SANDBOX_DONE(outcome);
    EXPECT_EQ(outcome.text, "255 []");
    EXPECT_EQ(readFile(path), "old content");
#endif
}

// ---- links in shared directories ----

constexpr uid_t NOBODY = 65534;
// A user id other than root and NOBODY, so its links belong neither to the runner nor to the
// directory's owner.
constexpr uid_t PLANTER = 4242;  // another user, who may plant links in a shared directory

// The agent as root, or as nobody through setpriv.
RunResult runAgentAs(uid_t user, const std::string& agent, const Args& args) {
    // setpriv sets the real and effective user and group ids and clears supplementary groups. The
    // emulator words follow it, so the emulator runs as that user too.
    Args words;
    if (user != 0) {
        words = {"setpriv", "--reuid=" + std::to_string(user), "--regid=" + std::to_string(user),
                 "--clear-groups"};
    }
    for (const std::string& word : agentEmulator()) words.push_back(word);
    words.push_back(agent);
    words.insert(words.end(), args.begin(), args.end());
    return runProgram(words);
}

// In a sticky, world-writable directory a link is followed only when it belongs to the
// directory's owner (root here) or to the user running the agent; anyone else's link gives 255
// and touches nothing, existing target or not. Elsewhere links are followed as before.
TEST(KMACFunctionTest, LinkPlantedInASharedDirectoryIsNotFollowed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant links as other users";
    struct LinkCase {
        uid_t runner;
        uid_t linkOwner;
        mode_t directoryMode;
        bool dangling;
        bool followed;
    };
    // The first three cases, another user's link in a sticky directory, are refused whoever runs
    // the agent and whether or not the target exists. The next three, links owned by the runner or
    // by root, are followed. The last two use a plain 0777 directory, where even a dangling link
    // is followed.
    const LinkCase cases[] = {
        {0, PLANTER, 01777, false, false},
        {NOBODY, PLANTER, 01777, false, false},
        {0, PLANTER, 01777, true, false},
        {0, 0, 01777, false, true},
        {NOBODY, NOBODY, 01777, false, true},
        {NOBODY, 0, 01777, false, true},
        {0, PLANTER, 0777, false, true},
        {0, PLANTER, 0777, true, true},
    };
    const std::string expected = KUtil::base64Encode(KHardwareInfo::mac());
    for (const LinkCase& c : cases) {
        SCOPED_TRACE("runner " + std::to_string(c.runner) + ", link owner " +
                     std::to_string(c.linkOwner) +
                     (c.directoryMode & S_ISVTX ? ", sticky directory" : ", plain directory") +
                     (c.dangling ? ", dangling" : ""));
        TempDir dir;
        // Made 0755 so NOBODY can reach the copied agent and the shared directory inside it.
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        const std::string agent = copyAgentTo(dir.path());
        const std::string shared = dir.file("shared"), link = shared + "/mac.txt";
        const std::string target = dir.file("target");
        ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
        // The mode is set by chmod after mkdir because mkdir's mode is reduced by the umask; only
        // chmod gives exactly 01777 or 0777.
        ASSERT_EQ(chmod(shared.c_str(), c.directoryMode), 0);
        if (!c.dangling) {
            writeFile(target, "victim");
            // The target is writable by anyone, so a refusal comes from the agent's link rule and
            // not from file permissions.
            ASSERT_EQ(chmod(target.c_str(), 0666), 0);
        } else {
            // Anyone may create the missing target beside the agent, had the link been followed.
            ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
        }
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        // lchown changes the owner of the link itself, not of its target.
        ASSERT_EQ(lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);
        const RunResult run = runAgentAs(c.runner, agent, {"-f", "mac", "-o", link});
        EXPECT_EQ(run.out + run.err, "");
        EXPECT_EQ(run.status, c.followed ? 0 : 255);
        // When the link is not followed, the target keeps "victim", or stays missing when the link
        // dangles (read back as "").
        EXPECT_EQ(readFile(target), c.followed ? expected : c.dangling ? "" : "victim");
        EXPECT_EQ(fileExists(target), c.followed || !c.dangling);
        struct stat info {};
        ASSERT_EQ(lstat(link.c_str(), &info), 0);
        // Whatever happens, the link must still be a link, not replaced by a file.
        EXPECT_TRUE(S_ISLNK(info.st_mode));
    }
}

// A link of another user in a shared directory, standing for a directory on the way to the file,
// must not lead the agent into a private directory: neither overwriting a 0600 file in a 0700
// directory nor creating one there, whether root or an unprivileged user runs it.
TEST(KMACFunctionTest, PlantedLinkToADirectoryDoesNotLeadIntoIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant links as other users";
    noteKernelGuardsLinks();
    for (const uid_t runner : {uid_t{0}, NOBODY}) {
        for (const char* name : {"secret", "new"}) {
            SCOPED_TRACE("runner " + std::to_string(runner) + ", " + name);
            TempDir dir;
            ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
            const std::string agent = copyAgentTo(dir.path());
            const std::string shared = dir.file("shared"), victim = dir.file("private");
            ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
            ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
            ASSERT_EQ(mkdir(victim.c_str(), 0700), 0);
            writeFile(victim + "/secret", "victim");
            ASSERT_EQ(chmod((victim + "/secret").c_str(), 0600), 0);
            // The private directory and file belong to the runner, so permissions alone would
            // allow the write. Only the planted link must stop it.
            ASSERT_EQ(chown(victim.c_str(), runner, runner), 0);
            ASSERT_EQ(chown((victim + "/secret").c_str(), runner, runner), 0);
            ASSERT_EQ(symlink(victim.c_str(), (shared + "/d").c_str()), 0);
            ASSERT_EQ(lchown((shared + "/d").c_str(), PLANTER, PLANTER), 0);
            const RunResult run =
                runAgentAs(runner, agent, {"-f", "mac", "-o", shared + "/d/" + name});
            EXPECT_EQ(run.out + run.err, "");
            EXPECT_EQ(run.status, 255);
            EXPECT_EQ(readFile(victim + "/secret"), "victim");
            EXPECT_FALSE(fileExists(victim + "/new"));
        }
    }
}

}  // namespace
