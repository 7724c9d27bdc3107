// SPDX-License-Identifier: Apache-2.0
// URL parsing, shared by the HTTP client and the proxy settings.
#include "kurl.h"

#include <arpa/inet.h>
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
        // Every spelling that inet_aton reads is the address it spells; a final dot or a fifth
        // part makes a name.
        {"https://127.1", true, KUrl::HostKind::Ipv4, "127.0.0.1", 443},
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

// The address a host spells, as the C library's inet_aton reads it (bytes after a blank aside,
// which no URL carries); the host becomes its dotted quad.
TEST(KUrlTest, Ipv4AddressesInEveryFormInetAtonReadsBecomeTheirDottedQuad) {
    struct Case {
        const char* host;
        const char* address;  // empty: a name
    };
    const Case cases[] = {
        {"127.1", "127.0.0.1"},
        {"127.000.000.001", "127.0.0.1"},
        {"127.0.1", "127.0.0.1"},
        {"0x7f.1", "127.0.0.1"},
        {"0X7F.0.0.0x1", "127.0.0.1"},
        {"0177.0.0.01", "127.0.0.1"},
        {"2130706433", "127.0.0.1"},
        {"0x7F000001", "127.0.0.1"},
        {"017700000001", "127.0.0.1"},
        {"10.258", "10.0.1.2"},
        {"1.2.65535", "1.2.255.255"},
        {"1.16777215", "1.255.255.255"},
        {"4294967295", "255.255.255.255"},
        {"0", "0.0.0.0"},
        {"00", "0.0.0.0"},
        {"0x0", "0.0.0.0"},
        {"192.0.2.7", "192.0.2.7"},
        {"0x", ""},
        {"0x.1", ""},
        {"08.0.0.1", ""},
        {"09", ""},
        {"256.0.0.1", ""},
        {"1.256.1", ""},
        {"1.2.65536", ""},
        {"1.16777216", ""},
        {"4294967296", ""},
        {"0x100000000", ""},
        {"99999999999999999999", ""},
        {"1.2.3.4.5", ""},
        {"1.2.3.4.", ""},
        {".1.2.3", ""},
        {"1..2", ""},
        {"127.1x", ""},
        {"0xg", ""},
        {"1e2", ""},
        {"a.1", ""},
        {"localhost", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        in_addr library;
        const bool libraryReads = inet_aton(c.host, &library) != 0;
        EXPECT_EQ(libraryReads, *c.address != '\0');
        if (libraryReads) {
            EXPECT_STREQ(inet_ntoa(library), c.address);
        }
        for (const char* scheme : {"http://", "https://"}) {
            KUrl url;
            ASSERT_TRUE(KUrl::parse(std::string(scheme) + c.host + ":8080/p?q=1", url));
            EXPECT_EQ(url.hostKind(), *c.address != '\0' ? KUrl::HostKind::Ipv4 : KUrl::HostKind::Name);
            EXPECT_EQ(url.host(), *c.address != '\0' ? c.address : c.host);
            EXPECT_EQ(url.bareHost(), url.host());
            EXPECT_EQ(url.port(), 8080);
            EXPECT_EQ(url.text(), std::string(scheme) + url.host() + ":8080/p?q=1");
        }
    }
}

// Location values resolved as RFC 3986 (5.4) resolves references, in the two schemes this
// client speaks; anything that is no http:// or https:// URL is refused.
TEST(KUrlTest, ReferencesResolveAgainstTheUrlAsked) {
    struct Case {
        const char* reference;
        const char* target;  // empty: refused
    };
    const Case cases[] = {
        {"g", "http://a.test/b/c/g"},
        {"./g", "http://a.test/b/c/g"},
        {"g/", "http://a.test/b/c/g/"},
        {"/g", "http://a.test/g"},
        {"//g", "http://g/"},
        {"//g:81/x?y", "http://g:81/x?y"},
        {"?y", "http://a.test/b/c/d;p?y"},
        {"g?y", "http://a.test/b/c/g?y"},
        {"#s", "http://a.test/b/c/d;p?q"},
        {"g#s", "http://a.test/b/c/g"},
        {"g?y#s", "http://a.test/b/c/g?y"},
        {";x", "http://a.test/b/c/;x"},
        {"", "http://a.test/b/c/d;p?q"},
        {".", "http://a.test/b/c/"},
        {"./", "http://a.test/b/c/"},
        {"..", "http://a.test/b/"},
        {"../", "http://a.test/b/"},
        {"../g", "http://a.test/b/g"},
        {"../..", "http://a.test/"},
        {"../../g", "http://a.test/g"},
        {"../../../g", "http://a.test/g"},
        {"/./g", "http://a.test/g"},
        {"/../g", "http://a.test/g"},
        {"g.", "http://a.test/b/c/g."},
        {"..g", "http://a.test/b/c/..g"},
        {"./../g", "http://a.test/b/g"},
        {"./g/.", "http://a.test/b/c/g/"},
        {"g/./h", "http://a.test/b/c/g/h"},
        {"g/../h", "http://a.test/b/c/h"},
        {"g;x=1/../y", "http://a.test/b/c/y"},
        {"g?y/./x", "http://a.test/b/c/g?y/./x"},
        {"https://other.test:8443/new?q", "https://other.test:8443/new?q"},
        {"HTTPS://Other.test", "https://Other.test/"},
        {"http://other.test?q", "http://other.test/?q"},
        {"https://other.test:443/x", "https://other.test/x"},
        {"http://127.1:81/x", "http://127.0.0.1:81/x"},
        {"http://[::1]:81/x", "http://[::1]:81/x"},
        {"ftp://other.test/x", ""},
        {"http:g", ""},
        {"mailto:a@b.test", ""},
        {"//", ""},
        {"http://other.test:0/", ""},
        {"http://other.test:99999/", ""},
        {"/a b", ""},
        {"/a\r\nX: 1", ""},
    };
    KUrl base;
    ASSERT_TRUE(KUrl::parse("http://a.test/b/c/d;p?q#f", base));
    for (const Case& c : cases) {
        KUrl target;
        EXPECT_EQ(base.resolve(c.reference, target), *c.target != '\0') << c.reference;
        // A refused reference leaves the target as it was.
        EXPECT_EQ(target.text(), *c.target != '\0' ? c.target : KUrl().text()) << c.reference;
    }
    // The port and scheme of the URL asked carry over to a reference without its own.
    KUrl secure, target;
    ASSERT_TRUE(KUrl::parse("https://a.test:8443/x/y", secure));
    ASSERT_TRUE(secure.resolve("z?q=1", target));
    EXPECT_EQ(target.text(), "https://a.test:8443/x/z?q=1");
    EXPECT_TRUE(target.hasQuery());
    EXPECT_EQ(target.query(), "q=1");
    ASSERT_TRUE(secure.resolve("//b.test/", target));
    EXPECT_EQ(target.text(), "https://b.test/");
    EXPECT_FALSE(target.hasQuery());
}

}  // namespace
