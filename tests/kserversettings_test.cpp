// SPDX-License-Identifier: Apache-2.0
// One server's settings as a vendor ships them: a trust file and public-key pins beside the
// agent, each INI file governing only its own server, and what a wrong clock shows. The real
// agent (or the client with the settings) against nginx with certificates made at test time.
#include "kserversettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "khttpclient.h"
#include "ktruststore.h"
#include "sandboxtools.h"
#include "testsupport.h"
#include "tlstestserver.h"

namespace {

using std::chrono::milliseconds;
constexpr milliseconds LONG_WAIT{30000};
const char VERIFIED[] = "\"success\" found in the reply";

class ServerSettingsRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!TestPki::available()) return;
        s_pki.reset(new TestPki);
        s_other.reset(new TestPki);
        if (!s_pki->ok() || !s_pki->make("leaf", TestPki::Issue::Valid) ||
            !s_pki->makeAuthority("pinned-intermediate", "ca") ||
            !s_pki->makeLeaf("chained", "pinned-intermediate", "/CN=localhost",
                             "subjectAltName = DNS:localhost")) {
            s_pki.reset();
        }
    }
    static void TearDownTestSuite() {
        s_pki.reset();
        s_other.reset();
    }
    void SetUp() override {
        if (!NginxTlsServer::available() || !s_pki || !s_other->ok()) {
            GTEST_SKIP() << "nginx or openssl is not installed, or openssl failed";
        }
    }

    static std::unique_ptr<NginxTlsServer> serve(const std::string& leaf,
                                                 const std::string& chain = "") {
        const std::string file = s_pki->dir() + "/" + leaf + "-served.crt";
        writeFile(file, s_pki->pem(leaf) + (chain.empty() ? "" : s_pki->pem(chain)));
        std::unique_ptr<NginxTlsServer> server(new NginxTlsServer(
            file, s_pki->dir() + "/" + leaf + ".key", "", NginxTlsServer::answering("success")));
        EXPECT_TRUE(server->running()) << server->errorLog();
        return server;
    }

    // sha256//BASE64 of the public key in a PEM certificate, as the README tells vendors.
    static std::string pinOf(const std::string& certificate) {
        const RunResult result = runProgram(
            {"sh", "-c",
             "openssl x509 -in \"$0\" -pubkey -noout | openssl pkey -pubin -outform der |"
             " openssl dgst -sha256 -binary | openssl enc -base64 -A",
             certificate},
            30);
        return "sha256//" + result.out;
    }

    static std::unique_ptr<TestPki> s_pki;
    static std::unique_ptr<TestPki> s_other;  // an authority the servers do not come from
};

std::unique_ptr<TestPki> ServerSettingsRun::s_pki;
std::unique_ptr<TestPki> ServerSettingsRun::s_other;

