// SPDX-License-Identifier: Apache-2.0
#include "kentropy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "agentpaths.h"
#include "ktrace.h"
#include "ktruststore.h"
#include "nogetrandom.h"
#include "testsupport.h"
#include "tlstestserver.h"

namespace {

using Clock = KEntropy::Clock;

TEST(KEntropyTest, BytesComeFromTheKernelAndDifferEachTime) {
    unsigned char first[64] = {}, second[64] = {};
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    ASSERT_TRUE(KEntropy::fill(first, sizeof first, deadline));
    ASSERT_TRUE(KEntropy::fill(second, sizeof second, deadline));
    EXPECT_NE(std::memcmp(first, second, sizeof first), 0);
    // Every kernel the tests run on has getrandom (3.17 and later).
    EXPECT_EQ(KEntropy::lastSource(), KEntropy::Source::GetRandom);
    EXPECT_TRUE(KEntropy::fill(first, 0, deadline));
}

// On a kernel without getrandom the agent still makes its TLS session, from /dev/urandom once
// /dev/random says the pool is ready. The launcher of the tests takes the call away with a
// seccomp filter.
TEST(KEntropyTest, WithoutGetrandomTheAgentReadsUrandomAndDelivers) {
    if (!agentEmulator().empty()) {
        GTEST_SKIP() << "qemu-user refuses seccomp filters, so getrandom cannot be taken away";
    }
    if (!NginxTlsServer::available() || !TestPki::available()) {
        GTEST_SKIP() << "nginx or openssl is not installed";
    }
    const TestPki pki;
    ASSERT_TRUE(pki.ok() && pki.make("leaf", TestPki::Issue::Valid));
    const NginxTlsServer server(pki.dir() + "/leaf.crt", pki.dir() + "/leaf.key", "",
                                NginxTlsServer::answering("success"));
    ASSERT_TRUE(server.running()) << server.errorLog();
    const TempDir dir;
    writeFile(dir.file("oem.ini"), "[Server]\nCustomICServer=" + server.url() + "\n");
    const ScopedEnvironment trust(KTrustStore::CERT_FILE_VARIABLE, pki.caFile());
    const ScopedEnvironment trace("USAGE_AGENT_DEBUG", "1");
    const RunResult run = runProgram({NO_GETRANDOM_PATH, copyAgentTo(dir.path()), "-f", "ic", "-v", "2"});
    if (run.status == 125) GTEST_SKIP() << "this kernel refuses the test's seccomp filter";
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("random bytes from /dev/urandom"), std::string::npos) << run.err;
    EXPECT_EQ(server.handshakes(), std::vector<std::string>{"TLSv1.3 localhost"});
}

// What KEntropy::fill gives on a kernel without getrandom, in a child process whose mount
// namespace puts each planted file over its device: "filled" or "failed", then the trace; or why
// the child could not be made as asked. Bounded: the child ends by its alarm.
std::string fillWithoutGetrandom(const std::vector<std::pair<std::string, std::string>>& planted,
                                 const TempDir& dir) {
    const std::string report = dir.file("report");
    writeFile(report, "");
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        const int out = open(report.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            _exit(124);
        }
        for (const auto& file : planted) {
            if (mount(file.first.c_str(), file.second.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(124);
        }
        if (!refuseGetrandom()) _exit(125);
        KTrace::init("1", out, out);
        unsigned char bytes[32];
        const bool filled = KEntropy::fill(bytes, sizeof bytes, Clock::now() + std::chrono::seconds(5));
        const std::string verdict = filled ? "filled\n" : "failed\n";
        (void)!write(out, verdict.data(), verdict.size());
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 124) return "no mount namespace";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 125) return "no seccomp";
    if (!WIFEXITED(status)) return "child ended by signal " + std::to_string(WTERMSIG(status));
    return readFile(report);
}

// Without getrandom, only the kernel's character devices count. A regular file planted over
// /dev/urandom made two runs send the same ClientHello random; one over /dev/random would say
// the pool is ready whatever it is; a FIFO would hold the run up. Each fails, and says why.
TEST(KEntropyTest, WithoutGetrandomOnlyCharacterDevicesCount) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    const TempDir dir;
    writeFile(dir.file("plain"), std::string(4096, '\0'));
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
    const struct {
        std::vector<std::pair<std::string, std::string>> planted;
        std::vector<std::string> expected;
    } cases[] = {
        {{}, {"filled"}},
        {{{dir.file("plain"), "/dev/urandom"}},
         {"/dev/urandom is not a character device", "failed"}},
        {{{dir.file("plain"), "/dev/random"}}, {"/dev/random is not a character device", "failed"}},
        {{{dir.file("fifo"), "/dev/urandom"}},
         {"/dev/urandom is not a character device", "failed"}},
    };
    for (const auto& c : cases) {
        const std::string seen = fillWithoutGetrandom(c.planted, dir);
        if (seen == "no seccomp") GTEST_SKIP() << "seccomp filters are refused here";
        if (seen == "no mount namespace") GTEST_SKIP() << "no mount namespace can be made here";
        EXPECT_TRUE(containsInOrder(seen, c.expected))
            << (c.planted.empty() ? "nothing planted" : c.planted[0].second) << ": " << seen;
    }
}

}  // namespace
