// SPDX-License-Identifier: Apache-2.0
#include "kurl.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

constexpr uint16_t HTTP_PORT = 80;
constexpr uint16_t HTTPS_PORT = 443;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool startsWith(const std::string& text, const char* prefix, size_t prefixLength) {
    return text.compare(0, prefixLength, prefix) == 0;
}

// Decimal digits only, from 1 to 65535; an empty text means the default port.
bool parsePort(const std::string& text, uint16_t defaultPort, uint16_t& port) {
    if (text.empty()) {
        port = defaultPort;
        return true;
    }
    unsigned long value = 0;
    for (char c : text) {
        if (!isDigit(c)) return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) return false;
    }
    if (value == 0) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// The length of the host at the start of an authority, up to its ":" or its end; 0 when there
// is no usable host. An IPv6 address is written in brackets, which stay part of the host, as
// its colons would otherwise read as the port.
size_t hostLength(const std::string& authority) {
    if (authority.front() != '[') {
        if (authority.find('[') != std::string::npos || authority.find(']') != std::string::npos) {
            return 0;
        }
        const size_t colon = authority.find(':');
        return colon == std::string::npos ? authority.size() : colon;
    }
    const size_t close = authority.find(']');
    if (close == std::string::npos) return 0;
    in6_addr address;
    if (inet_pton(AF_INET6, authority.substr(1, close - 1).c_str(), &address) != 1) return 0;
    if (close + 1 < authority.size() && authority[close + 1] != ':') return 0;
    return close + 1;
}

// Only the dotted form with four decimal parts counts as an address literal here; anything
// else is a name to the certificate check.
bool isDottedIpv4(const std::string& host) {
    in_addr address;
    return inet_pton(AF_INET, host.c_str(), &address) == 1;
}

}  // namespace

bool KUrl::hasBlankOrControl(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) return true;
    }
    return false;
}

bool KUrl::parse(const std::string& text, KUrl& url) {
    const size_t httpsLength = sizeof HTTPS_PREFIX - 1;
    if (startsWith(text, HTTPS_PREFIX, httpsLength)) {
        return parseAfterScheme(text.substr(httpsLength), Scheme::Https, url);
    }
    return parseHttp(text, url);
}

bool KUrl::parseHttp(const std::string& text, KUrl& url) {
    const size_t httpLength = sizeof HTTP_PREFIX - 1;
    if (!startsWith(text, HTTP_PREFIX, httpLength)) return false;
    return parseAfterScheme(text.substr(httpLength), Scheme::Http, url);
}

// Splits "host[:port][/path]", the part of a URL after its scheme.
bool KUrl::parseAfterScheme(const std::string& rest, Scheme scheme, KUrl& url) {
    if (hasBlankOrControl(rest)) return false;
    const size_t slash = rest.find('/');
    const std::string authority = slash == std::string::npos ? rest : rest.substr(0, slash);
    if (authority.empty()) return false;

    const size_t hostEnd = hostLength(authority);
    if (hostEnd == 0) return false;
    const uint16_t defaultPort = scheme == Scheme::Https ? HTTPS_PORT : HTTP_PORT;
    uint16_t portNumber = defaultPort;
    if (hostEnd < authority.size() &&
        !parsePort(authority.substr(hostEnd + 1), defaultPort, portNumber)) {
        return false;
    }
    url.m_scheme = scheme;
    url.m_host = authority.substr(0, hostEnd);
    url.m_hostKind = url.m_host.front() == '['    ? HostKind::Ipv6
                     : isDottedIpv4(url.m_host) ? HostKind::Ipv4
                                                : HostKind::Name;
    url.m_port = portNumber;
    url.m_path = slash == std::string::npos ? "/" : rest.substr(slash);
    return true;
}

std::string KUrl::bareHost() const {
    if (m_hostKind == HostKind::Ipv6) return m_host.substr(1, m_host.size() - 2);
    return m_host;
}
