// SPDX-License-Identifier: Apache-2.0
#ifndef KURL_H
#define KURL_H

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr char HTTP_PREFIX[] = "http://";
inline constexpr char HTTPS_PREFIX[] = "https://";

// A server URL, "http://host[:port][/path]" or "https://host[:port][/path]", split into its
// parts. The host is a name, a dotted IPv4 address or an IPv6 address in brackets; a URL with a
// byte at or below 0x20, or 0x7F, anywhere is refused, as such a byte would end the request
// line early or start a header line of its own.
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

private:
    static bool parseAfterScheme(const std::string& rest, Scheme scheme, KUrl& url);

    Scheme m_scheme = Scheme::Http;
    std::string m_host;
    HostKind m_hostKind = HostKind::Name;
    uint16_t m_port = 0;
    std::string m_path;
};

#endif
