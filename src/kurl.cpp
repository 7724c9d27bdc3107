// SPDX-License-Identifier: Apache-2.0
#include "kurl.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <utility>

namespace {

// Parses absolute http and https URLs into scheme, host, port and path, and resolves references
// against such a URL. A host is kept in one of three forms: a bracketed IPv6 literal, an IPv4
// address normalised to a dotted quad (the shorter numeric forms that inet_aton reads are accepted
// too), or a name. resolve splits a reference into its parts and merges them with this URL's
// parts. It then builds absolute text and runs it through parse again, so a resolved target passes
// the same checks as any parsed URL.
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
        // Checked after every digit, so a long digit run such as "123456789" fails at 123456 and
        // the value never overflows.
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
    // authority is never empty here, because parseAfterScheme refuses an empty one before calling.
    // A stray bracket outside the bracketed form, as in "a[b", makes the host unusable.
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
    // After "]" only a port may follow: "[::1]:8080" gives 5, while "[::1]x" gives 0.
    if (close + 1 < authority.size() && authority[close + 1] != ':') return 0;
    return close + 1;
}

int digitValue(char c, unsigned base) {
    int value = -1;
    if (isDigit(c)) {
        value = c - '0';
    } else if (c >= 'a' && c <= 'f') {
        value = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
        value = c - 'A' + 10;
    }
    // A digit too large for the base is refused, so '8' in base 8 or 'a' in base 10 gives -1.
    return value >= 0 && static_cast<unsigned>(value) < base ? value : -1;
}

std::string dottedQuad(const unsigned char (&address)[4]) {
    std::string text;
    for (size_t i = 0; i < 4; ++i) {
        if (i > 0) text += '.';
        text += std::to_string(address[i]);
    }
    return text;
}

std::string portText(uint16_t port) { return std::to_string(static_cast<unsigned>(port)); }

// The parts of a URI reference (RFC 3986, appendix B); the fragment is left out.
struct Reference {
    bool hasScheme = false;
    std::string scheme;
    bool hasAuthority = false;
    std::string authority;
    std::string path;
    bool hasQuery = false;
    std::string query;
};

