// SPDX-License-Identifier: Apache-2.0
// The redirect rule alone, then the client following it over real loopback servers: plain test
// servers that answer with a redirect, nginx for relative Locations and TLS hops.
#include "kredirect.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "khttpclient.h"
#include "kserversettings.h"
#include "ktruststore.h"
#include "netnssandbox.h"
#include "sandboxtools.h"
#include "testserver.h"
#include "testsupport.h"
#include "tlstestserver.h"

namespace {

using Clock = std::chrono::steady_clock;
using Step = KRedirect::Step;
using Mode = TestServer::Mode;
using std::chrono::milliseconds;

constexpr milliseconds LONG_WAIT{30000};
constexpr double DID_NOT_HANG = 8.0;

KUrl urlOf(const std::string& text) {
    KUrl url;
    EXPECT_TRUE(KUrl::parse(text, url)) << text;
    return url;
}

// ---- the rule ----

TEST(KRedirectTest, DecidesFromTheStatusTheLocationAndTheUrlAsked) {
    struct Case {
        const char* asked;
        int status;
        const char* location;
        Step step;
        const char* next;  // the URL asked next, for Follow
    };
    const Case cases[] = {
        {"http://a.test/p?info=x", 200, "/elsewhere", Step::Final, ""},
        {"http://a.test/p?info=x", 404, "", Step::Final, ""},
        {"http://a.test/p?info=x", -1, "/x", Step::Final, ""},
        {"http://a.test/p?info=x", 301, "http://b.test/q", Step::Follow, "http://b.test/q?info=x"},
        {"http://a.test/p?info=x", 302, "/q", Step::Follow, "http://a.test/q?info=x"},
        {"http://a.test/p?info=x", 307, "https://a.test:8443/q", Step::Follow,
         "https://a.test:8443/q?info=x"},
        {"http://a.test/p?info=x", 308, "q", Step::Follow, "http://a.test/q?info=x"},
        {"http://a.test:81/d/p?info=x", 308, "../q#f", Step::Follow, "http://a.test:81/q?info=x"},
        {"http://a.test/p", 308, "/q", Step::Follow, "http://a.test/q"},
        // The record travels in the query: the same query is taken as it is, another is not.
        {"http://a.test/p?info=x", 308, "/q?info=x", Step::Follow, "http://a.test/q?info=x"},
        {"http://a.test/p?info=x", 308, "/q?info=y", Step::Refused, ""},
        {"http://a.test/p?info=x", 308, "/q?", Step::Refused, ""},
        {"http://a.test/p?info=x", 308, "/q?info=x&more", Step::Refused, ""},
        {"http://a.test/p", 308, "/q?info=x", Step::Refused, ""},
        // Never from https to http.
        {"https://a.test/p?info=x", 308, "http://a.test/p", Step::Refused, ""},
        {"https://a.test/p?info=x", 308, "//b.test/q", Step::Follow, "https://b.test/q?info=x"},
        // Not moves of the same request.
        {"http://a.test/p?info=x", 303, "/q", Step::Refused, ""},
        {"http://a.test/p?info=x", 300, "/q", Step::Refused, ""},
        {"http://a.test/p?info=x", 304, "/q", Step::Refused, ""},
        {"http://a.test/p?info=x", 305, "/q", Step::Refused, ""},
        {"http://a.test/p?info=x", 399, "/q", Step::Refused, ""},
        {"http://a.test/p?info=x", 308, "", Step::Refused, ""},
        {"http://a.test/p?info=x", 308, "ftp://b.test/q", Step::Refused, ""},
        {"http://a.test/p?info=x", 308, "http://b.test:0/q", Step::Refused, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.asked) + " " + std::to_string(c.status) + " " + c.location);
        KRedirect hops(urlOf(c.asked));
        EXPECT_EQ(hops.next(c.status, c.location), c.step);
        EXPECT_EQ(hops.url().text(), c.step == Step::Follow ? c.next : c.asked);
        EXPECT_EQ(*hops.refusal() != '\0', c.step == Step::Refused);
    }
}

TEST(KRedirectTest, FollowsAtMostThreeRedirects) {
    KRedirect hops(urlOf("http://a.test/p?info=x"));
    for (size_t i = 1; i <= KRedirect::MAX_REDIRECTS; ++i) {
        EXPECT_EQ(hops.next(308, "/hop" + std::to_string(i)), Step::Follow);
        EXPECT_EQ(hops.followed(), i);
    }
    EXPECT_EQ(hops.next(308, "/hop4"), Step::Refused);
    EXPECT_EQ(hops.url().text(), "http://a.test/hop3?info=x");
}

// ---- the client over real servers ----

std::string redirect(int status, const std::string& location) {
    return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
           "\r\nContent-Length: 0\r\n\r\n";
}

std::string post(const std::string& url, milliseconds replyTimeout = LONG_WAIT) {
    return KHTTPClient::post(url + "/api", {{"info", "abc"}, {"encode", "E1"}}, "the body", {},
                             LONG_WAIT, replyTimeout);
}

