// SPDX-License-Identifier: Apache-2.0
// The agent started with standard descriptors closed, as a careless launcher starts it.
#include "kstandardstreams.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandboxtools.h"
#include "testserver.h"
#include "testsupport.h"

namespace {

// A traced run writes its trace to descriptor 2 whatever that is; with 2 closed at start, it
// must not become the collector's connection, and the record must arrive as it was made.
TEST(KStandardStreamsTest, ClosedDescriptorsAtStartKeepTheTraceOutOfTheRequest) {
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

}  // namespace