Reference splitReference(const std::string& text) {
    Reference reference;
    const size_t end = text.find('#');
    const std::string whole = text.substr(0, end);
    size_t at = 0;
    const size_t colon = whole.find_first_of(":/?");
    if (colon != std::string::npos && colon > 0 && whole[colon] == ':') {
        reference.hasScheme = true;
        for (size_t i = 0; i < colon; ++i) {
            const char c = whole[i];
            reference.scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        at = colon + 1;
    }
    if (whole.compare(at, 2, "//") == 0) {
        const size_t stop = whole.find_first_of("/?", at + 2);
        reference.hasAuthority = true;
        reference.authority = whole.substr(at + 2, stop == std::string::npos ? std::string::npos
                                                                             : stop - at - 2);
        at = stop == std::string::npos ? whole.size() : stop;
    }
    const size_t question = whole.find('?', at);
    reference.path = whole.substr(at, question == std::string::npos ? std::string::npos
                                                                    : question - at);
    if (question != std::string::npos) {
        reference.hasQuery = true;
        reference.query = whole.substr(question + 1);
    }
    return reference;
}

// "." and ".." segments taken out of a path (RFC 3986, 5.2.4).
std::string removeDotSegments(std::string input) {
    std::string output;
    const auto dropLastSegment = [&output] {
        const size_t slash = output.rfind('/');
        output.erase(slash == std::string::npos ? 0 : slash);
    };
    // Example "/a/b/../c/./d": "/a" and "/b" are copied, "/../" drops "/b", "/c" is copied, "/./"
    // becomes "/", and "/d" is copied, giving "/a/c/d".
    while (!input.empty()) {
        if (input.compare(0, 3, "../") == 0) {
            input.erase(0, 3);
        } else if (input.compare(0, 2, "./") == 0 || input.compare(0, 3, "/./") == 0) {
            // Erasing two bytes leaves the following slash of "/./x", giving "/x", or the bare
            // segment of "./x", giving "x".
            input.erase(0, 2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.compare(0, 4, "/../") == 0 || input == "/..") {
            // Removing "/.." leaves the remainder starting at its slash; "/.." alone becomes "/"
            // so that a trailing slash is kept.
            input.replace(0, 3, "");
            if (input.empty()) input = "/";
            dropLastSegment();
        } else if (input == "." || input == "..") {
            input.clear();
        } else {
            const size_t next = input.find('/', 1);
            output += input.substr(0, next);
            input.erase(0, next);
        }
    }
    return output;
}

}  // namespace

// Takes one to four parts, each decimal, octal (leading 0) or hex (0x), with the last part filling
// the remaining bytes. For example, "127.1" gives parts {127, 1}, and 1 spread over the last three
// bytes gives 127.0.0.1.
bool KUrl::parseIpv4(std::string_view text, unsigned char (&address)[4]) {
    // The largest value of the last part after 1, 2, 3 or 4 parts in all.
    static const uint32_t LAST_PART_MAX[4] = {0xFFFFFFFFu, 0xFFFFFFu, 0xFFFFu, 0xFFu};
    uint32_t parts[4] = {};
    size_t count = 0;
    size_t at = 0;
    for (;;) {
        // An empty part, a trailing dot, a fifth part or a part that does not start with a digit
        // fails here. Host names such as "example.com" therefore never parse as addresses.
        if (count == 4 || at >= text.size() || !isDigit(text[at])) return false;
        unsigned base = 10;
        if (text[at] == '0' && at + 1 < text.size() && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
            base = 16;
            at += 2;
            // "0x" needs a hex digit; inet_aton reads "0x" alone as 0 followed by junk.
            if (at >= text.size() || digitValue(text[at], base) < 0) return false;
        } else if (text[at] == '0') {
            // A lone "0" also takes base 8; its value is still 0, and "010" is 8.
            base = 8;
        }
        uint64_t value = 0;
        for (; at < text.size() && text[at] != '.'; ++at) {
            const int digit = digitValue(text[at], base);
            if (digit < 0) return false;
            value = value * base + static_cast<unsigned>(digit);
            // Capping at 32 bits keeps the 64-bit accumulator from overflowing whatever the digit
            // count.
            if (value > 0xFFFFFFFFu) return false;
        }
        parts[count++] = static_cast<uint32_t>(value);
        if (at == text.size()) break;
        ++at;  // the dot; a part must follow it
    }
    for (size_t i = 0; i + 1 < count; ++i) {
        if (parts[i] > 0xFF) return false;
    }
    const uint32_t last = parts[count - 1];
    if (last > LAST_PART_MAX[count - 1]) return false;
    for (size_t i = 0; i + 1 < count; ++i) address[i] = static_cast<unsigned char>(parts[i]);
    // The shift takes each remaining byte of the last part from high to low; with count 1,
    // "0x7f000001" fills all four bytes.
    for (size_t i = count - 1; i < 4; ++i) {
        address[i] = static_cast<unsigned char>(last >> (8 * (3 - i)));
    }
    return true;
}

bool KUrl::hasBlankOrControl(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Space, the C0 controls and DEL count; bytes at or above 0x80 do not.
        if (byte <= 0x20 || byte == 0x7F) return true;
    }
    return false;
}