// Each INI file's CAFile serves only its own server: a relative one is taken beside the agent,
// an absolute one as it is; when set, it alone is trusted, and an unusable one fails that
// attempt at once, with no other store tried.
TEST_F(ServerSettingsRun, EachServerIsTrustedThroughItsOwnTrustFileAlone) {
    const auto custom = serve("leaf");
    const auto standard = serve("leaf");
    const TempDir dir;
    mkdir(dir.file("trust").c_str(), 0755);
    writeFile(dir.file("trust/ca.pem"), readFile(s_pki->caFile()));
    writeFile(dir.file("empty.pem"), "no certificate here\n");
    struct Case {
        const char* name;
        std::string customTrust;    // oem.ini's CAFile
        std::string standardTrust;  // vorncheck.ini's CAFile
        std::string environment;    // SSL_CERT_FILE
        std::vector<std::string> traced;
    };
    const std::string own = s_pki->caFile(), other = s_other->caFile();
    const Case cases[] = {
        {"relative",
         "trust/ca.pem",
         "",
         other,
         {"trust file (CAFile) " + dir.file("trust/ca.pem") + ", 1 authorities", VERIFIED}},
        {"absolute", own, "", other, {"trust file (CAFile) " + own, VERIFIED}},
        {"empty value is unset", "", "", own, {"TLS: trust store " + own, VERIFIED}},
        {"missing",
         "missing.pem",
         "",
         own,
         {dir.file("missing.pem") + ": missing: the attempt fails", "falling back",
          "TLS: trust store " + own, VERIFIED}},
        {"no certificate",
         "empty.pem",
         "",
         own,
         {"empty.pem: holds no certificate: the attempt fails", "falling back", VERIFIED}},
        {"not a regular file",
         "trust",
         "",
         own,
         {"trust: not a regular file: the attempt fails", "falling back", VERIFIED}},
        // The environment would trust the server; the file set for it does not.
        {"another authority",
         other,
         own,
         own,
         {"trust file (CAFile) " + other, "not trusted", "falling back",
          "trust file (CAFile) " + own, VERIFIED}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir.file("oem.ini"),
                  "[Server]\nCustomICServer=https://localhost:" + std::to_string(custom->port()) +
                      "\nCAFile=" + c.customTrust + "\n");
        writeFile(dir.file("vorncheck.ini"),
                  "[Server]\nICServer=https://localhost:" + std::to_string(standard->port()) +
                      "\nCAFile=" + c.standardTrust + "\n");
        const ScopedEnvironment trust(KTrustStore::CERT_FILE_VARIABLE, c.environment.c_str());
        const ScopedEnvironment debug("USAGE_AGENT_DEBUG", "1");
        const RunResult run = runAgent({"-f", "ic", "-v", "2"}, copyAgentTo(dir.path()));
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(containsInOrder(run.err, c.traced)) << run.err;
    }
}

