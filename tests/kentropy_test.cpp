// SPDX-License-Identifier: Apache-2.0
#include "kentropy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "agentpaths.h"
#include "ktruststore.h"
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

}  // namespace
