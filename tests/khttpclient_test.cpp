// SPDX-License-Identifier: Apache-2.0
#include "khttpclient.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ktruststore.h"
#include "netnssandbox.h"
#include "testserver.h"
#include "testsupport.h"
#include "tlstestserver.h"

namespace {

using Clock = std::chrono::steady_clock;
using Mode = TestServer::Mode;
using std::chrono::milliseconds;

// Bounds for calls that must end by framing, not by time-out: far above what they need.
constexpr milliseconds LONG_WAIT{30000};
// Half of LONG_WAIT, so a call that ended by its reply time-out instead of by framing fails the
// timing check.
constexpr double WELL_BEFORE_LONG_WAIT = 15.0;
// Bounds for time-out cases: short, asserted only against a generous ceiling.
constexpr milliseconds SHORT_WAIT{300};
// A ceiling far above SHORT_WAIT that still catches a call that waited out the 30-second
// LONG_WAIT.
constexpr double DID_NOT_HANG = 8.0;

// Sends no query parameters and no caller headers, with both time-outs given; the four-argument
// post calls below leave the time-outs to their default arguments.
std::string postWithin(const std::string& url, milliseconds connectTimeout,
                       milliseconds replyTimeout, const std::string& body = "") {
    return KHTTPClient::post(url, {}, body, {}, connectTimeout, replyTimeout);
}

// 120 lines of 15 to 18 bytes each, 2050 bytes in all, the same on every call, so two servers and
// the expected text agree.
std::string longBody() {
    std::string body;
    for (int i = 0; i < 120; ++i) body += "line " + std::to_string(i) + " success\r\n";
    return body;
}

// Only a fresh network namespace with its loopback brought up has ::1 to listen on. Reply, request
// line and host header are folded into one text, so a single comparison covers all three.
TEST(KHTTPClientTest, PostToAnIPv6AddressNamesItInBracketsOnTheHostLine) {
    NetworkSetup setup;
    setup.commands = {{"ip", "link", "set", "lo", "up"}};
    const SandboxOutcome outcome = runInNetworkSandbox(setup, [](const std::string&) {
        TestServer server(Mode::Normal, "success", "::1");
        if (!server.listening()) return std::string("cannot listen on ::1");
        const std::string reply = KHTTPClient::post(server.url() + "/p?a=1", {}, "", {});
        server.waitForRequests(1, 5);
        const std::vector<std::string> requests = server.requests();
        // A missing request is reported in the text rather than ending the child.
        if (requests.size() != 1) return "reply " + reply + ", no request";
        const std::string& request = requests[0];
        return "reply " + reply + ", " + request.substr(0, request.find("\r\n")) +
               (request.find("\r\nhost:[::1]\r\n") == std::string::npos ? "" : ", host:[::1]");
    });
    ASSERT_SANDBOX_DONE(outcome);
    EXPECT_EQ(outcome.text, "reply success, POST /p?a=1 HTTP/1.1, host:[::1]");
}

TEST(KHTTPClientTest, UrlWithAControlByteMakesNoConnection) {
    TestServer server;
    // A space, a CR LF that would start a new header line, and DEL (0x7F) are each rejected before
    // any connection is made.
    for (const char* suffix : {"/a b", "/a\r\nX-Injected: 1", "/\x7f"}) {
        EXPECT_EQ(KHTTPClient::post(server.url() + suffix, {}, "", {}), "") << suffix;
    }
    // Leaves time for any connection that was made anyway to be counted.
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(server.connections(), 0u);
}

// ---- generateMsg ----

struct MessageCase {
    const char* path;
    KHTTPClient::Params params;
    std::string body;
    KHTTPClient::Params headers;
    std::string expected;
};

// Query parameters are sorted by key and joined with "&" after a "?", headers are written as
// "key:value" with no space and sorted byte-wise, and no value is escaped. Ordering is by byte
// value, so "B" (0x42) comes before "_" (0x5F), before "ab", before "\xC3k".
TEST(KHTTPClientTest, GenerateMsgWritesEntriesInByteOrderWithoutEscaping) {
    const MessageCase cases[] = {
        {"/a", {}, "", {}, "POST /a HTTP/1.1\r\n\r\n"},
        {"/a", {{"b", "2"}, {"a", "1"}}, "", {}, "POST /a?a=1&b=2 HTTP/1.1\r\n\r\n"},
        {"/a?b=c", {{"k", "v"}}, "", {}, "POST /a?b=c?k=v HTTP/1.1\r\n\r\n"},
        {"/",
         {{"info", "a+b/c=="}, {"x", "sp ace&"}},
         "",
         {},
         "POST /?info=a+b/c==&x=sp ace& HTTP/1.1\r\n\r\n"},
        {"/a",
         {},
         "",
         {{"host", "h"}, {"Content-Type", "t"}},
         "POST /a HTTP/1.1\r\nContent-Type:t\r\nhost:h\r\n\r\n"},
        // Byte-wise order: upper case before "_" before lower case before bytes above 0x7F,
        // and a prefix before its longer keys.
        {"/",
         {},
         "",
         {{"\xC3k", "4"}, {"ab", "2"}, {"abc", "3"}, {"_", "1"}, {"B", "0"}},
         "POST / HTTP/1.1\r\nB:0\r\n_:1\r\nab:2\r\nabc:3\r\n\xC3k:4\r\n\r\n"},
        // The body follows the empty line as it is; no length is added here.
        {"/a", {}, "x=1\r\n\r\ny", {{"h", "v"}}, "POST /a HTTP/1.1\r\nh:v\r\n\r\nx=1\r\n\r\ny"},
    };
    for (const MessageCase& c : cases) {
        EXPECT_EQ(KHTTPClient::generateMsg("POST", c.path, c.params, c.body, c.headers), c.expected)
            << c.expected;
    }
}

// ---- post over real sockets ----

TEST(KHTTPClientTest, PostSendsExactlyTheCollectionRequest) {
    // post adds Connection:close, Content-Length:0 and host to the caller's header, and the
    // byte-wise order puts "Connection" before "Content-Length" before "Content-Type" before
    // lower-case "host". The parameters come out as encode before info, with "+", "/" and "=" left
    // as they are.
    TestServer server;
    const std::string result = KHTTPClient::post(
        server.url() + "/api/usage/collect", {{"info", "eyJ2Ijoi+/8=="}, {"encode", "E1"}}, "",
        {{"Content-Type", "application/x-www-form-urlencoded"}});
    EXPECT_EQ(result, "success");
    // Waits until the server has recorded the request before reading it.
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_EQ(server.requests().at(0),
              "POST /api/usage/collect?encode=E1&info=eyJ2Ijoi+/8== HTTP/1.1\r\n"
              "Connection:close\r\n"
              "Content-Length:0\r\n"
              "Content-Type:application/x-www-form-urlencoded\r\n"
              "host:127.0.0.1\r\n\r\n");
}

struct HeaderCase {
    KHTTPClient::Params headers;
    std::string body;
    std::string expectedHead;  // the request after its request line
};

// An added header is dropped only when the caller gives the same key byte for byte: "host"
// replaces the added host line, while "Host" and "content-length" are other keys, so both lines
// appear. Content-Length is the body's size, 3 for "abc".
TEST(KHTTPClientTest, PostAddsHostAndLengthWithoutOverwritingTheCallers) {
    const HeaderCase cases[] = {
        {{}, "abc", "Connection:close\r\nContent-Length:3\r\nhost:127.0.0.1\r\n\r\nabc"},
        {{{"host", "h2"}}, "", "Connection:close\r\nContent-Length:0\r\nhost:h2\r\n\r\n"},
        {{{"Host", "h2"}}, "", "Connection:close\r\nContent-Length:0\r\nHost:h2\r\nhost:127.0.0.1\r\n\r\n"},
        {{{"Content-Length", "2"}}, "ab", "Connection:close\r\nContent-Length:2\r\nhost:127.0.0.1\r\n\r\nab"},
        // Only the exact key counts, as with "host".
        {{{"content-length", "2"}},
         "ab",
         "Connection:close\r\nContent-Length:2\r\ncontent-length:2\r\nhost:127.0.0.1\r\n\r\nab"},
    };
    TestServer server;
    // One server serves every case, so request i sits at index i and the count awaited grows by
    // one each time.
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(KHTTPClient::post(server.url() + "/p", {}, cases[i].body, cases[i].headers),
                  "success");
        ASSERT_TRUE(server.waitForRequests(i + 1));
        EXPECT_EQ(server.requests().at(i), "POST /p HTTP/1.1\r\n" + cases[i].expectedHead);
    }
}