// At least one certificate of the verified chain must carry a pinned key: the server's own, an
// intermediate or the trust anchor; one of several pins is enough. No match, or a pin that does
// not read as one, fails the attempt before a byte of the request is sent.
TEST_F(ServerSettingsRun, PinsBindTheChainToKnownKeys) {
    const auto server = serve("chained", "pinned-intermediate");
    const ScopedEnvironment trust(KTrustStore::CERT_FILE_VARIABLE, s_pki->caFile());
    const std::string leaf = pinOf(s_pki->dir() + "/chained.crt");
    const std::string intermediate = pinOf(s_pki->dir() + "/pinned-intermediate.crt");
    const std::string root = pinOf(s_pki->caFile());
    const std::string foreign = pinOf(s_other->caFile());
    ASSERT_EQ(leaf.size(), 8u + 44u) << leaf;
    struct Case {
        const char* name;
        std::string pins;
        const char* expected;
        const char* traced;
    };
    const Case cases[] = {
        {"server's own", leaf, "success", "verified"},
        {"intermediate", intermediate, "success", "verified"},
        {"trust anchor", root, "success", "verified"},
        {"one of two, blanks around", " " + foreign + " ;\t" + root + " ", "success", "verified"},
        {"no match", foreign, "", "no certificate of the chain carries a pinned public key"},
        {"another hash", "sha1//" + leaf.substr(8), "", "PinnedPublicKey is not"},
        {"bad Base64", "sha256//" + std::string(43, '*') + "=", "", "PinnedPublicKey is not"},
        {"short digest", "sha256//" + leaf.substr(8, 40) + "==", "", "PinnedPublicKey is not"},
        {"an empty entry", leaf + ";", "", "PinnedPublicKey is not"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TraceCapture trace;
        const KServerSettings settings(server->url() + "/api", "", c.pins);
        EXPECT_EQ(KHTTPClient::post(settings, {{"info", "abc"}}, "", {}, LONG_WAIT, LONG_WAIT),
                  c.expected);
        EXPECT_TRUE(containsInOrder(trace.text(), {"TLS: ", c.traced})) << trace.text();
        if (*c.expected == '\0') {
            EXPECT_EQ(trace.text().find("sent "), std::string::npos);
        }
    }
}

// Every hop of an attempt is verified with the attempt's own trust file and pins: a collector
// that moved from http:// to https:// by redirect is held to them.
TEST_F(ServerSettingsRun, AHopByRedirectIsHeldToTheAttemptsTrustAndPins) {
    const auto moved = serve("chained", "pinned-intermediate");
    const NginxTlsServer old("", "", "",
                             "return 308 https://localhost:" + std::to_string(moved->port()) + "/api;");
    ASSERT_TRUE(old.running()) << old.errorLog();
    const ScopedEnvironment trust(KTrustStore::CERT_FILE_VARIABLE, s_other->caFile());
    const std::string root = pinOf(s_pki->caFile()), foreign = pinOf(s_other->caFile());
    struct Case {
        const char* name;
        std::string trustFile, pins;
        const char* expected;
    };
    const Case cases[] = {
        {"trust file and pin", s_pki->caFile(), root, "success"},
        {"no trust file: the environment's store, which does not know the server", "", "", ""},
        {"a pin the chain does not carry", s_pki->caFile(), foreign, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TraceCapture trace;
        const KServerSettings settings("http://localhost:" + std::to_string(old.port()) + "/api",
                                       c.trustFile, c.pins);
        EXPECT_EQ(KHTTPClient::post(settings, {{"info", "abc"}}, "", {}, LONG_WAIT, LONG_WAIT),
                  c.expected)
            << trace.text();
        // The first hop is plain HTTP, where the settings do nothing, and the trace says so.
        const bool set = !c.trustFile.empty() || !c.pins.empty();
        EXPECT_TRUE(containsInOrder(trace.text(), {set ? "unused" : "direct", "308", "TLS: "}))
            << trace.text();
    }
}

// A device that boots with its clock in 1970 fails on certificate dates as before, and the
// trace says why in plain words, with both dates. Natively only: the clock is set through
// libfaketime, which neither a sanitizer runtime nor an emulated executable takes.
TEST_F(ServerSettingsRun, AClockBeforeTheBuildIsNamedAndChangesNothing) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "libfaketime cannot be preloaded before the sanitizer runtime";
#else
    const std::string faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
    if (!agentEmulator().empty() || !fileExists(faketime)) {
        GTEST_SKIP() << "libfaketime runs only native x86-64 executables (Debian package faketime)";
    }
    const auto server = serve("leaf");
    const TempDir dir;
    writeFile(dir.file("oem.ini"),
              "[Server]\nCustomICServer=" + server->url() + "\nCAFile=" + s_pki->caFile() + "\n");
    const std::string agent = copyAgentTo(dir.path());
    const ScopedEnvironment debug("USAGE_AGENT_DEBUG", "1");
    const std::string note = "before this agent was built (";
    {
        const ScopedEnvironment preload("LD_PRELOAD", faketime.c_str());
        const ScopedEnvironment clock("FAKETIME", "@1970-01-02 03:04:05");
        const ScopedEnvironment noCache("FAKETIME_DONT_FAKE_MONOTONIC", "1");
        const RunResult run = runAgent({"-f", "ic", "-v", "2"}, agent);
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(
            containsInOrder(run.err, {"not yet valid", "TLS: the clock reads 1970-01-02, " + note,
                                      "): certificate dates cannot be checked; set the clock"}))
            << run.err;
        EXPECT_EQ(run.err.find(VERIFIED), std::string::npos);
    }
    // The right clock: verified, and no word on it.
    const RunResult run = runAgent({"-f", "ic", "-v", "2"}, agent);
    EXPECT_TRUE(containsInOrder(run.err, {"verified", VERIFIED})) << run.err;
    EXPECT_EQ(run.err.find(note), std::string::npos);
#endif
}

}  // namespace
