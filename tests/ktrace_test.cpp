// SPDX-License-Identifier: Apache-2.0
#include "ktrace.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agentpaths.h"
#include "khardwareinfo.h"
#include "kutil.h"
#include "netnssandbox.h"
#include "sandboxtools.h"
#include "khttptunnel.h"
#include "testserver.h"
#include "testsupport.h"

namespace {

// Sends the trace and the dry-run requests into two files, and silences the trace again after.
class KTraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_trace = fileDescriptor("trace");
        m_requests = fileDescriptor("requests");
    }
    void TearDown() override {
        KTrace::init(nullptr);
        ::close(m_trace);
        ::close(m_requests);
    }
    void start(const char* setting) { KTrace::init(setting, m_trace, m_requests); }
    std::string trace() const { return readFile(m_dir.file("trace")); }
    std::string requests() const { return readFile(m_dir.file("requests")); }

private:
    int fileDescriptor(const std::string& name) {
        writeFile(m_dir.file(name), "");
        return ::open(m_dir.file(name).c_str(), O_WRONLY | O_APPEND);
    }

    TempDir m_dir;
    int m_trace = -1;
    int m_requests = -1;
};

TEST_F(KTraceTest, SettingChoosesTheMode) {
    struct Case {
        const char* setting;
        bool enabled;
        bool dryRun;
    };
    const Case cases[] = {
        {nullptr, false, false}, {"", false, false},      {"1", true, false},
        {"0", true, false},      {"yes", true, false},    {"dry-run", true, true},
        {"DRY-RUN", true, false}, {"dry-run ", true, false},
    };
    for (const Case& c : cases) {
        start(c.setting);
        EXPECT_EQ(KTrace::enabled(), c.enabled) << (c.setting ? c.setting : "(unset)");
        EXPECT_EQ(KTrace::dryRun(), c.dryRun) << (c.setting ? c.setting : "(unset)");
    }
}

TEST_F(KTraceTest, EventsAreLinesWithTheTimeWhenOnAndNothingWhenOff) {
    start(nullptr);
    KTrace::event("silent %d", 1);
    KTrace::request("GET / HTTP/1.1\r\n\r\n");
    start("1");
    KTrace::event("first %s", "event");
    KTrace::event("second %d", 2);
    KTrace::request("not in a traced run either");
    EXPECT_EQ(requests(), "");
    const std::string lines = trace();
    EXPECT_EQ(lines.find("silent"), std::string::npos);
    const size_t first = lines.find(" ms first event\n");
    const size_t second = lines.find(" ms second 2\n");
    ASSERT_NE(first, std::string::npos) << lines;
    ASSERT_NE(second, std::string::npos) << lines;
    EXPECT_LT(first, second);
}

TEST_F(KTraceTest, DryRunWritesRequestBytesAsTheyAre) {
    start("dry-run");
    const std::string bytes("POST /a HTTP/1.1\r\nhost:x\r\n\r\n\0\xff", 30);
    KTrace::request(bytes);
    EXPECT_EQ(requests(), bytes);
}

// A proxy's credentials show only their scheme and length, in a request to a plain proxy and in
// a CONNECT; every other byte, the body's included, is as it would be sent.
TEST_F(KTraceTest, DryRunShowsNoProxyCredentials) {
    start("dry-run");
    const std::string hidden = "(16 characters not shown)";
    const struct {
        std::string sent;
        std::string shown;
    } cases[] = {
        {"POST http://c/ HTTP/1.1\r\nProxy-Authorization:Basic dXNlcjpzZWNyZXQ=\r\nhost:c\r\n\r\nbody",
         "POST http://c/ HTTP/1.1\r\nProxy-Authorization:Basic " + hidden + "\r\nhost:c\r\n\r\nbody"},
        {KHTTPTunnel::request("c", 443, "Basic dXNlcjpzZWNyZXQ="),
         "CONNECT c:443 HTTP/1.1\r\nHost: c:443\r\nProxy-Authorization: Basic " + hidden +
             "\r\n\r\n"},
        {"GET / HTTP/1.1\r\nproxy-authorization:  dXNlcjpzZWNyZXQ=XXXX\r\n\r\n",
         "GET / HTTP/1.1\r\nproxy-authorization:  (20 characters not shown)\r\n\r\n"},
        {"POST / HTTP/1.1\r\nhost:c\r\n\r\nx\r\nProxy-Authorization:Basic in-the-body",
         "POST / HTTP/1.1\r\nhost:c\r\n\r\nx\r\nProxy-Authorization:Basic in-the-body"},
        {"POST / HTTP/1.1\r\nX-Proxy-Authorization:Basic kept\r\n\r\n",
         "POST / HTTP/1.1\r\nX-Proxy-Authorization:Basic kept\r\n\r\n"},
    };
    std::string expected;
    for (const auto& c : cases) {
        KTrace::request(c.sent);
        expected += c.shown;
    }
    EXPECT_EQ(requests(), expected);
}

