// SPDX-License-Identifier: Apache-2.0
// Any URL text through both forms of KUrl parsing, and any params, headers and body through generateMsg.
// The input is split at NUL bytes: url, then key/value pairs alternating params and headers. The
// first of those also serves as a Location resolved against the URL and followed as a redirect.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include "khttpclient.h"
#include "kredirect.h"
#include "kurl.h"

namespace {

// The form that also takes https:// agrees with the http-only one on http:// URLs, and splits
// an https:// URL as the http-only form splits the same URL with http:// in front.
void checkSchemeForm(const std::string& text, bool httpParsed, const KUrl& http) {
    KUrl url;
    const bool parsed = KUrl::parse(text, url);
    const bool secure = text.compare(0, 8, HTTPS_PREFIX) == 0;
    if (!secure) {
        if (parsed != httpParsed) std::abort();
        if (parsed && (url.secure() || url.host() != http.host() || url.port() != http.port() ||
                       url.path() != http.path())) {
            std::abort();
        }
        return;
    }
    KUrl plain;
    const bool plainParsed = KUrl::parseHttp(HTTP_PREFIX + text.substr(8), plain);
    if (parsed != plainParsed) std::abort();
    if (!parsed) return;
    const bool defaultPort = plain.port() == 80 && url.port() == 443;
    if (!url.secure() || url.host() != plain.host() || url.path() != plain.path() ||
        url.hostKind() != plain.hostKind() || (url.port() != plain.port() && !defaultPort)) {
        std::abort();
    }
}

// A host is an address literal exactly when the C library reads it as one.
void checkHostKind(const KUrl& url) {
    unsigned char address[16];
    const std::string bare = url.bareHost();
    switch (url.hostKind()) {
        case KUrl::HostKind::Ipv4:
            if (inet_pton(AF_INET, bare.c_str(), address) != 1) std::abort();
            break;
        case KUrl::HostKind::Ipv6:
            if (url.host().front() != '[' || inet_pton(AF_INET6, bare.c_str(), address) != 1) {
                std::abort();
            }
            break;
        case KUrl::HostKind::Name:
            if (inet_pton(AF_INET, bare.c_str(), address) == 1 || bare != url.host()) std::abort();
            break;
    }
}

// An IPv4 host in any spelling inet_aton reads becomes its dotted quad; nothing else does. The
// URL holds no blank, so the C library's leniency after one never applies.
void checkIpv4Spelling(const std::string& text, const KUrl& url) {
    const size_t start = text.find("://") + 3;
    const std::string written = text.substr(start, text.find_first_of(":/", start) - start);
    if (written.empty() || written[0] == '[') return;
    in_addr address;
    const bool library = inet_aton(written.c_str(), &address) != 0;
    if (library != (url.hostKind() == KUrl::HostKind::Ipv4)) std::abort();
    if (library && url.host() != inet_ntoa(address)) std::abort();
}

// A Location resolved against the URL: a URL this class reads back as it is, and a redirect
// that keeps the record's query and never leads from https to http.
void checkRedirect(const KUrl& url, const std::string& location) {
    KUrl target;
    if (url.resolve(location, target)) {
        KUrl again;
        if (!KUrl::parse(target.text(), again) || again.text() != target.text()) std::abort();
        if (target.path().empty() || target.path()[0] != '/') std::abort();
        if (target.path().find('#') != std::string::npos) std::abort();
    }
    KRedirect hops(url);
    if (hops.next(308, location) != KRedirect::Step::Follow) return;
    if (url.secure() && !hops.url().secure()) std::abort();
    if (hops.url().query() != url.query()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            parts.emplace_back();
        } else {
            parts.back() += static_cast<char>(data[i]);
        }
    }

    KUrl url;
    const bool parsed = KUrl::parseHttp(parts[0], url);
    const std::string& host = url.host();
    if (parsed) {
        checkHostKind(url);
        checkIpv4Spelling(parts[0], url);
        if (parts.size() > 1) checkRedirect(url, parts[1]);
        if (host.empty() || url.port() == 0 || url.path().empty() || url.path()[0] != '/') {
            std::abort();
        }
        if (parts[0].compare(0, 7, HTTP_PREFIX) != 0) std::abort();
        // Nothing that could end the request line or start a header line gets through.
        for (const char c : parts[0]) {
            if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) std::abort();
        }
        // Brackets only around a whole IPv6 address, and nowhere else in the host.
        const size_t open = host.find('['), close = host.find(']');
        if (open != std::string::npos || close != std::string::npos) {
            if (open != 0 || close != host.size() - 1 || host.find(':') == std::string::npos) {
                std::abort();
            }
        } else if (host.find(':') != std::string::npos) {
            std::abort();
        }
    } else if (!host.empty() || url.port() != 0) {
        std::abort();  // a refused URL must leave the object alone
    }
    checkSchemeForm(parts[0], parsed, url);

    KHTTPClient::Params params, headers;
    for (size_t i = 1; i + 1 < parts.size(); i += 2) {
        (i % 4 == 1 ? params : headers).emplace(parts[i], parts[i + 1]);
    }
    const std::string body = parts.size() % 2 == 0 ? parts.back() : std::string();
    const std::string message = KHTTPClient::generateMsg("POST", url.path(), params, body, headers);
    if (message.compare(0, 5, "POST ") != 0) std::abort();
    if (message.size() < body.size() ||
        message.compare(message.size() - body.size(), body.size(), body) != 0) {
        std::abort();
    }
    return 0;
}