// The same POST reaches the new place: same query and body, the new host on its host line.
TEST(KRedirectTest, EachFollowedStatusSendsTheSamePostOnAndTheOthersFail) {
    for (const int status : {301, 302, 307, 308, 303, 300, 305}) {
        SCOPED_TRACE(status);
        TestServer target;
        TestServer moved(Mode::Raw, redirect(status, target.url() + "/new"));
        const bool follows = status != 303 && status != 300 && status != 305;
        EXPECT_EQ(post(moved.url()), follows ? "success" : "");
        ASSERT_TRUE(moved.waitForRequests(1));
        EXPECT_EQ(target.waitForRequests(1, follows ? 10 : 0.2), follows);
        if (!follows) continue;
        const std::string sent = moved.requests().at(0);
        const std::string received = target.requests().at(0);
        EXPECT_EQ(received.substr(0, received.find("\r\n")),
                  "POST /new?encode=E1&info=abc HTTP/1.1");
        EXPECT_EQ(sent.substr(sent.find("\r\n")), received.substr(received.find("\r\n")));
        EXPECT_NE(received.find("\r\nhost:127.0.0.1\r\n"), std::string::npos);
    }
}

TEST(KRedirectTest, RelativeLocationsAndTheQueryRulesOverARealServer) {
    if (!NginxTlsServer::available()) GTEST_SKIP() << "nginx is not installed";
    struct Case {
        const char* location;
        const char* reply;  // nginx answers with the method and the URI it was asked for
    };
    const Case cases[] = {
        {"../new", "success POST /a/new?encode=E1&info=abc"},
        {"/new", "success POST /new?encode=E1&info=abc"},
        {"new?encode=E1&info=abc", "success POST /a/b/new?encode=E1&info=abc"},
        {"new?encode=E1&info=other", ""},
        // Back to itself: a loop that ends at the fourth redirect.
        {"?encode=E1&info=abc", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        const NginxTlsServer server(
            "", "", std::string("absolute_redirect off; location = /a/b/old { return 308 ") +
                        c.location + "; }",
            NginxTlsServer::answering("success $request_method $request_uri"));
        ASSERT_TRUE(server.running()) << server.errorLog();
        const TraceCapture trace;
        EXPECT_EQ(KHTTPClient::post("http://127.0.0.1:" + std::to_string(server.port()) + "/a/b/old",
                                    {{"info", "abc"}, {"encode", "E1"}}, "", {}),
                  c.reply);
        if (*c.reply != '\0') {
            EXPECT_TRUE(containsInOrder(trace.text(), {"308", "redirect 1 of at most 3: 308 to http://127.0.0.1:",
                                                       "direct", "status line \"HTTP/1.1 200"}))
                << trace.text();
        }
    }
}

// Three redirects are followed, a fourth fails the attempt; so does a loop, at the same count.
TEST(KRedirectTest, AChainEndsAtTheFourthRedirect) {
    for (const size_t hops : {3, 4}) {
        SCOPED_TRACE(hops);
        TestServer target;
        std::vector<std::unique_ptr<TestServer>> chain;
        std::string next = target.url();
        for (size_t i = 0; i < hops; ++i) {
            chain.emplace_back(new TestServer(Mode::Raw, redirect(308, next + "/hop")));
            next = chain.back()->url();
        }
        EXPECT_EQ(post(next), hops == 3 ? "success" : "");
        EXPECT_EQ(target.waitForRequests(1, hops == 3 ? 10 : 0.2), hops == 3);
    }
    // A server that sends every request back to itself is asked four times, then given up.
    TestServer loop(Mode::Raw, redirect(302, "/again"));
    const TraceCapture trace;
    const auto start = Clock::now();
    EXPECT_EQ(post(loop.url()), "");
    EXPECT_LT(secondsSince(start), DID_NOT_HANG);
    EXPECT_EQ(loop.requests().size(), 4u);
    EXPECT_TRUE(containsInOrder(trace.text(), {"redirect 3 of at most 3: 302 to http://127.0.0.1:",
                                               "not followed: one redirect too many"}))
        << trace.text();
}

// A hop that never answers holds the attempt only for what is left of its one reply bound.
TEST(KRedirectTest, AllHopsShareTheAttemptsReplyBound) {
    TestServer silent(Mode::Silent);
    TestServer slow(Mode::PausedRaw, redirect(308, silent.url() + "/x"));
    const milliseconds bound(static_cast<long>(TestServer::PAUSE_SECONDS * 1000) + 1500);
    const auto start = Clock::now();
    EXPECT_EQ(post(slow.url(), bound), "");
    const double took = secondsSince(start);
    EXPECT_TRUE(silent.waitForRequests(1));
    // A fresh bound for the second hop would take the pause plus the whole bound.
    EXPECT_LT(took, TestServer::PAUSE_SECONDS + 1.5 + 1.0);
}

// Every hop is verified with the attempt's own trust file (and pins), which here is the only
// store that covers the test authority; and no Location leads from https to http.
TEST(KRedirectTest, HttpsHopsAreVerifiedWithTheAttemptsTrustAndNeverLeadBackToHttp) {
    if (!NginxTlsServer::available() || !TestPki::available()) {
        GTEST_SKIP() << "nginx or openssl is not installed";
    }
    const TestPki pki;
    ASSERT_TRUE(pki.ok() && pki.make("hop", TestPki::Issue::Valid) &&
                pki.make("stranger", TestPki::Issue::SelfSigned));
    const ScopedEnvironment otherTrust(KTrustStore::CERT_FILE_VARIABLE, pki.rsaCaFile());
    TestServer plain;
    const auto serve = [&pki, &plain](const std::string& name) {
        return std::unique_ptr<NginxTlsServer>(new NginxTlsServer(
            pki.dir() + "/" + name + ".crt", pki.dir() + "/" + name + ".key",
            "location = /down { return 308 " + plain.url() + "/api?info=abc; }",
            NginxTlsServer::answering("success")));
    };
    const auto trusted = serve("hop");
    const auto stranger = serve("stranger");
    ASSERT_TRUE(trusted->running() && stranger->running()) << trusted->errorLog();
    struct Case {
        const NginxTlsServer* server;
        bool ownTrust;  // the attempt names the test authority as its trust file
        const char* reply;
        const char* traced;
    };
    const Case cases[] = {
        {trusted.get(), true, "success", "verified"},
        {stranger.get(), true, "", "not trusted"},
        {trusted.get(), false, "", "not trusted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ownTrust ? "own trust, " : "other trust, ") + c.reply);
        TestServer moved(Mode::Raw, redirect(308, c.server->url() + "/new"));
        const TraceCapture trace;
        const KServerSettings settings(moved.url() + "/api", c.ownTrust ? pki.caFile() : "");
        EXPECT_EQ(KHTTPClient::post(settings, {{"info", "abc"}}, "", {}), c.reply);
        EXPECT_TRUE(containsInOrder(trace.text(), {"308 to https://localhost:", "TLS: ", c.traced}))
            << trace.text();
    }
    const TraceCapture trace;
    const KServerSettings settings(trusted->url() + "/down", pki.caFile());
    EXPECT_EQ(KHTTPClient::post(settings, {{"info", "abc"}}, "", {}), "");
    EXPECT_EQ(plain.connections(), 0u);
    EXPECT_TRUE(containsInOrder(trace.text(), {"verified", "308", "from https to http"}))
        << trace.text();
}

// The proxy and the bypass list are asked for every hop: a collector that moves may move into
// or out of the bypass list. Names, as loopback addresses never go through a proxy.
TEST(KRedirectTest, TheRouteIsDecidedAfreshForEachHop) {
    const SandboxOutcome outcome =
        runInNetworkSandboxForLookups(loopbackOnly(), [](const std::string&) {
            TempDir dir;
            const std::string failed = replaceSystemFile(
                dir, "/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 old.test\n127.0.0.1 new.test\n");
            if (!failed.empty()) return failed;
            std::string text;
            for (const bool oldBypassed : {true, false}) {
                TestServer target;
                const std::string newUrl = "http://new.test:" + std::to_string(target.port()) + "/new";
                // The old collector, and the proxy, answer as the route makes them the first hop.
                TestServer old(Mode::Raw, redirect(308, newUrl));
                TestServer proxy(oldBypassed ? Mode::Normal : Mode::Raw,
                                 oldBypassed ? "success through the proxy" : redirect(308, newUrl));
                setenv("http_proxy", proxy.url().c_str(), 1);
                setenv("no_proxy", oldBypassed ? "old.test" : "new.test", 1);
                const TraceCapture trace;
                text += "[" + post("http://old.test:" + std::to_string(old.port())) + "] proxy asked";
                for (const std::string& request : proxy.requests()) {
                    std::string target = request.substr(5, request.find('?') - 5);
                    const size_t colon = target.find(':', 5);
                    target.replace(colon, target.find('/', colon) - colon, ":PORT");
                    text += " " + target;
                }
                text += ", old " + std::to_string(old.connections()) + ", new " +
                        std::to_string(target.connections());
                const char* first = oldBypassed ? "direct: the host bypasses" : "through the proxy";
                const char* second = oldBypassed ? "through the proxy" : "direct: the host bypasses";
                if (!containsInOrder(trace.text(), {first, "308 to http://new.test", second})) {
                    text += ", trace: " + trace.text();
                }
                text += "; ";
            }
            return text;
        });
    ASSERT_SANDBOX_DONE(outcome);
    EXPECT_EQ(outcome.text,
              "[success through the proxy] proxy asked http://new.test:PORT/new, old 1, new 0; "
              "[success] proxy asked http://old.test:PORT/api, old 0, new 1; ");
}

}  // namespace