struct ModeCase {
    const char* name;
    Mode mode;
    const char* body;
    const char* expected;
};

// Keeps generated test names readable.
void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.name; }

class KHTTPClientModeTest : public ::testing::TestWithParam<ModeCase> {};

// Each answer ends by its framing or by the close, long before the reply time-out.
TEST_P(KHTTPClientModeTest, PostReturnsTheBodyOrEmpty) {
    // The server answers in the case's mode, with the case's body.
    const ModeCase& c = GetParam();
    TestServer server(c.mode, c.body);
    const auto start = Clock::now();
    EXPECT_EQ(postWithin(server.url() + "/api", LONG_WAIT, LONG_WAIT), c.expected);
    EXPECT_LT(secondsSince(start), WELL_BEFORE_LONG_WAIT);
    ASSERT_TRUE(server.waitForRequests(1));
    // Exactly one connection, whether the answer was usable or not.
    EXPECT_EQ(server.connections(), 1u);  // a failed attempt is not repeated
}

// The naming lambda turns each case's name into the test name, so names must be unique and made
// only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    ServerModes, KHTTPClientModeTest,
    ::testing::Values(ModeCase{"Normal", Mode::Normal, "success", "success"},
                      ModeCase{"Segmented", Mode::Segmented, "unsuccessful\r\n\r\nsee log",
                               "unsuccessful\r\n\r\nsee log"},
                      ModeCase{"Chunked", Mode::Chunked, "0123456789 success",
                               "0123456789 success"},
                      ModeCase{"KeepOpen", Mode::KeepOpen, "success", "success"},
                      ModeCase{"NotFound", Mode::NotFound, "no such page", "no such page"},
                      ModeCase{"ErrorStatus", Mode::ErrorStatus, "failed", "failed"},
                      ModeCase{"NoHeaderEnd", Mode::Raw, "HTTP/1.1 200 OK\r\nsuccess", ""},
                      ModeCase{"CloseWithoutAnswer", Mode::CloseWithoutAnswer, "", ""},
                      ModeCase{"Reset", Mode::Reset, "", ""},
                      // These end by their status or by the close the request asks for; a
                      // reader that missed them would wait for the reply time-out.
                      ModeCase{"NoContent", Mode::NoContent, "ignored", ""},
                      ModeCase{"NotModified", Mode::NotModified, "ignored", ""},
                      ModeCase{"InterimThenAnswer", Mode::InterimThenAnswer, "success", "success"},
                      ModeCase{"KeepAliveUnframed", Mode::KeepAliveUnframed, "success", "success"},
                      ModeCase{"ResetAfterAnswer", Mode::ResetAfterAnswer, "success", "success"},
                      // Lines ending in a bare LF, as some servers write them.
                      ModeCase{"BareLineFeeds", Mode::RawHeld,
                               "HTTP/1.1 200 OK\nContent-Length: 7\n\nsuccess", "success"},
                      // Something else than a reply, on a connection held open: no wait.
                      ModeCase{"NotHttpHeldOpen", Mode::RawHeld, "SSH-2.0-OpenSSH_9.2\r\n", ""}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

// A reply split into many segments must be joined into exactly the text that one unsplit reply
// gives.
TEST(KHTTPClientTest, ReplyInManySegmentsEqualsTheWholeReply) {
    TestServer whole(Mode::Normal, longBody());
    TestServer segmented(Mode::Segmented, longBody());
    const std::string expected = longBody();
    EXPECT_EQ(postWithin(whole.url(), LONG_WAIT, LONG_WAIT), expected);
    EXPECT_EQ(postWithin(segmented.url(), LONG_WAIT, LONG_WAIT), expected);
}

TEST(KHTTPClientTest, LongReplyIsCutAtTheLimit) {
    // 100 KiB of body; the result must equal the body's first MAX_BODY_BYTES bytes.
    const std::string body(100 * 1024, 'x');
    TestServer server(Mode::Normal, body);
    EXPECT_EQ(postWithin(server.url(), LONG_WAIT, LONG_WAIT),
              body.substr(0, KHTTPClient::MAX_BODY_BYTES));
}

// Up to 256 KiB of header is read; past that the attempt ends at once, and the trace says why.
TEST(KHTTPClientTest, ReplyHeaderIsReadUpTo256KiB) {
    // The header block is this prefix plus the size in 'h's plus the closing blank line, so it is
    // always longer than the size. 200000 plus about forty bytes stays under the limit, while a
    // size equal to MAX_HEADER_BYTES is already past it.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nX: ";
    for (const size_t size : {size_t{200000}, KHTTPReplyReader::MAX_HEADER_BYTES}) {
        SCOPED_TRACE(size);
        const bool fits = size < KHTTPReplyReader::MAX_HEADER_BYTES;
        TestServer server(Mode::RawHeld, head + std::string(size, 'h') + "\r\n\r\nsuccess");
        const TraceCapture trace;
        const auto start = Clock::now();
        EXPECT_EQ(postWithin(server.url(), LONG_WAIT, LONG_WAIT), fits ? "success" : "");
        EXPECT_LT(secondsSince(start), WELL_BEFORE_LONG_WAIT);
        EXPECT_TRUE(containsInOrder(trace.text(), {fits ? "reply complete" : "passed 256 KiB"}))
            << trace.text().substr(0, 2000);
    }
}

// Every spelling of an IPv4 address that inet_aton reads reaches that address, which the host
// line and the trace show as its dotted quad.
TEST(KHTTPClientTest, Ipv4AddressesInShortFormsAreTheAddressTheySpell) {
    TestServer server;
    const std::string port = ":" + std::to_string(server.port());
    size_t asked = 0;
    for (const char* host : {"127.1", "127.000.000.001", "0x7f.0.0.1", "2130706433"}) {
        SCOPED_TRACE(host);
        const TraceCapture trace;
        EXPECT_EQ(KHTTPClient::post(std::string("http://") + host + port + "/p", {}, "", {}),
                  "success");
        // The request count awaited grows with each spelling, since one server serves them all.
        ASSERT_TRUE(server.waitForRequests(++asked));
        EXPECT_NE(server.requests().back().find("\r\nhost:127.0.0.1\r\n"), std::string::npos);
        EXPECT_TRUE(containsInOrder(trace.text(), {"127.0.0.1"}));
        // The trace must show the dotted quad and never the spelling that was passed in.
        EXPECT_EQ(trace.text().find(host), std::string::npos) << trace.text();
    }
}

// The certificate must carry the address spelled, as an IP address; the short form is no name.
TEST(KHTTPClientTest, Ipv4AddressesInShortFormsAreMatchedAsAddressesInCertificates) {
    if (!NginxTlsServer::available() || !TestPki::available()) {
        GTEST_SKIP() << "nginx or openssl is not installed";
    }
    const TestPki pki;
    ASSERT_TRUE(pki.ok());
    const ScopedEnvironment trust(KTrustStore::CERT_FILE_VARIABLE, pki.caFile());
    // The second issue serves as the counter-case: with it, neither short spelling may succeed.
    for (const auto issue : {TestPki::Issue::Address, TestPki::Issue::OtherAddress}) {
        const bool carried = issue == TestPki::Issue::Address;
        SCOPED_TRACE(carried);
        ASSERT_TRUE(pki.make("address", issue));
        const NginxTlsServer server(pki.dir() + "/address.crt", pki.dir() + "/address.key", "",
                                    NginxTlsServer::answering("success"));
        ASSERT_TRUE(server.running()) << server.errorLog();
        for (const char* host : {"127.1", "0x7f000001"}) {
            EXPECT_EQ(postWithin(std::string("https://") + host + ":" +
                                     std::to_string(server.port()) + "/api",
                                 LONG_WAIT, LONG_WAIT),
                      carried ? "success" : "")
                << host;
        }
    }
}

// Only the 300 ms reply time-out ends this call; the request still reached the server.
TEST(KHTTPClientTest, SilentServerGivesEmptyAtTheDeadline) {
    TestServer server(Mode::Silent);
    const auto start = Clock::now();
    EXPECT_EQ(postWithin(server.url(), LONG_WAIT, SHORT_WAIT), "");
    EXPECT_LT(secondsSince(start), DID_NOT_HANG);
    EXPECT_TRUE(server.waitForRequests(1));
}

// The body that arrived before the 1-second reply time-out is returned rather than dropped.
TEST(KHTTPClientTest, StalledBodyGivesWhatArrivedAtTheDeadline) {
    TestServer server(Mode::Stalling, "success so far");
    const auto start = Clock::now();
    EXPECT_EQ(postWithin(server.url(), LONG_WAIT, milliseconds(1000)), "success so far");
    EXPECT_LT(secondsSince(start), DID_NOT_HANG);
}

// Where the kernel leaves the handshake unanswered, the 300 ms connect time-out is what must end
// the call.
TEST(KHTTPClientTest, HandshakeThatNeverCompletesGivesEmptyAtTheTimeOut) {
    FullListener listener;
    if (!listener.blocksHandshakes()) {
        GTEST_SKIP() << "this kernel completes handshakes even with a full accept queue";
    }
    const auto start = Clock::now();
    EXPECT_EQ(postWithin(listener.url(), SHORT_WAIT, LONG_WAIT), "");
    EXPECT_LT(secondsSince(start), DID_NOT_HANG);
}

// None of the three may reach the test server: the port plus 65536 must not wrap, a 70-byte label
// under the reserved ".invalid" name does not resolve, and the https URL has no port, so it is not
// aimed at the server's port.
TEST(KHTTPClientTest, UnusableAddressesGiveEmpty) {
    TestServer server;
    // The port plus 65536 would reach the server if the port text were reduced to 16 bits.
    const std::string wrapped = "http://127.0.0.1:" + std::to_string(server.port() + 65536u);
    const std::string unresolvable = "http://" + std::string(70, 'a') + ".invalid/";
    for (const std::string& url : {wrapped, unresolvable, std::string("https://127.0.0.1/")}) {
        EXPECT_EQ(KHTTPClient::post(url, {}, "", {}), "") << url;
    }
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(server.connections(), 0u);
}

TEST(KHTTPClientTest, ServerThatStopsReadingDoesNotKillTheProcess) {
    // With SIGPIPE at its default action, writing to a closed connection would end this process
    // unless the send suppresses the signal.
    signal(SIGPIPE, SIG_DFL);  // a send without MSG_NOSIGNAL would end this test's process
    TestServer server(Mode::CloseWithoutAnswer);
    // Far more than the server reads before it closes, so the client is still sending then.
    const std::string body(8 * 1024 * 1024, 'z');
    // Eight MiB keeps the client sending after the server has closed, and the result is empty.
    EXPECT_EQ(postWithin(server.url(), LONG_WAIT, LONG_WAIT, body), "");
}

}  // namespace