// The agent's dry run through a proxy with a user and password: the bytes a real run sends to
// the proxy, but for the credentials.
TEST(KTraceAgentTest, DryRunThroughAProxyShowsTheRequestWithoutTheCredentials) {
    TestServer proxy;
    TempDir dir;
    writeFile(dir.file("oem.ini"), "[Server]\nCustomICServer=http://collector.invalid:8080\n");
    const std::string agent = copyAgentTo(dir.path());
    const ScopedEnvironment set("http_proxy", "http://user:secret@127.0.0.1:" +
                                                  std::to_string(proxy.port()));
    const ScopedEnvironment unsetUpper("HTTP_PROXY", nullptr);
    const ScopedEnvironment unsetBypass("no_proxy", nullptr);
    const ScopedEnvironment unsetBypassUpper("NO_PROXY", nullptr);
    RunResult dry;
    {
        const ScopedEnvironment debug("USAGE_AGENT_DEBUG", "dry-run");
        dry = runAgent({"-f", "ic", "-v", "2"}, agent);
    }
    EXPECT_EQ(dry.status, 0);
    EXPECT_EQ(proxy.connections(), 0);
    const RunResult real = runAgent({"-f", "ic", "-v", "2"}, agent);
    EXPECT_EQ(real.status, 0);
    ASSERT_TRUE(proxy.waitForRequests(1, 5));
    std::string sent = proxy.requests().at(0);
    const std::string credentials = "dXNlcjpzZWNyZXQ=";
    const size_t at = sent.find("\r\nProxy-Authorization:Basic " + credentials + "\r\n");
    ASSERT_NE(at, std::string::npos) << sent;
    sent.replace(sent.find(credentials, at), credentials.size(), "(16 characters not shown)");
    EXPECT_EQ(dry.out, sent);
    EXPECT_EQ(dry.out.find(credentials), std::string::npos);
    EXPECT_EQ(dry.err.find(credentials), std::string::npos);
}

TEST_F(KTraceTest, OverlongEventIsCutButKeepsItsLineBreak) {
    start("1");
    KTrace::event("%s", std::string(10000, 'a').c_str());
    const std::string lines = trace();
    EXPECT_LT(lines.size(), 5000u);
    EXPECT_EQ(lines.back(), '\n');
    EXPECT_EQ(lines.find('\n'), lines.size() - 1);
}

TEST(KTraceTextTest, PrintableEscapesAndCuts) {
    EXPECT_EQ(KTrace::printable("success", 200), "success");
    EXPECT_EQ(KTrace::printable(std::string("a\r\n\t\0\\\x7f\xc3", 8), 200),
              "a\\r\\n\\x09\\x00\\\\\\x7f\\xc3");
    EXPECT_EQ(KTrace::printable("abcdef", 3), "abc...");
}

TEST(KTraceTextTest, RedactedShowsTheLengthAndAtMostAQuarterOfTheCharacters) {
    EXPECT_EQ(KTrace::redacted("SECRETCODE-12345"), "16 characters, starting \"SECR\"");
    EXPECT_EQ(KTrace::redacted("SECRETCODE-1234"), "15 characters, starting \"SEC\"");
    EXPECT_EQ(KTrace::redacted("SECRETCODE-1234-LONGER"), "22 characters, starting \"SECR\"");
    EXPECT_EQ(KTrace::redacted("ABCDEFGH"), "8 characters, starting \"AB\"");
    EXPECT_EQ(KTrace::redacted("ABCD"), "4 characters, starting \"A\"");
    EXPECT_EQ(KTrace::redacted("ABC"), "3 characters, starting \"\"");
    EXPECT_EQ(KTrace::redacted("A"), "1 characters, starting \"\"");
    EXPECT_EQ(KTrace::redacted(""), "0 characters, starting \"\"");
}

