// SPDX-License-Identifier: Apache-2.0
// HTTPS through the real client against nginx serving TLS on loopback, with certificates the
// test makes with openssl and trusts through SSL_CERT_FILE.
#include "ktlssession.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "khttpclient.h"
#include "ktruststore.h"
#include "kurl.h"
#include "sandboxtools.h"
#include "testserver.h"
#include "testsupport.h"
#include "tlstestserver.h"

namespace {

using Clock = std::chrono::steady_clock;
using Issue = TestPki::Issue;
using Key = TestPki::Key;
using std::chrono::milliseconds;

// Bounds for calls that must end by the handshake's outcome, not by time-out.
constexpr milliseconds LONG_WAIT{30000};
constexpr milliseconds SHORT_WAIT{300};
// Generous ceilings: far below LONG_WAIT, far above what a loopback exchange needs (even
// under an emulator).
constexpr double DID_NOT_HANG = 8.0;
constexpr double FAILED_AT_ONCE = 3.0;

std::string postWithin(const std::string& url, milliseconds replyTimeout,
                       const std::string& body = "") {
    return KHTTPClient::post(url, {{"info", "abc"}}, body, {}, LONG_WAIT, replyTimeout);
}

// A listener on loopback that the kernel completes handshakes for and nobody ever speaks on.
class MuteListener {
public:
    MuteListener() : m_fd(listenOnLoopback(m_port)) {}
    ~MuteListener() {
        if (m_fd >= 0) close(m_fd);
    }
    MuteListener(const MuteListener&) = delete;
    MuteListener& operator=(const MuteListener&) = delete;
    std::string url() const { return "https://localhost:" + std::to_string(m_port); }

private:
    uint16_t m_port = 0;
    int m_fd;
};

// A server that answers the client's greeting with TLS warning alerts, one every few
// milliseconds, for as long as the client stays (at most 20 s): alerts before the handshake are
// unauthenticated, so anyone on the path can send them.
class AlertStreamer {
public:
    AlertStreamer() : m_listener(listenOnLoopback(m_port)) {
        if (m_listener >= 0) m_thread = std::thread([this] { serve(); });
    }
    ~AlertStreamer() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_listener >= 0) close(m_listener);
    }
    AlertStreamer(const AlertStreamer&) = delete;
    AlertStreamer& operator=(const AlertStreamer&) = delete;
    std::string url() const { return "https://localhost:" + std::to_string(m_port); }
    size_t alertsSent() const { return m_sent; }

private:
    void serve() {
        pollfd waiting{m_listener, POLLIN, 0};
        if (poll(&waiting, 1, 10000) != 1) return;
        const int client = accept(m_listener, nullptr, nullptr);
        if (client < 0) return;
        char hello[4096];
        pollfd greeting{client, POLLIN, 0};
        if (poll(&greeting, 1, 10000) == 1 && recv(client, hello, sizeof hello, 0) > 0) {
            // A warning (1) "user canceled" (90) alert record, TLS 1.2 framing.
            const char alert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x01, 0x5a};
            const auto start = Clock::now();
            while (!m_stop && secondsSince(start) < 20 &&
                   send(client, alert, sizeof alert, MSG_NOSIGNAL) == sizeof alert) {
                ++m_sent;
                std::this_thread::sleep_for(milliseconds(5));
            }
        }
        close(client);
    }

    uint16_t m_port = 0;
    int m_listener;
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_sent{0};
    std::thread m_thread;
};

