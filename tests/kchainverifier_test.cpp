// SPDX-License-Identifier: Apache-2.0
// The agent's verification policy through the real client: nginx serving chains of the test's
// own authorities on loopback, made with openssl at test time and trusted through SSL_CERT_FILE.
#include "kchainverifier.h"

#include <gtest/gtest.h>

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
// Used as both waits of every post here. The failing cases expect an empty reply, so a short wait
// could make a slow but accepted handshake look like a rejection.
constexpr milliseconds LONG_WAIT{30000};

// The table pins down patternCovers: a leading "*." takes exactly one whole label, comparison
// ignores case, and a trailing dot on either side is ignored. For example, "*.a.test" covers
// "x.a.test" but not "a.test" (no label for the star) or "y.x.a.test" (two labels). "*.test" and
// "*.com" are refused because only one label would follow the star. A star inside or after a
// label, as in "x*." or "a.*.test", never matches.
TEST(KChainVerifierTest, AWildcardStandsForOneWholeLabelOverAtLeastTwoMore) {
    struct Case {
        const char* pattern;
        const char* host;
        bool covers;
    };
    const Case cases[] = {
        {"*.a.test", "x.a.test", true},
        {"*.a.test", "X.A.Test", true},
        {"*.a.test", "a.test", false},
        {"*.a.test", "y.x.a.test", false},
        {"*.a.test", ".a.test", false},
        {"*.test", "x.test", false},
        {"*.com", "example.com", false},
        {"*", "localhost", false},
        {"x*.a.test", "xy.a.test", false},
        {"*x.a.test", "yx.a.test", false},
        {"a.*.test", "a.b.test", false},
        {"localhost", "LOCALHOST", true},
        {"a.test.", "a.test", true},
        {"*.a.test", "x.a.test.", true},
        {"", "", false},
        {"a.test", "b.test", false},
    };
    for (const Case& c : cases) {
        // The streamed pair names the row that failed, since all rows share one assertion.
        EXPECT_EQ(KChainVerifier::patternCovers(c.pattern, c.host), c.covers)
            << c.pattern << " / " << c.host;
    }
}

// One TestPki serves the whole suite, so authorities and leaves made by one test are still on disk
// for the later tests. Each test's SetUp then points the client's trust file at that authority's
// CA file.
class ChainRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // s_pki stays null when openssl is missing; SetUp turns that into a skip instead of a null
        // dereference.
        if (TestPki::available()) s_pki.reset(new TestPki);
    }
    static void TearDownTestSuite() { s_pki.reset(); }

    void SetUp() override {
        if (!NginxTlsServer::available() || !s_pki)
            GTEST_SKIP() << "nginx or openssl is not installed";
        ASSERT_TRUE(s_pki->ok()) << "openssl could not make the test authority";
        // ScopedEnvironment is held in m_trust for the test's lifetime, so the trust-file variable
        // names the test CA during every post the test makes.
        m_trust.reset(new ScopedEnvironment(KTrustStore::CERT_FILE_VARIABLE, s_pki->caFile()));
    }

    // nginx sending leaf's certificate followed by the authorities named, in that order.
    static std::unique_ptr<NginxTlsServer> startChain(const std::string& leaf,
                                                      const std::vector<std::string>& sent) {
        // The leaf goes first, followed by the named authorities in the caller's order. The
        // ordering test varies exactly this order.
        std::string chain = s_pki->pem(leaf);
        for (const std::string& name : sent) chain += s_pki->pem(name);
        // The file is named after the leaf, so a later call for the same leaf overwrites it. In
        // the loops each server is destroyed at the end of its iteration, before the next write.
        const std::string file = s_pki->dir() + "/" + leaf + "-sent.crt";
        writeFile(file, chain);
        // answering("success") makes an accepted post's reply "success". The case tables compare
        // against this string, and they use "" for a refused connection.
        return std::unique_ptr<NginxTlsServer>(new NginxTlsServer(
            file, s_pki->dir() + "/" + leaf + ".key", "", NginxTlsServer::answering("success")));
    }
    // This adds a non-fatal check that shows nginx's error log. The sandboxed test uses startChain
    // instead and reports failure through its returned text.
    static std::unique_ptr<NginxTlsServer> serveChain(const std::string& leaf,
                                                      const std::vector<std::string>& sent) {
        std::unique_ptr<NginxTlsServer> server = startChain(leaf, sent);
        EXPECT_TRUE(server->running()) << server->errorLog();
        return server;
    }

    // The reply of a post to host on server, and the trace's word on it.
    static std::string postTo(const NginxTlsServer& server, const std::string& host,
                              std::string* trace = nullptr) {
        // The capture is made before the post and read before it goes out of scope, so the trace
        // covers the whole exchange.
        const TraceCapture capture;
        // host goes into the URL, so it is the name matched against the certificate, even though
        // every server listens on loopback.
        const std::string url = "https://" + host + ":" + std::to_string(server.port()) + "/api";
        const std::string reply =
            KHTTPClient::post(url, {{"info", "abc"}}, "", {}, LONG_WAIT, LONG_WAIT);
        // The trace is optional: the sandboxed test needs only the reply.
        if (trace != nullptr) *trace = capture.text();
        return reply;
    }

    static std::unique_ptr<TestPki> s_pki;
    std::unique_ptr<ScopedEnvironment> m_trust;
};

