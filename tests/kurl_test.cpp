// SPDX-License-Identifier: Apache-2.0
// URL parsing, shared by the HTTP client and the proxy settings.
#include "kurl.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

struct UrlCase {
    const char* url;
    bool ok;
    const char* host;
    uint16_t port;
    const char* path;
};

TEST(KUrlTest, HttpUrlsSplitOrAreRefused) {
    const UrlCase cases[] = {
        {"http://srv", true, "srv", 80, "/"},
        {"http://srv/", true, "srv", 80, "/"},
        {"http://srv:8080/a/b?x=1", true, "srv", 8080, "/a/b?x=1"},
        {"http://srv:/a", true, "srv", 80, "/a"},
        {"http://srv:1", true, "srv", 1, "/"},
        {"http://srv:65535/", true, "srv", 65535, "/"},
        {"http://srv:0080/x#f", true, "srv", 80, "/x#f"},
        {"http://10.0.0.1:81/api/", true, "10.0.0.1", 81, "/api/"},
        {"http://srv:0/a", false, "", 0, ""},
        {"http://srv:65536/a", false, "", 0, ""},
        {"http://srv:70000/a", false, "", 0, ""},
        {"http://srv:-1/a", false, "", 0, ""},
        {"http://srv:+80/a", false, "", 0, ""},
        {"http://srv: 80/a", false, "", 0, ""},
        {"http://srv:12ab/a", false, "", 0, ""},
        {"http://srv:80:81/a", false, "", 0, ""},
        {"http://srv:99999999999999999999/a", false, "", 0, ""},
        {"HTTP://srv/a", false, "", 0, ""},
        {"ftp://srv/a", false, "", 0, ""},
        {"xhttp://srv/a", false, "", 0, ""},
        {"http:/srv/a", false, "", 0, ""},
        {"", false, "", 0, ""},
        {"http://", false, "", 0, ""},
        {"http:///a", false, "", 0, ""},
        {"http://:80/a", false, "", 0, ""},
        // IPv6 addresses are written in brackets, which stay part of the host.
        {"http://[::1]:8080/path", true, "[::1]", 8080, "/path"},
        {"http://[::1]", true, "[::1]", 80, "/"},
        {"http://[::1]:/a", true, "[::1]", 80, "/a"},
        {"http://[2001:DB8::a]/x", true, "[2001:DB8::a]", 80, "/x"},
        {"http://[::ffff:10.0.0.1]:81/", true, "[::ffff:10.0.0.1]", 81, "/"},
        {"http://[::1]:0/", false, "", 0, ""},
        {"http://[::1]x/a", false, "", 0, ""},
        {"http://[::1/a", false, "", 0, ""},
        {"http://[]/a", false, "", 0, ""},
        {"http://[10.0.0.1]/a", false, "", 0, ""},
        {"http://[fe80::1%25eth0]/a", false, "", 0, ""},
        {"http://[srv]/a", false, "", 0, ""},
        {"http://a[b]/", false, "", 0, ""},
        {"http://srv]/", false, "", 0, ""},
        {"http://::1/", false, "", 0, ""},
        // A blank or control byte anywhere would break the request line or add header lines;
        // bytes from 0x80 up are left alone.
        {"http://srv /a", false, "", 0, ""},
        {"http://srv/a b", false, "", 0, ""},
        {"http://srv/a\r\nX-Injected: 1", false, "", 0, ""},
        {"http://srv/a\n", false, "", 0, ""},
        {"http://srv/\t", false, "", 0, ""},
        {"http://s\x01rv/", false, "", 0, ""},
        {"http://srv/\x1f", false, "", 0, ""},
        {"http://srv/\x7f", false, "", 0, ""},
        {"http://srv/\xC3\xA9", true, "srv", 80, "/\xC3\xA9"},
        {"http://srv/~!", true, "srv", 80, "/~!"},
    };
    for (const UrlCase& c : cases) {
        KUrl url;
        ASSERT_TRUE(KUrl::parse("http://untouched:7/old", url));
        EXPECT_EQ(KUrl::parseHttp(c.url, url), c.ok) << c.url;
        // The form that also takes https:// agrees on every http:// URL.
        KUrl either;
        EXPECT_EQ(KUrl::parse(c.url, either), c.ok) << c.url;
        if (c.ok) {
            EXPECT_EQ(url.host(), c.host) << c.url;
            EXPECT_EQ(url.port(), c.port) << c.url;
            EXPECT_EQ(url.path(), c.path) << c.url;
            EXPECT_FALSE(url.secure()) << c.url;
        } else {
            EXPECT_EQ(url.host(), "untouched") << c.url;
            EXPECT_EQ(url.port(), 7) << c.url;
            EXPECT_EQ(url.path(), "/old") << c.url;
        }
    }
}

TEST(KUrlTest, ZeroBytesAreRefused) {
    KUrl url;
    EXPECT_FALSE(KUrl::parse(std::string("http://srv/a\0b", 14), url));
    EXPECT_FALSE(KUrl::parse(std::string("https://sr\0v/", 13), url));
}

// The certificate check matches an address literal against the certificate's addresses and a
// name against its names, so the kind of host must be told exactly.
TEST(KUrlTest, HttpsUrlsTellTheSchemeTheDefaultPortAndTheKindOfHost) {
    struct Case {
        const char* url;
        bool ok;
        KUrl::HostKind kind;
        const char* bareHost;
        uint16_t port;
    };
    const Case cases[] = {
        {"https://srv", true, KUrl::HostKind::Name, "srv", 443},
        {"https://srv:8443/a", true, KUrl::HostKind::Name, "srv", 8443},
        {"https://192.0.2.7", true, KUrl::HostKind::Ipv4, "192.0.2.7", 443},
        {"https://[2001:db8::7]:444/", true, KUrl::HostKind::Ipv6, "2001:db8::7", 444},
        {"https://[::ffff:10.0.0.1]", true, KUrl::HostKind::Ipv6, "::ffff:10.0.0.1", 443},
        // Short forms that a resolver reads as addresses are names to the certificate check.
        {"https://127.1", true, KUrl::HostKind::Name, "127.1", 443},
        {"https://192.0.2.7.", true, KUrl::HostKind::Name, "192.0.2.7.", 443},
        {"https://1.2.3.4.5", true, KUrl::HostKind::Name, "1.2.3.4.5", 443},
        {"HTTPS://srv", false, KUrl::HostKind::Name, "", 0},
        {"https:/srv", false, KUrl::HostKind::Name, "", 0},
        {"https://", false, KUrl::HostKind::Name, "", 0},
        {"https://srv:0", false, KUrl::HostKind::Name, "", 0},
        {"https://srv/a b", false, KUrl::HostKind::Name, "", 0},
    };
    for (const Case& c : cases) {
        KUrl url;
        EXPECT_EQ(KUrl::parse(c.url, url), c.ok) << c.url;
        if (!c.ok) continue;
        EXPECT_TRUE(url.secure()) << c.url;
        EXPECT_EQ(url.hostKind(), c.kind) << c.url;
        EXPECT_EQ(url.bareHost(), c.bareHost) << c.url;
        EXPECT_EQ(url.port(), c.port) << c.url;
    }
    // The http-only form, which reads proxy values, takes no https:// URL.
    KUrl url;
    EXPECT_FALSE(KUrl::parseHttp("https://srv", url));
}

}  // namespace