// One certificate authority for the whole suite; each test names the bundle it trusts.
class TlsRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (TestPki::available()) s_pki.reset(new TestPki);
    }
    static void TearDownTestSuite() { s_pki.reset(); }

    void SetUp() override {
        if (!NginxTlsServer::available() || !s_pki) {
            GTEST_SKIP() << "nginx or openssl is not installed";
        }
        ASSERT_TRUE(s_pki->ok()) << "openssl could not make the test authority";
        m_trust.reset(new ScopedEnvironment(KTrustStore::CERT_FILE_VARIABLE, s_pki->caFile()));
    }

    // A server with a fresh certificate of the given kind, answering as location says.
    std::unique_ptr<NginxTlsServer> serve(const std::string& name, Issue issue,
                                          const std::string& location, Key key = Key::Ec,
                                          const std::string& directives = "") {
        EXPECT_TRUE(s_pki->make(name, issue, key)) << name;
        std::unique_ptr<NginxTlsServer> server(
            new NginxTlsServer(s_pki->dir() + "/" + name + ".crt",
                               s_pki->dir() + "/" + name + ".key", directives, location));
        EXPECT_TRUE(server->running()) << server->errorLog();
        return server;
    }

    // One server per case, asked at url (its own when empty): the reply that came back, and
    // the trace's word on the outcome after the trust store's line.
    struct VerdictCase {
        const char* name;
        Issue issue;
        const char* expected;
        const char* traced;
    };
    std::string expectVerdict(const VerdictCase& c, const std::string& host = "localhost") {
        SCOPED_TRACE(c.name);
        const auto server = serve(c.name, c.issue, NginxTlsServer::answering("success"));
        const TraceCapture trace;
        const std::string url = "https://" + host + ":" + std::to_string(server->port()) + "/api";
        EXPECT_EQ(postWithin(url, LONG_WAIT), c.expected);
        EXPECT_TRUE(containsInOrder(trace.text(), {"TLS: trust store", c.traced})) << trace.text();
        if (*c.expected == '\0') return trace.text();
        // What the server saw: the version and the server name sent, none for an address.
        const std::string name = host == "localhost" ? host : "-";
        EXPECT_EQ(server->handshakes(), std::vector<std::string>{"TLSv1.3 " + name});
        return trace.text();
    }

    static std::unique_ptr<TestPki> s_pki;
    std::unique_ptr<ScopedEnvironment> m_trust;
};

std::unique_ptr<TestPki> TlsRun::s_pki;

// The trace names the outcome, so that a failing machine shows which check failed.
TEST_F(TlsRun, OnlyAVerifiedChainForTheHostGetsThroughAndFailuresComeAtOnce) {
    struct Case {
        const char* name;
        Issue issue;
        Key key;
        const char* expected;
        const char* traced;
    };
    const Case cases[] = {
        {"ecdsa", Issue::Valid, Key::Ec, "success", "verified"},
        {"rsa", Issue::Valid, Key::Rsa, "success", "verified"},
        {"othername", Issue::OtherName, Key::Ec, "", "name mismatch"},
        {"expired", Issue::Expired, Key::Ec, "", "expired"},
        {"selfsigned", Issue::SelfSigned, Key::Ec, "", "not trusted"},
        // Left out on purpose (the README says why): refused at once, never held.
        {"p521", Issue::Valid, Key::Ec521, "", "handshake failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto server = serve(c.name, c.issue, NginxTlsServer::answering("success"), c.key);
        const TraceCapture trace;
        const auto start = Clock::now();
        EXPECT_EQ(postWithin(server->url() + "/api", LONG_WAIT), c.expected);
        EXPECT_LT(secondsSince(start), DID_NOT_HANG);
        EXPECT_TRUE(containsInOrder(trace.text(), {"TLS: trust store", c.traced}));
    }
}

TEST_F(TlsRun, ServerOfferingOnlyTlsBelow12IsRefused) {
    const auto server = serve("old", Issue::Valid, NginxTlsServer::answering("success"), Key::Ec,
                              "ssl_protocols TLSv1 TLSv1.1; ssl_ciphers DEFAULT:@SECLEVEL=0;");
    // Only meaningful where this OpenSSL still completes such a handshake itself.
    const RunResult probe = runProgram(
        {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server->port()),
         "-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0", "-CAfile", s_pki->caFile()},
        30);
    if (probe.status != 0 || probe.out.find("Protocol  : TLSv1.1") == std::string::npos) {
        GTEST_SKIP() << "this OpenSSL does not serve TLS 1.1";
    }
    const auto start = Clock::now();
    EXPECT_EQ(postWithin(server->url(), LONG_WAIT), "");
    EXPECT_LT(secondsSince(start), DID_NOT_HANG);
}

TEST_F(TlsRun, RepliesOverTlsAreReadWhateverTheirFraming) {
    struct Case {
        const char* name;
        TestServer::Mode mode;
    };
    const Case cases[] = {
        {"content-length", TestServer::Mode::Normal},
        {"chunked", TestServer::Mode::Chunked},
        {"segmented", TestServer::Mode::Segmented},
    };
    const std::string body(3000, 'b');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer backend(c.mode, "{\"result\":\"success\"}");
        const auto server = serve(c.name, Issue::Valid, NginxTlsServer::proxyingTo(backend.port()));
        EXPECT_EQ(postWithin(server->url() + "/api/usage", LONG_WAIT, body),
                  "{\"result\":\"success\"}");
        const std::vector<std::string> requests = backend.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].compare(0, 35, "POST /api/usage?info=abc HTTP/1.1\r\n"), 0)
            << requests[0];
        // The host alone, as over plain HTTP: the port is not part of it.
        EXPECT_NE(requests[0].find("Host: localhost\r\n"), std::string::npos) << requests[0];
        EXPECT_EQ(requests[0].substr(requests[0].size() - body.size()), body);
    }
}