bool KUrl::parse(const std::string& text, KUrl& url) {
    const size_t httpsLength = sizeof HTTPS_PREFIX - 1;
    // Text starting with neither prefix is refused by parseHttp.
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
    // Everything before the first "/" is the authority; the path, including any query and
    // fragment, is kept as given.
    const std::string authority = slash == std::string::npos ? rest : rest.substr(0, slash);
    if (authority.empty()) return false;

    const size_t hostEnd = hostLength(authority);
    if (hostEnd == 0) return false;
    const uint16_t defaultPort = scheme == Scheme::Https ? HTTPS_PORT : HTTP_PORT;
    uint16_t portNumber = defaultPort;
    // Only a ":" can end the host early. An empty port after it, as in "h:", takes the scheme's
    // default.
    if (hostEnd < authority.size() &&
        !parsePort(authority.substr(hostEnd + 1), defaultPort, portNumber)) {
        return false;
    }
    url.m_scheme = scheme;
    url.m_host = authority.substr(0, hostEnd);
    unsigned char ipv4[4];
    if (url.m_host.front() == '[') {
        url.m_hostKind = HostKind::Ipv6;
    } else if (parseIpv4(url.m_host, ipv4)) {
        url.m_hostKind = HostKind::Ipv4;
        url.m_host = dottedQuad(ipv4);
    } else {
        url.m_hostKind = HostKind::Name;
    }
    url.m_port = portNumber;
    url.m_path = slash == std::string::npos ? "/" : rest.substr(slash);
    return true;
}

std::string KUrl::bareHost() const {
    // The IPv6 host always carries its brackets, so "[::1]" yields "::1".
    if (m_hostKind == HostKind::Ipv6) return m_host.substr(1, m_host.size() - 2);
    return m_host;
}

// find returns npos when a character is absent, so a missing "?" or a "?" inside the fragment
// gives false: "/a?b#c" is true, "/a#b?c" is false.
bool KUrl::hasQuery() const { return m_path.find('?') < m_path.find('#'); }

std::string KUrl::query() const {
    const size_t question = m_path.find('?');
    // For "/a?b#c" the query is "b"; a "?" at or after "#" means there is no query.
    if (question >= m_path.find('#')) return std::string();
    const size_t end = m_path.find('#', question);
    return m_path.substr(question + 1, end == std::string::npos ? end : end - question - 1);
}

KUrl KUrl::withPath(std::string path) const {
    KUrl url = *this;
    url.m_path = std::move(path);
    return url;
}

std::string KUrl::hostAndPort() const {
    // The port is left out only when it is the scheme's own default: https on 443 gives "host",
    // and http on 443 gives "host:443".
    const bool ownPort = m_port == (secure() ? HTTPS_PORT : HTTP_PORT);
    return ownPort ? m_host : m_host + ":" + portText(m_port);
}

std::string KUrl::text() const {
    return (secure() ? HTTPS_PREFIX : HTTP_PREFIX) + hostAndPort() + m_path;
}

bool KUrl::resolve(const std::string& reference, KUrl& target) const {
    const Reference r = splitReference(reference);
    // The base path loses its query and fragment before any merge.
    const std::string basePath = m_path.substr(0, std::min(m_path.find('?'), m_path.find('#')));
    std::string targetScheme = secure() ? "https" : "http";
    std::string server = hostAndPort();
    std::string targetPath;
    bool withQuery = r.hasQuery;
    std::string targetQuery = r.query;
    if (r.hasScheme) {
        // Only the authority form of these two schemes names a server this client can ask.
        if (!r.hasAuthority) return false;
        targetScheme = r.scheme;
        server = r.authority;
        targetPath = removeDotSegments(r.path);
    } else if (r.hasAuthority) {
        server = r.authority;
        targetPath = removeDotSegments(r.path);
    } else if (r.path.empty()) {
        targetPath = basePath;
        if (!withQuery) {
            withQuery = hasQuery();
            targetQuery = query();
        }
    } else if (r.path.front() == '/') {
        targetPath = removeDotSegments(r.path);
    } else {
        // Merging replaces the last base segment, so base "/a/b" with "c" gives "/a/c".
        targetPath = removeDotSegments(basePath.substr(0, basePath.rfind('/') + 1) + r.path);
    }
    if (targetScheme != "http" && targetScheme != "https") return false;
    // An empty path after a server is "/" to HTTP.
    if (targetPath.empty()) targetPath = "/";
    // Rebuilding and reparsing applies the port, host and control-character checks to the target;
    // the reference's fragment is not carried over.
    return parse(targetScheme + "://" + server + targetPath +
                     (withQuery ? "?" + targetQuery : std::string()),
                 target);
}