// Whatever a value holds, no byte that a terminal acts on reaches it: C0 controls, DEL, C1
// controls in UTF-8 and bytes that are not UTF-8 are escaped; other UTF-8 text stays.
TEST(KTraceTextTest, BytesATerminalWouldActOnAreEscapedInEveryLine) {
    struct EscapeCase {
        const char* value;
        const char* traced;
    };
    const EscapeCase cases[] = {
        {"plain \\ text", "plain \\ text"},
        {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
        {"tab\there\rCR", "tab\\x09here\\x0dCR"},
        {"del\x7f", "del\\x7f"},
        {"csi \xc2\x9b" "31m", "csi \\xc2\\x9b31m"},
        {"nel \xc2\x85", "nel \\xc2\\x85"},
        {"lone \x9b byte", "lone \\x9b byte"},
        {"cut \xe2\x82", "cut \\xe2\\x82"},
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0"},
    };
    for (const EscapeCase& c : cases) {
        const TraceCapture capture;
        KTrace::event("value %s.", c.value);
        const std::string line = capture.text();
        EXPECT_NE(line.find(std::string(" ms value ") + c.traced + ".\n"), std::string::npos) << line;
    }
    const TraceCapture capture;
    KTrace::event("%s", std::string(5000, '\x1b').c_str());
    const std::string cut = capture.text();
    EXPECT_LT(cut.size(), 4097u);
    EXPECT_EQ(cut.substr(cut.size() - 5), "\\x1b\n");
}

// ---- traced runs of the agent ----

// Values from the configuration files, the environment and the command line reach the trace
// escaped: the server of the attempt line, the trust store's path and the record's user name.
TEST(KTraceRunTest, ValuesFromOutsideReachTheTraceEscaped) {
    TempDir dir;
    // Any listener will do: the trust store is read once the connection stands.
    TestServer standard;
    const std::string store = dir.file("store\x1b[2J.pem");
    writeFile(store, "not a certificate\n");
    writeFile(dir.file("oem.ini"), "[Server]\nCustomICServer=http://127.0.0.1:1/\x1b]0;owned\x07\n");
    writeFile(dir.file("vorncheck.ini"),
              "[Server]\nICServer=https://127.0.0.1:" + std::to_string(standard.port()) + "\n");
    const ScopedEnvironment debug("USAGE_AGENT_DEBUG", "1");
    const ScopedEnvironment trustStore("SSL_CERT_FILE", store);
    const RunResult run =
        runAgent({"-f", "ic", "-v", "2", "-u", "user\xc2\x9b" "31m"}, copyAgentTo(dir.path()));
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(containsInOrder(run.err, {"\"username\":\"user\\xc2\\x9b31m\"",
                                          "attempt: the custom server, http://127.0.0.1:1/\\x1b]0;owned\\x07",
                                          "store\\x1b[2J.pem"}));
    for (size_t i = 0; i < run.err.size(); ++i) {
        const auto byte = static_cast<unsigned char>(run.err[i]);
        const bool c1 = byte == 0xC2 && i + 1 < run.err.size() &&
                        static_cast<unsigned char>(run.err[i + 1]) < 0xA0;
        ASSERT_FALSE((byte < 0x20 && byte != '\n') || byte == 0x7F || c1)
            << "byte " << static_cast<int>(byte) << " at " << i << " in:\n" << run.err;
    }
}

// A trace into a pipe that nobody reads. The pipe holds one page here, and the adapters of a few
// hundred veth devices trace several times that; the run must end as it would untraced.
TEST(KTraceRunTest, TraceIntoAPipeNobodyReadsDoesNotHoldUpTheRun) {
    TempDir dir;
    std::string links;
    for (int i = 0; i < 200; ++i) {
        links += "link add v" + std::to_string(i) + "a type veth peer name v" + std::to_string(i) + "b\n";
    }
    writeFile(dir.file("links"), links);
    NetworkSetup setup;
    setup.commands = {{"ip", "-batch", dir.file("links")}};
    setup.virtualNames = {"lo"};
    const std::string path = dir.file("mac.txt");
    const SandboxOutcome outcome = runInNetworkSandbox(setup, [&](const std::string&) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return netnssandbox::errorText("pipe2");
        const int pageSize = static_cast<int>(sysconf(_SC_PAGESIZE));
        const bool shrunk = fcntl(ends[1], F_SETPIPE_SZ, pageSize) == pageSize;
        std::vector<std::string> words = agentEmulator();
        for (const std::string& word : {std::string(AGENT_PATH), std::string("-f"),
                                        std::string("mac"), std::string("-o"), path}) {
            words.push_back(word);
        }
        StandardStreams streams;
        streams.errorTo = ends[1];
        const ScopedEnvironment debug("USAGE_AGENT_DEBUG", "1");
        const RunResult run = runProgram(words, 30, streams);
        close(ends[0]);
        close(ends[1]);
        const bool written = readFile(path) == KUtil::base64Encode(KHardwareInfo::mac());
        return std::string(shrunk ? "" : "pipe not shrunk, ") + "exit " +
               std::to_string(run.status) + (run.timedOut ? ", timed out" : "") +
               (written ? ", file written" : ", file not written") +
               (run.seconds < 10 ? "" : ", slow");
    });
    ASSERT_SANDBOX_DONE(outcome);
    EXPECT_EQ(outcome.text, "exit 0, file written");
}

}  // namespace