TEST_F(TlsRun, ServersThatDoNotSpeakTlsFail) {
    // A plain HTTP server answers the client's greeting with an error and closes: no wait.
    const NginxTlsServer plain("", "", "", NginxTlsServer::answering("success"));
    ASSERT_TRUE(plain.running()) << plain.errorLog();
    auto start = Clock::now();
    EXPECT_EQ(postWithin(plain.url(), LONG_WAIT), "");
    EXPECT_LT(secondsSince(start), FAILED_AT_ONCE);

    // A server that accepts and never answers holds the client only for the exchange's bound.
    MuteListener mute;
    start = Clock::now();
    EXPECT_EQ(postWithin(mute.url(), SHORT_WAIT), "");
    EXPECT_LT(secondsSince(start), DID_NOT_HANG);
}

TEST_F(TlsRun, WithoutAUsableTrustStoreNothingIsTrusted) {
    const auto server = serve("trusted", Issue::Valid, NginxTlsServer::answering("success"));
    const TempDir dir;
    writeFile(dir.file("empty.pem"), "");
    writeFile(dir.file("garbage.pem"), "-----BEGIN CERTIFICATE-----\nnot base64\n");
    for (const std::string& store :
         {dir.file("missing.pem"), dir.file("empty.pem"), dir.file("garbage.pem"), dir.path()}) {
        SCOPED_TRACE(store);
        const ScopedEnvironment trust(KTrustStore::CERT_FILE_VARIABLE, store);
        EXPECT_EQ(postWithin(server->url(), LONG_WAIT), "");
    }
    // The system's authorities do not know the test's own.
    const ScopedEnvironment unset(KTrustStore::CERT_FILE_VARIABLE, "");
    EXPECT_EQ(postWithin(server->url(), LONG_WAIT), "");
}

TEST_F(TlsRun, UnreadableEntriesOfABundleDoNotSpoilTheRest) {
    const auto server = serve("amid", Issue::Valid, NginxTlsServer::answering("success"));
    const TempDir dir;
    const std::string broken = "-----BEGIN CERTIFICATE-----\nMIIBAAAA\n-----END CERTIFICATE-----\n";
    const std::string notBase64 = "-----BEGIN CERTIFICATE-----\n*?*\n-----END CERTIFICATE-----\n";
    // The authority's block straddles the first boundary where the bundle is read in pieces.
    const std::string filler(16384 - broken.size() - notBase64.size() - 100, '#');
    writeFile(dir.file("bundle.pem"), broken + notBase64 + filler +
                                          readFile(s_pki->caFile()) + "trailing text\n" + broken);
    const ScopedEnvironment trust(KTrustStore::CERT_FILE_VARIABLE, dir.file("bundle.pem"));
    EXPECT_EQ(postWithin(server->url(), LONG_WAIT), "success");
}

