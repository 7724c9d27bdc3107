// SPDX-License-Identifier: Apache-2.0
#ifndef KURL_H
#define KURL_H

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr char HTTP_PREFIX[] = "http://";
inline constexpr char HTTPS_PREFIX[] = "https://";

// A server URL, "http://host[:port][/path]" or "https://host[:port][/path]", split into its
// parts. The host is a name, an IPv4 address or an IPv6 address in brackets; a URL with a
// byte at or below 0x20, or 0x7F, anywhere is refused, as such a byte would end the request
// line early or start a header line of its own. An IPv4 address may be written in any form the
// C library's inet_aton reads ("127.1", "0x7f.0.0.1", "2130706433"): it is the address it spells
// and is kept as its dotted quad, which the connection, the certificate check, the proxy bypass
// list and the request's host line then all see alike, as curl has it.
class KUrl {
public:
    enum class Scheme { Http, Https };
    enum class HostKind { Name, Ipv4, Ipv6 };

    // Fills url from text; false (url untouched) when text is not such a URL.
    static bool parse(const std::string& text, KUrl& url);
    // The same for "http://" only, as proxy values are read.
    static bool parseHttp(const std::string& text, KUrl& url);
    // True when text holds a byte at or below 0x20, or 0x7F: none may reach a request line or
    // a header line.
    static bool hasBlankOrControl(std::string_view text);
    // Reads an IPv4 address in any form inet_aton takes, but nothing after it: one to four
    // dot-separated parts, each decimal, octal (leading 0) or hexadecimal (leading 0x), the last
    // filling the bytes left. address gets the four bytes in network order.
    static bool parseIpv4(std::string_view text, unsigned char (&address)[4]);

    // The target of reference (a Location value) resolved against this URL (RFC 3986, 5.2);
    // false (target untouched) when the result is no http:// or https:// URL this class takes.
    // A fragment never goes into a request, so the reference's own is dropped.
    bool resolve(const std::string& reference, KUrl& target) const;
    // This URL with another path and query ("/p?q"), as a request asks for it.
    KUrl withPath(std::string path) const;
    // The URL as text, the port written only when it is not the scheme's own.
    std::string text() const;

    Scheme scheme() const { return m_scheme; }
    bool secure() const { return m_scheme == Scheme::Https; }
    // As written: an IPv6 address keeps its brackets ("[::1]").
    const std::string& host() const { return m_host; }
    // As the resolver and the certificate check take it: IPv6 without brackets.
    std::string bareHost() const;
    HostKind hostKind() const { return m_hostKind; }
    // The port written, or the scheme's own (80, 443).
    uint16_t port() const { return m_port; }
    // The path and query, "/" when none is written.
    const std::string& path() const { return m_path; }
    // Whether the path carries a "?", and what follows it up to any "#".
    bool hasQuery() const;
    std::string query() const;

private:
    std::string hostAndPort() const;
    static bool parseAfterScheme(const std::string& rest, Scheme scheme, KUrl& url);

    Scheme m_scheme = Scheme::Http;
    std::string m_host;
    HostKind m_hostKind = HostKind::Name;
    uint16_t m_port = 0;
    std::string m_path;
};

#endif