// The static member is defined outside the class. It stays null until SetUpTestSuite runs.
std::unique_ptr<TestPki> ChainRun::s_pki;

// A server may send its authorities in any order after its own certificate (RFC 8446, 4.4.2);
// the path is built from what was sent, and a missing link still fails.
TEST_F(ChainRun, AuthoritiesSentInAnyOrderLeadToTheTrustStore) {
    // This builds the chain ca <- upper <- lower <- orderleaf. "stranger" is also signed by ca but
    // has nothing to do with the leaf's path.
    ASSERT_TRUE(s_pki->makeAuthority("upper", "ca"));
    ASSERT_TRUE(s_pki->makeAuthority("lower", "upper"));
    ASSERT_TRUE(s_pki->makeAuthority("stranger", "ca"));
    ASSERT_TRUE(
        s_pki->makeLeaf("orderleaf", "lower", "/CN=localhost", "subjectAltName = DNS:localhost"));
    struct Case {
        const char* name;
        std::vector<std::string> sent;
        const char* expected;
    };
    // The path needs both lower and upper, and ca comes from the trust file. "missing a link"
    // lacks lower, so the leaf has no issuer. The last case lacks upper, so lower cannot reach ca.
    const Case cases[] = {
        {"in order", {"lower", "upper"}, "success"},
        {"reversed", {"upper", "lower"}, "success"},
        {"with a stranger first", {"stranger", "upper", "lower"}, "success"},
        {"with the root too", {"ca", "upper", "lower"}, "success"},
        {"missing a link", {"upper"}, ""},
        {"the link alone, reversed with a stranger", {"lower", "stranger"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto server = serveChain("orderleaf", c.sent);
        std::string trace;
        EXPECT_EQ(postTo(*server, "localhost", &trace), c.expected) << trace;
        // An empty expected reply marks a rejection. The trace must then show "TLS: " followed
        // later by "not trusted".
        if (*c.expected == '\0') {
            EXPECT_TRUE(containsInOrder(trace, {"TLS: ", "not trusted"})) << trace;
        }
    }
}

// Name constraints of an authority bind the server's names and the host, whether the
// authority marks them critical (as RFC 5280 requires) or not.
TEST_F(ChainRun, AnAuthoritysNameConstraintsBindTheServerBelowIt) {
    struct Case {
        const char* name;
        const char* constraints;
        const char* subject;
        const char* names;
        const char* host;
        const char* expected;
        const char* traced;
    };
    const Case cases[] = {
        {"nc-permitted", "nameConstraints = critical,permitted;DNS:localhost", "/CN=localhost",
         "DNS:localhost", "localhost", "success", "verified"},
        {"nc-permitted-plain", "nameConstraints = permitted;DNS:localhost", "/CN=localhost",
         "DNS:localhost", "localhost", "success", "verified"},
        {"nc-elsewhere", "nameConstraints = permitted;DNS:allowed.test", "/CN=localhost",
         "DNS:localhost", "localhost", "", "permitted subtree violation"},
        {"nc-elsewhere-critical", "nameConstraints = critical,permitted;DNS:allowed.test",
         "/CN=localhost", "DNS:localhost", "localhost", "", "permitted subtree violation"},
        {"nc-excluded", "nameConstraints = critical,excluded;DNS:localhost", "/CN=localhost",
         "DNS:localhost", "localhost", "", "excluded subtree violation"},
        // A second name outside the permitted tree spoils the certificate, though the host is in.
        {"nc-one-name-outside", "nameConstraints = critical,permitted;DNS:localhost",
         "/CN=localhost", "DNS:localhost, DNS:other.test", "localhost", "",
         "permitted subtree violation"},
        {"nc-address", "nameConstraints = critical,permitted;IP:127.0.0.0/255.0.0.0",
         "/CN=loopback", "IP:127.0.0.1", "127.0.0.1", "success", "verified"},
        {"nc-address-outside", "nameConstraints = critical,permitted;IP:10.0.0.0/255.0.0.0",
         "/CN=loopback", "IP:127.0.0.1", "127.0.0.1", "", "permitted subtree violation"},
        {"nc-address-excluded", "nameConstraints = critical,excluded;IP:127.0.0.1/255.255.255.255",
         "/CN=loopback", "IP:127.0.0.1", "127.0.0.1", "", "excluded subtree violation"},
        {"nc-directory",
         "nameConstraints = critical,permitted;dirName:directory\n[directory]\nO = Tests",
         "/O=Tests/CN=localhost", "DNS:localhost", "localhost", "success", "verified"},
        {"nc-directory-outside",
         "nameConstraints = critical,permitted;dirName:directory\n[directory]\nO = Tests",
         "/O=Others/CN=localhost", "DNS:localhost", "localhost", "", "permitted subtree violation"},
        // E-mail constraints are not checked: they bind nothing a server has no address of its
        // own in, and fail one that has.
        {"nc-email-unused", "nameConstraints = critical,permitted;email:a.test", "/CN=localhost",
         "DNS:localhost", "localhost", "success", "verified"},
        {"nc-email-carried", "nameConstraints = critical,permitted;email:a.test", "/CN=localhost",
         "DNS:localhost, email:x@b.test", "localhost", "", "form that is not checked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own authority, named after the row, so one row's constraints never
        // reach another row's leaf.
        const std::string authority = std::string(c.name) + "-authority";
        ASSERT_TRUE(s_pki->makeAuthority(authority, "ca", c.constraints));
        ASSERT_TRUE(s_pki->makeLeaf(c.name, authority, c.subject,
                                    std::string("subjectAltName = ") + c.names));
        // Only the constrained authority is sent; ca comes from the trust file.
        const auto server = serveChain(c.name, {authority});
        std::string trace;
        EXPECT_EQ(postTo(*server, c.host, &trace), c.expected) << trace;
        // Unlike the ordering test, the trace is checked on success as well, where it must say
        // "verified".
        EXPECT_TRUE(containsInOrder(trace, {"TLS: ", c.traced})) << trace;
    }
}

// Names that only a hosts file of the test's own gives to loopback: a wildcard covers one whole
// label and never a single-label suffix, and an excluded host stays excluded behind a wildcard.
TEST_F(ChainRun, WildcardsCoverOneLabelAndNeverAnExcludedHost) {
    // "wild" and "toplevel" are issued directly by ca. "wildbelow" carries the same *.a.test
    // pattern as "wild", but under an authority that excludes bad.a.test.
    ASSERT_TRUE(s_pki->makeLeaf("wild", "ca", "/CN=wild", "subjectAltName = DNS:*.a.test"));
    ASSERT_TRUE(s_pki->makeLeaf("toplevel", "ca", "/CN=toplevel", "subjectAltName = DNS:*.test"));
    ASSERT_TRUE(
        s_pki->makeAuthority("excluding", "ca", "nameConstraints = excluded;DNS:bad.a.test"));
    ASSERT_TRUE(s_pki->makeLeaf("wildbelow", "excluding", "/CN=wildbelow",
                                "subjectAltName = DNS:*.a.test"));
    // The lambda returns either a failure message or the result text. ASSERT_SANDBOX_DONE checks
    // the outcome before the text is compared.
    const SandboxOutcome outcome =
        runInNetworkSandboxForLookups(loopbackOnly(), [&](const std::string&) {
            const TempDir dir;
            const std::string failed = replaceSystemFile(
                dir, "/etc/hosts",
                "127.0.0.1 localhost x.a.test a.test y.x.a.test x.test bad.a.test\n");
            if (!failed.empty()) return failed;
            // Inside the sandbox, on its own loopback.
            const auto wild = startChain("wild", {});
            const auto toplevel = startChain("toplevel", {});
            const auto below = startChain("wildbelow", {"excluding"});
            if (!wild->running() || !toplevel->running() || !below->running()) {
                return std::string("nginx did not start");
            }
            // Each entry is "host:reply ", so a rejected host appears as "host: " in the result.
            std::string text;
            for (const char* host : {"x.a.test", "a.test", "y.x.a.test"}) {
                text += std::string(host) + ":" + postTo(*wild, host) + " ";
            }
            text += "x.test:" + postTo(*toplevel, "x.test") + " ";
            text += "excluded bad.a.test:" + postTo(*below, "bad.a.test") + " ";
            text += "x.a.test below:" + postTo(*below, "x.a.test");
            return text;
        });
    ASSERT_SANDBOX_DONE(outcome);
    // a.test and y.x.a.test fail under the one-label rule, and x.test fails because "*.test" is
    // refused. bad.a.test matches *.a.test but is excluded by the authority above it. x.a.test
    // under that same authority still succeeds, showing that the exclusion reaches only
    // bad.a.test.
    EXPECT_EQ(
        outcome.text,
        "x.a.test:success a.test: y.x.a.test: x.test: excluded bad.a.test: x.a.test below:success");
}

}  // namespace