// TLS 1.3 wherever the server has it, with every key, group and signature a server of today may
// use; TLS 1.2 where the server has nothing newer.
TEST_F(TlsRun, TheNewestVersionBothSidesSpeakIsUsedWithEveryKindOfServerKey) {
    struct Case {
        const char* name;
        Issue issue;
        Key key;
        const char* directives;
        const char* handshake;
    };
    const Case cases[] = {
        {"tls13-ecdsa", Issue::Valid, Key::Ec, "ssl_protocols TLSv1.3;", "TLSv1.3 localhost"},
        {"tls13-rsa", Issue::Valid, Key::Rsa, "ssl_protocols TLSv1.3;", "TLSv1.3 localhost"},
        {"both", Issue::Valid, Key::Ec, "ssl_protocols TLSv1.2 TLSv1.3;", "TLSv1.3 localhost"},
        {"tls12-rsa", Issue::Valid, Key::Rsa, "ssl_protocols TLSv1.2;", "TLSv1.2 localhost"},
        {"tls12-ecdsa", Issue::Valid, Key::Ec, "ssl_protocols TLSv1.2;", "TLSv1.2 localhost"},
        {"p384-key", Issue::Valid, Key::Ec384, "", "TLSv1.3 localhost"},
        // The client's key share is for X25519: the server asks again for its only group.
        {"p384-group", Issue::Valid, Key::Ec,
         "ssl_ecdh_curve secp384r1; ssl_protocols TLSv1.3;", "TLSv1.3 localhost"},
        {"p384-group12", Issue::Valid, Key::Ec,
         "ssl_ecdh_curve secp384r1; ssl_protocols TLSv1.2;", "TLSv1.2 localhost"},
        {"p256-group", Issue::Valid, Key::Ec, "ssl_ecdh_curve prime256v1;", "TLSv1.3 localhost"},
        {"pss-signed", Issue::PssSigned, Key::Rsa, "", "TLSv1.3 localhost"},
        {"pss-signed12", Issue::PssSigned, Key::Rsa, "ssl_protocols TLSv1.2;", "TLSv1.2 localhost"},
        {"rsa-6144", Issue::Valid, Key::RsaLarge, "", "TLSv1.3 localhost"},
    };
    const TempDir dir;
    writeFile(dir.file("both.pem"), readFile(s_pki->caFile()) + readFile(s_pki->rsaCaFile()));
    const ScopedEnvironment trust(KTrustStore::CERT_FILE_VARIABLE, dir.file("both.pem"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto server =
            serve(c.name, c.issue, NginxTlsServer::answering("success"), c.key, c.directives);
        const TraceCapture trace;
        EXPECT_EQ(postWithin(server->url() + "/api", LONG_WAIT), "success") << trace.text();
        EXPECT_EQ(server->handshakes(), std::vector<std::string>{c.handshake});
    }
}

// An address is matched against the certificate's IP addresses only, and goes out as no
// server name.
TEST_F(TlsRun, AServerNamedByAddressMustCarryThatAddress) {
    const VerdictCase cases[] = {
        {"address", Issue::Address, "success", "verified"},
        {"otheraddress", Issue::OtherAddress, "", "name mismatch"},
        {"nameofaddress", Issue::NameOfAddress, "", "name mismatch"},
        {"byname", Issue::Valid, "", "name mismatch"},
    };
    for (const VerdictCase& c : cases) expectVerdict(c, "127.0.0.1");
}

TEST_F(TlsRun, ASelfSignedCertificateIsTrustedOnlyWhenTheStoreHoldsIt) {
    const auto server = serve("own", Issue::SelfSigned, NginxTlsServer::answering("success"));
    const std::string own = s_pki->dir() + "/own.crt";
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held);
        const ScopedEnvironment trust(KTrustStore::CERT_FILE_VARIABLE, held ? own : s_pki->caFile());
        const TraceCapture trace;
        EXPECT_EQ(postWithin(server->url(), LONG_WAIT), held ? "success" : "");
        EXPECT_TRUE(containsInOrder(trace.text(), {"TLS: ", held ? "verified" : "not trusted"}));
    }
    // Held, it still has to name the host.
    const ScopedEnvironment trust(KTrustStore::CERT_FILE_VARIABLE, own);
    EXPECT_EQ(postWithin("https://127.0.0.1:" + std::to_string(server->port()), LONG_WAIT), "");
}

// Only an authority issues certificates: an end entity posing as an intermediate is refused,
// whether its basicConstraints says so plainly or hides it in an encoding that once passed.
TEST_F(TlsRun, OnlyAnAuthorityMayStandBetweenTheServerAndTheRoot) {
    const VerdictCase cases[] = {
        {"chain", Issue::ViaIntermediate, "success", "verified"},
        {"viaendentity", Issue::ViaEndEntity, "", "not trusted"},
        {"viamalformed", Issue::ViaMalformedAuthority, "", "handshake failed"},
        // Longer than any real chain: the verifier gives up, which is no name mismatch.
        {"ninelevels", Issue::ViaNineIntermediates, "", "verification could not complete"},
    };
    for (const VerdictCase& c : cases) {
        EXPECT_EQ(expectVerdict(c).find("name mismatch"), std::string::npos) << c.name;
    }
}

