// SPDX-License-Identifier: Apache-2.0
#include "kproxysettings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "khttpclient.h"
#include "netnssandbox.h"
#include "sandboxtools.h"
#include "testserver.h"
#include "testsupport.h"

namespace {

using Route = KProxySettings::Route;

const char* routeName(Route route) {
    switch (route) {
        case Route::Direct: return "direct";
        case Route::Proxy: return "proxy";
        case Route::Unusable: return "unusable";
    }
    return "?";
}

// Every proxy variable this class reads, cleared for the test and restored afterwards.
class CleanProxyEnvironment {
public:
    CleanProxyEnvironment()
        : m_lower("http_proxy", nullptr),
          m_upper("HTTP_PROXY", nullptr),
          m_secureLower("https_proxy", nullptr),
          m_secureUpper("HTTPS_PROXY", nullptr),
          m_allLower("all_proxy", nullptr),
          m_allUpper("ALL_PROXY", nullptr),
          m_noLower("no_proxy", nullptr),
          m_noUpper("NO_PROXY", nullptr) {}

private:
    ScopedEnvironment m_lower, m_upper, m_secureLower, m_secureUpper, m_allLower, m_allUpper,
        m_noLower, m_noUpper;
};

// ---- the proxy value ----

struct ProxyCase {
    const char* value;
    Route route;  // for a host that is not bypassed
    const char* host;
    uint16_t port;
    const char* authorization;
};

TEST(KProxySettingsTest, ProxyValueIsReadLikeTheCommonClientsReadItOrMadeUnusable) {
    const ProxyCase cases[] = {
        {"", Route::Direct, "", 0, ""},
        {"http://proxy:3128", Route::Proxy, "proxy", 3128, ""},
        {"proxy:3128", Route::Proxy, "proxy", 3128, ""},
        {"proxy", Route::Proxy, "proxy", 80, ""},
        {"HTTP://Proxy.Example:8080/", Route::Proxy, "Proxy.Example", 8080, ""},
        {"http://proxy:3128/any/path", Route::Proxy, "proxy", 3128, ""},
        {"http://10.0.0.1:3128", Route::Proxy, "10.0.0.1", 3128, ""},
        {"http://[2001:db8::5]:3128", Route::Proxy, "2001:db8::5", 3128, ""},
        {"[2001:db8::5]", Route::Proxy, "2001:db8::5", 80, ""},
        {"http://user:pass@proxy:3128", Route::Proxy, "proxy", 3128, "Basic dXNlcjpwYXNz"},
        {"http://user@proxy", Route::Proxy, "proxy", 80, "Basic dXNlcjo="},
        {"http://:pw@proxy", Route::Proxy, "proxy", 80, "Basic OnB3"},
        {"http://@proxy", Route::Proxy, "proxy", 80, ""},
        // Percent-encoded user and password ("us@er", "p:ss"); an unencoded "@" in the password
        // still leaves the host after the last one.
        {"http://us%40er:p%3Ass@proxy", Route::Proxy, "proxy", 80, "Basic dXNAZXI6cDpzcw=="},
        {"http://user:p@ss@proxy", Route::Proxy, "proxy", 80, "Basic dXNlcjpwQHNz"},
        {"socks5://proxy:1080", Route::Unusable, "", 0, ""},
        {"socks5h://proxy:1080", Route::Unusable, "", 0, ""},
        {"https://proxy:443", Route::Unusable, "", 0, ""},
        {"://proxy", Route::Unusable, "", 0, ""},
        {"http://", Route::Unusable, "", 0, ""},
        {"http:///", Route::Unusable, "", 0, ""},
        {"http://:3128", Route::Unusable, "", 0, ""},
        {"http://proxy:0", Route::Unusable, "", 0, ""},
        {"http://proxy:99999", Route::Unusable, "", 0, ""},
        {"http://proxy:31x8", Route::Unusable, "", 0, ""},
        {"http://[::1", Route::Unusable, "", 0, ""},
        {"http://[proxy]:80", Route::Unusable, "", 0, ""},
        {"http://pro xy:3128", Route::Unusable, "", 0, ""},
        {"http://proxy:3128\n", Route::Unusable, "", 0, ""},
        {"http://us%zzer@proxy", Route::Unusable, "", 0, ""},
        {"http://user:pw%4@proxy", Route::Unusable, "", 0, ""},
    };
    for (const ProxyCase& c : cases) {
        const KProxySettings settings(c.value, "");
        EXPECT_STREQ(routeName(settings.route("collector.example")), routeName(c.route)) << c.value;
        if (c.route != Route::Proxy) continue;
        EXPECT_EQ(settings.host(), c.host) << c.value;
        EXPECT_EQ(settings.port(), c.port) << c.value;
        EXPECT_EQ(settings.authorization(), c.authorization) << c.value;
    }
}

// ---- the bypass list ----

struct BypassCase {
    const char* noProxy;
    const char* host;  // as KUrl gives it
    Route route;
};

TEST(KProxySettingsTest, BypassListMatchesNamesAddressesAndBlocks) {
    const BypassCase cases[] = {
        {"", "collector.example", Route::Proxy},
        // Never through a proxy, whatever the list says.
        {"", "localhost", Route::Direct},
        {"", "LocalHost.", Route::Direct},
        {"", "127.0.0.1", Route::Direct},
        {"", "127.8.9.1", Route::Direct},
        {"", "127.1", Route::Direct},
        {"", "[::1]", Route::Direct},
        {"", "[0:0::1]", Route::Direct},
        {"", "[::ffff:127.0.0.1]", Route::Direct},
        {"", "localhost.example", Route::Proxy},
        {"", "mylocalhost", Route::Proxy},
        {"", "128.0.0.1", Route::Proxy},
        {"", "[::2]", Route::Proxy},
        // Names: the entry or a label-boundary suffix, case ignored, optional "." or "*.".
        {"example.com", "example.com", Route::Direct},
        {"example.com", "a.b.example.com", Route::Direct},
        {"example.com", "example.com.", Route::Direct},
        {"example.com.", "a.example.com", Route::Direct},
        {"example.com", "badexample.com", Route::Proxy},
        {"example.com", "example.co", Route::Proxy},
        {"example.com", "com", Route::Proxy},
        {".example.com", "example.com", Route::Direct},
        {".example.com", "x.example.com", Route::Direct},
        {"*.example.com", "x.example.com", Route::Direct},
        {"EXAMPLE.com", "x.Example.COM", Route::Direct},
        {"example.com", "10.0.0.1", Route::Proxy},
        // Lists: commas, blanks around entries, empty entries.
        {" a.test ,\texample.com ,,", "x.example.com", Route::Direct},
        {"a.test,b.test", "c.test", Route::Proxy},
        {",,", "c.test", Route::Proxy},
        {"*", "anything.example", Route::Direct},
        {"*", "[2001:db8::1]", Route::Direct},
        {"a.test, *", "c.test", Route::Direct},
        {"*a.test", "b.test", Route::Proxy},
        // Address literals match exactly, whatever the spelling; never as text suffixes.
        {"10.1.2.3", "10.1.2.3", Route::Direct},
        {"10.1.2.3", "10.1.2.30", Route::Proxy},
        {"2.3", "10.1.2.3", Route::Proxy},
        {"2001:db8::1", "[2001:db8::1]", Route::Direct},
        {"[2001:db8::1]", "[2001:db8::1]", Route::Direct},
        {"2001:DB8:0::1", "[2001:db8::1]", Route::Direct},
        {"2001:db8::1", "[2001:db8::2]", Route::Proxy},
        {"10.1.2.3", "[::ffff:10.1.2.3]", Route::Direct},
        // Blocks.
        {"10.0.0.0/8", "10.200.3.4", Route::Direct},
        {"10.0.0.0/8", "11.0.0.1", Route::Proxy},
        {"192.168.1.0/24", "192.168.1.77", Route::Direct},
        {"192.168.1.0/24", "192.168.2.1", Route::Proxy},
        {"192.168.1.128/25", "192.168.1.127", Route::Proxy},
        {"192.168.1.128/25", "192.168.1.200", Route::Direct},
        {"10.0.0.1/32", "10.0.0.1", Route::Direct},
        {"0.0.0.0/0", "8.8.8.8", Route::Direct},
        {"0.0.0.0/0", "[2001:db8::1]", Route::Proxy},
        {"fd00::/8", "[fd12::1]", Route::Direct},
        {"fd00::/8", "[fe80::1]", Route::Proxy},
        {"2001:db8::/32", "[2001:db8:ffff::1]", Route::Direct},
        {"[2001:db8::]/32", "[2001:db8:ffff::1]", Route::Direct},
        {"2001:db8::/33", "[2001:db8:ffff::1]", Route::Proxy},
        {"::ffff:10.0.0.0/104", "10.1.1.1", Route::Direct},
        {"10.0.0.0/8", "[::ffff:10.1.1.1]", Route::Direct},
        {"10.0.0.0/8", "ten.example", Route::Proxy},
        // Broken blocks match nothing.
        {"10.0.0.0/33", "10.0.0.1", Route::Proxy},
        {"10.0.0.0/", "10.0.0.1", Route::Proxy},
        {"10.0.0.0/8x", "10.0.0.1", Route::Proxy},
        {"10.0.0.0/0008", "10.0.0.1", Route::Proxy},
        {"fd00::/129", "[fd00::1]", Route::Proxy},
        // Short IPv4 forms are easily misread ("10.1" is 10.0.0.1): entries must be written out.
        {"10.0.0/8", "10.0.0.1", Route::Proxy},
        {"10.1/16", "10.1.0.9", Route::Proxy},
        {"127.1", "10.0.0.1", Route::Proxy},
        {"10.1", "10.1", Route::Proxy},
        // The host in any form inet_aton reads is that address; KUrl hands over the dotted quad.
        {"10.0.0.1", "10.1", Route::Direct},
        {"10.0.0.0/8", "0xa.0x10.1", Route::Direct},
        {"10.0.0.0/8", "10.1.", Route::Proxy},
    };
    for (const BypassCase& c : cases) {
        const KProxySettings settings("http://proxy:3128", c.noProxy);
        EXPECT_STREQ(routeName(settings.route(c.host)), routeName(c.route))
            << "no_proxy=\"" << c.noProxy << "\" host " << c.host;
    }
}

TEST(KProxySettingsTest, BypassedHostGoesDirectEvenWhenTheProxyValueIsUnusable) {
    const KProxySettings settings("socks5://proxy:1080", "collector.example");
    EXPECT_EQ(settings.route("collector.example"), Route::Direct);
    EXPECT_EQ(settings.route("127.0.0.1"), Route::Direct);
    EXPECT_EQ(settings.route("other.example"), Route::Unusable);
}

// ---- the environment ----

TEST(KProxySettingsTest, LowerCaseVariablesComeFirstAndEmptyOnesCountAsUnset) {
    struct Case {
        const char* lower;
        const char* upper;
        const char* expectedHost;  // empty: no proxy
    };
    const Case proxies[] = {
        {"http://lower:1", "http://upper:2", "lower"},
        {"", "http://upper:2", "upper"},
        {nullptr, "http://upper:2", "upper"},
        {"http://lower:1", nullptr, "lower"},
        {nullptr, nullptr, ""},
        {"", "", ""},
    };
    for (const Case& c : proxies) {
        const CleanProxyEnvironment clean;
        const ScopedEnvironment lower("http_proxy", c.lower);
        const ScopedEnvironment upper("HTTP_PROXY", c.upper);
        const KProxySettings settings = KProxySettings::fromEnvironment();
        const bool expectProxy = *c.expectedHost != '\0';
        EXPECT_EQ(settings.route("collector.example"), expectProxy ? Route::Proxy : Route::Direct)
            << c.expectedHost;
        if (expectProxy) {
            EXPECT_EQ(settings.host(), c.expectedHost);
        }
    }
    const Case bypasses[] = {
        {"a.test", "b.test", "a.test"},
        {"", "b.test", "b.test"},
        {nullptr, "b.test", "b.test"},
    };
    for (const Case& c : bypasses) {
        const CleanProxyEnvironment clean;
        const ScopedEnvironment proxy("http_proxy", "http://proxy:3128");
        const ScopedEnvironment lower("no_proxy", c.lower);
        const ScopedEnvironment upper("NO_PROXY", c.upper);
        const KProxySettings settings = KProxySettings::fromEnvironment();
        for (const char* host : {"a.test", "b.test"}) {
            const bool bypassed = std::string(host) == c.expectedHost;
            EXPECT_EQ(settings.route(host), bypassed ? Route::Direct : Route::Proxy) << host;
        }
    }
}

// all_proxy (else ALL_PROXY) serves a scheme whose own variables are unset, as curl reads it,
// with the same bypass list and the same refusal of other schemes.
TEST(KProxySettingsTest, AllProxyServesEachSchemeWithoutAVariableOfItsOwn) {
    struct Case {
        const char* own;    // http_proxy, or https_proxy for the https cases
        const char* lower;  // all_proxy
        const char* upper;  // ALL_PROXY
        bool forHttps;
        const char* host;  // the proxy chosen; empty: direct; "!": unusable
        const char* variable;
    };
    const Case cases[] = {
        {nullptr, "http://all:1", nullptr, false, "all", "all_proxy"},
        {nullptr, "http://all:1", nullptr, true, "all", "all_proxy"},
        {nullptr, nullptr, "http://ALL:2", false, "ALL", "all_proxy"},
        {nullptr, "", "http://ALL:2", true, "ALL", "all_proxy"},
        {nullptr, "http://all:1", "http://ALL:2", false, "all", "all_proxy"},
        {"http://own:3", "http://all:1", nullptr, false, "own", "http_proxy"},
        {"http://own:3", "http://all:1", nullptr, true, "own", "https_proxy"},
        {"", "http://all:1", nullptr, false, "all", "all_proxy"},
        {nullptr, "socks5://all:1080", nullptr, false, "!", "all_proxy"},
        {nullptr, "socks5h://all:1080", nullptr, true, "!", "all_proxy"},
        {nullptr, nullptr, nullptr, false, "", "http_proxy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.forHttps ? "https, " : "http, ") + c.variable + " " + c.host);
        const CleanProxyEnvironment clean;
        const ScopedEnvironment own(c.forHttps ? "https_proxy" : "http_proxy", c.own);
        const ScopedEnvironment lower("all_proxy", c.lower);
        const ScopedEnvironment upper("ALL_PROXY", c.upper);
        const KProxySettings settings = KProxySettings::fromEnvironment(c.forHttps);
        const std::string expected = c.host;
        const Route route = settings.route("collector.example");
        EXPECT_STREQ(routeName(route), expected.empty() ? "direct" : expected == "!" ? "unusable" : "proxy");
        if (route == Route::Proxy) {
            EXPECT_EQ(settings.host(), expected);
        }
        EXPECT_STREQ(settings.variable(), c.variable);
    }
    const CleanProxyEnvironment clean;
    const ScopedEnvironment all("all_proxy", "http://all:1");
    const ScopedEnvironment bypass("no_proxy", ".example");
    EXPECT_EQ(KProxySettings::fromEnvironment().route("collector.example"), Route::Direct);
    EXPECT_EQ(KProxySettings::fromEnvironment(true).route("collector.test"), Route::Proxy);
}

// ---- requests through a proxy ----

struct ThroughProxyCase {
    const char* userinfo;  // put before the proxy's address in http_proxy
    const char* url;
    const char* requestLine;
    const char* hostLine;
    const char* authorizationLine;  // empty: none expected
};

// The loopback test server stands in for the proxy and records what it was sent.
TEST(KProxySettingsTest, RequestThroughAProxyCarriesTheWholeUrlAndTheCredentials) {
    const ThroughProxyCase cases[] = {
        {"user:secret@", "http://collector.invalid:8080/api/usage/collect",
         "POST http://collector.invalid:8080/api/usage/collect?info=x HTTP/1.1",
         "host:collector.invalid", "Proxy-Authorization:Basic dXNlcjpzZWNyZXQ="},
        {"", "http://collector.invalid/p", "POST http://collector.invalid:80/p?info=x HTTP/1.1",
         "host:collector.invalid", ""},
        {"", "http://[2001:db8::1]:81", "POST http://[2001:db8::1]:81/?info=x HTTP/1.1",
         "host:[2001:db8::1]", ""},
        // An address in a short form is the address it spells, for the proxy too.
        {"", "http://10.1:81/p", "POST http://10.0.0.1:81/p?info=x HTTP/1.1", "host:10.0.0.1", ""},
    };
    for (const ThroughProxyCase& c : cases) {
        TestServer proxy;
        const CleanProxyEnvironment clean;
        const std::string value = std::string("http://") + c.userinfo + "127.0.0.1:" +
                                  std::to_string(proxy.port());
        const ScopedEnvironment set("http_proxy", value.c_str());
        EXPECT_EQ(KHTTPClient::post(c.url, {{"info", "x"}}, "", {}), "success") << c.url;
        ASSERT_TRUE(proxy.waitForRequests(1)) << c.url;
        const std::string request = proxy.requests().at(0);
        EXPECT_EQ(request.substr(0, request.find("\r\n")), c.requestLine);
        EXPECT_NE(request.find(std::string("\r\n") + c.hostLine + "\r\n"), std::string::npos)
            << request;
        const size_t authorization = request.find("\r\nProxy-Authorization:");
        if (*c.authorizationLine == '\0') {
            EXPECT_EQ(authorization, std::string::npos) << request;
        } else {
            EXPECT_NE(request.find(std::string("\r\n") + c.authorizationLine + "\r\n"),
                      std::string::npos)
                << request;
        }
    }
}

const char COLLECTOR_HOSTS[] = "127.0.0.1 localhost\n127.0.0.1 collector.test\n";

// The collector is reachable directly by name; an unusable proxy value must not make the
// request go there around the proxy, nor to the proxy's address.
TEST(KProxySettingsTest, UnusableProxyValueFailsTheAttemptWithoutGoingDirect) {
    const SandboxOutcome outcome =
        runInNetworkSandboxForLookups(loopbackOnly(), [](const std::string&) {
            TempDir dir;
            const std::string failed = replaceSystemFile(dir, "/etc/hosts", COLLECTOR_HOSTS);
            if (!failed.empty()) return failed;
            TestServer collector;
            TestServer proxy;
            const std::string url = "http://collector.test:" + std::to_string(collector.port());
            const std::string proxyPort = std::to_string(proxy.port());
            std::string replies;
            for (const std::string& value :
                 {"socks5://127.0.0.1:" + proxyPort, "https://127.0.0.1:" + proxyPort,
                  std::string("http://127.0.0.1:99999"), "http://127.0.0.1:" + proxyPort + "\r"}) {
                setenv("http_proxy", value.c_str(), 1);
                replies += "[" + KHTTPClient::post(url, {}, "", {}) + "]";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::string text = replies + " collector " + std::to_string(collector.connections()) +
                               ", proxy " + std::to_string(proxy.connections());
            // The same request with the collector in the bypass list goes direct.
            setenv("no_proxy", "collector.test", 1);
            setenv("http_proxy", ("socks5://127.0.0.1:" + proxyPort).c_str(), 1);
            return text + "; bypassed [" + KHTTPClient::post(url, {}, "", {}) + "]";
        });
    ASSERT_SANDBOX_DONE(outcome);
    EXPECT_EQ(outcome.text, "[][][][] collector 0, proxy 0; bypassed [success]");
}

// ---- a real forward proxy ----

std::string findProgram(const std::string& name) {
    const char* path = getenv("PATH");
    std::string dirs = std::string(path != nullptr ? path : "") + ":/usr/sbin:/usr/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::string();
}

// tinyproxy in the foreground on 127.0.0.1:port with a configuration of the test's own; its log
// shows each request line it received.
class Tinyproxy {
public:
    Tinyproxy(const TempDir& dir, uint16_t port, const std::string& extraConfig)
        : m_log(dir.file("tinyproxy-" + std::to_string(port) + ".log")) {
        const std::string config = dir.file("tinyproxy-" + std::to_string(port) + ".conf");
        writeFile(config, "Port " + std::to_string(port) +
                              "\nListen 127.0.0.1\nTimeout 10\nMaxClients 8\nLogLevel Connect\n"
                              // Required by tinyproxy 1.10 (Debian 11), ignored by later ones.
                              "StartServers 1\nMinSpareServers 1\nMaxSpareServers 2\n"
                              "LogFile \"" + m_log + "\"\n" + extraConfig);
        m_program.reset(new BackgroundProgram({findProgram("tinyproxy"), "-d", "-c", config},
                                              dir.file("tinyproxy-" + std::to_string(port) + ".out")));
        m_ready = m_program->started() && waitForListener(port, 10);
    }
    bool ready() const { return m_ready; }
    std::string log() const { return readFile(m_log); }

private:
    std::string m_log;
    std::unique_ptr<BackgroundProgram> m_program;
    bool m_ready = false;
};

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// How often the proxy's log shows line, once it shows it at least expected times or after a
// few seconds: the proxy may write its log a little after it has answered.
size_t logged(const Tinyproxy& proxy, const std::string& line, size_t expected) {
    size_t count = 0;
    for (int i = 0; i < 150; ++i) {
        count = occurrences(proxy.log(), line);
        if (count >= expected) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return count;
}

TEST(KProxySettingsTest, RecordsGoThroughARealProxyWithAndWithoutCredentials) {
    if (findProgram("tinyproxy").empty()) GTEST_SKIP() << "tinyproxy is not installed";
    const SandboxOutcome outcome =
        runInNetworkSandboxForLookups(loopbackOnly(), [](const std::string&) {
            TempDir dir;
            const std::string failed = replaceSystemFile(dir, "/etc/hosts", COLLECTOR_HOSTS);
            if (!failed.empty()) return failed;
            unsetenv("no_proxy");
            unsetenv("NO_PROXY");
            TestServer collector;
            const std::string path = "/api/usage/collect";
            const std::string url =
                "http://collector.test:" + std::to_string(collector.port()) + path;
            const std::string requestLine = "POST " + url + "?info=abc HTTP/1.1";
            const auto post = [&url] { return KHTTPClient::post(url, {{"info", "abc"}}, "", {}); };
            std::string text;

            Tinyproxy open(dir, 3128, "");
            if (!open.ready()) return std::string("tinyproxy did not start");
            setenv("http_proxy", "http://127.0.0.1:3128", 1);
            text += "open: " + post();
            text += " (proxy log " + std::to_string(logged(open, requestLine, 1)) + ")";
            setenv("no_proxy", "collector.test", 1);
            text += ", bypassed: " + post();
            // A second request through the proxy would show up well within this wait.
            text += " (proxy log " + std::to_string(logged(open, requestLine, 2)) + ")";
            unsetenv("no_proxy");

            Tinyproxy guarded(dir, 3129, "BasicAuth user secret\n");
            if (!guarded.ready()) return std::string("tinyproxy with credentials did not start");
            setenv("http_proxy", "http://127.0.0.1:3129", 1);
            text += "; without credentials: ";
            text += post() == "success" ? "success" : "refused";
            setenv("http_proxy", "http://user:secret@127.0.0.1:3129", 1);
            text += ", with credentials: " + post();

            collector.waitForRequests(3, 5);
            const std::vector<std::string> requests = collector.requests();
            text += "; collector " + std::to_string(requests.size());
            for (const std::string& request : requests) {
                if (request.find(path + "?info=abc") == std::string::npos) text += " (other request)";
            }
            return text;
        });
    ASSERT_SANDBOX_DONE(outcome);
    EXPECT_EQ(outcome.text,
              "open: success (proxy log 1), bypassed: success (proxy log 1); without credentials: "
              "refused, with credentials: success; collector 3");
}

// all_proxy alone takes the agent's record through tinyproxy, as http_proxy would.
TEST(KProxySettingsTest, AgentSendsThroughTheProxyOfAllProxy) {
    if (findProgram("tinyproxy").empty()) GTEST_SKIP() << "tinyproxy is not installed";
    const SandboxOutcome outcome =
        runInNetworkSandboxForLookups(loopbackOnly(), [](const std::string&) {
            TempDir dir;
            const std::string failed = replaceSystemFile(dir, "/etc/hosts", COLLECTOR_HOSTS);
            if (!failed.empty()) return failed;
            for (const char* name : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY", "ALL_PROXY"}) {
                unsetenv(name);
            }
            TestServer collector;
            Tinyproxy proxy(dir, 3128, "");
            if (!proxy.ready()) return std::string("tinyproxy did not start");
            setenv("all_proxy", "http://127.0.0.1:3128", 1);
            const std::string url = "http://collector.test:" + std::to_string(collector.port());
            setenv("USAGE_AGENT_DEBUG", "1", 1);
            const RunResult run = runAgentWithServers(dir, url, url);
            const std::string requestLine = "POST " + url + "/api/usage/collect?encode=E1&info=";
            const size_t relayed = logged(proxy, requestLine, 1);
            collector.waitForRequests(1, 5);
            return "exit " + std::to_string(run.status) + ", proxy log " + std::to_string(relayed) +
                   ", collector " + std::to_string(collector.requests().size()) +
                   (run.err.find("through the proxy 127.0.0.1 port 3128 of all_proxy") == std::string::npos
                        ? ", not traced: " + run.err
                        : "");
        });
    ASSERT_SANDBOX_DONE(outcome);
    EXPECT_EQ(outcome.text, "exit 0, proxy log 1, collector 1");
}

// A proxy that is down fails the first attempt at once; the fallback server follows the same
// rules and, being a loopback address, is reached directly.
TEST(KProxySettingsTest, AgentFallsBackWhenTheProxyIsDown) {
    const SandboxOutcome outcome =
        runInNetworkSandboxForLookups(loopbackOnly(), [](const std::string&) {
            TempDir dir;
            const std::string failed = replaceSystemFile(dir, "/etc/hosts", COLLECTOR_HOSTS);
            if (!failed.empty()) return failed;
            unsetenv("no_proxy");
            unsetenv("NO_PROXY");
            setenv("http_proxy", "http://127.0.0.1:3128", 1);
            TestServer collector;
            TestServer fallback;
            const RunResult run = runAgentWithServers(
                dir, "http://collector.test:" + std::to_string(collector.port()), fallback.url());
            return "exit " + std::to_string(run.status) + (run.out + run.err).substr(0, 200) +
                   ", collector " +
                   std::to_string(collector.connections()) + ", fallback " +
                   std::to_string(fallback.requests().size()) + (run.seconds < 4 ? "" : ", slow");
        });
    ASSERT_SANDBOX_DONE(outcome);
    EXPECT_EQ(outcome.text, "exit 0, collector 0, fallback 1");
}

}  // namespace