// A server that sends its handshake in small records (as some appliances and TLS terminators
// do) is understood, in both versions.
TEST_F(TlsRun, HandshakeMessagesSplitOverSmallRecordsAreReassembled) {
    ASSERT_TRUE(s_pki->make("fragments", Issue::Valid, Key::Rsa));
    for (const char* version : {"-tls1_3", "-tls1_2"}) {
        SCOPED_TRACE(version);
        const TempDir dir;
        const uint16_t port = freeLoopbackPort();
        // The test server prints what it receives while its standard input stays open; the
        // pipe from sleep keeps it open, within a bound of its own.
        const BackgroundProgram server(
            {"sh", "-c", "sleep 15 | exec openssl s_server \"$@\"", "sh", "-accept",
             "127.0.0.1:" + std::to_string(port), "-naccept", "1", "-max_send_frag", "512", version,
             "-cert", s_pki->dir() + "/fragments.crt", "-key", s_pki->dir() + "/fragments.key"},
            dir.file("server.out"));
        for (int i = 0; i < 200 && readFile(dir.file("server.out")).find("ACCEPT") == std::string::npos;
             ++i) {
            std::this_thread::sleep_for(milliseconds(25));
        }
        const TraceCapture trace;
        // The test server shows what it received and answers nothing: the reply bound ends it.
        postWithin("https://localhost:" + std::to_string(port) + "/api", milliseconds(2000),
                   "the record");
        EXPECT_TRUE(containsInOrder(trace.text(), {"verified", "sent"})) << trace.text();
        EXPECT_TRUE(containsInOrder(readFile(dir.file("server.out")),
                                    {"POST /api?info=abc HTTP/1.1", "the record"}));
    }
}

TEST_F(TlsRun, WarningAlertsWithoutEndHoldTheAttemptOnlyForItsBound) {
    const AlertStreamer server;
    const TraceCapture trace;
    const auto start = Clock::now();
    EXPECT_EQ(postWithin(server.url(), milliseconds(2000)), "");
    EXPECT_LT(secondsSince(start), DID_NOT_HANG);
    EXPECT_GT(server.alertsSent(), 0u);
    EXPECT_TRUE(containsInOrder(trace.text(), {"TLS: ", "within the reply bound"})) << trace.text();
}

// Only a regular file is read as a trust store: a FIFO that nobody writes, a directory or a
// device fails the attempt at once.
TEST_F(TlsRun, ATrustStoreThatIsNoRegularFileFailsAtOnce) {
    const auto server = serve("trusted", Issue::Valid, NginxTlsServer::answering("success"));
    const TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    for (const std::string& store : {dir.file("fifo"), dir.path(), std::string("/dev/zero")}) {
        SCOPED_TRACE(store);
        const ScopedEnvironment trust(KTrustStore::CERT_FILE_VARIABLE, store);
        const auto start = Clock::now();
        EXPECT_EQ(postWithin(server->url(), LONG_WAIT), "");
        EXPECT_LT(secondsSince(start), FAILED_AT_ONCE);
    }
}

// 15 MB of BEGIN lines without an END line, then the authority: read in one pass.
TEST_F(TlsRun, ABundleOfUnendedBlocksStillYieldsTheAuthorityBehindThem) {
    const auto server = serve("behind", Issue::Valid, NginxTlsServer::answering("success"));
    const TempDir dir;
    std::string bundle;
    const std::string begin = "-----BEGIN CERTIFICATE-----\n";
    bundle.reserve(15000000 + 4096);
    while (bundle.size() < 15000000) bundle += begin;
    writeFile(dir.file("bundle.pem"), bundle + readFile(s_pki->caFile()));
    const ScopedEnvironment trust(KTrustStore::CERT_FILE_VARIABLE, dir.file("bundle.pem"));
    const auto start = Clock::now();
    EXPECT_EQ(postWithin(server->url(), LONG_WAIT), "success");
    EXPECT_LT(secondsSince(start), DID_NOT_HANG);
}

TEST(KTLSSessionTest, NoDataMovesBeforeAHandshake) {
    KTCPSocket socket;
    KTLSSession session(socket);
    char buffer[16];
    EXPECT_EQ(session.send("x", 1), -1);
    EXPECT_EQ(session.recv(buffer, sizeof buffer), -1);
    KUrl plain;
    ASSERT_TRUE(KUrl::parse("http://localhost", plain));
    EXPECT_FALSE(session.handshake(plain, KServerSettings(), Clock::now() + SHORT_WAIT));
}

}  // namespace
