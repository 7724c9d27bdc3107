// SPDX-License-Identifier: Apache-2.0
#include "ktruststore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

#include "kutil.h"
#include "mbedtls/asn1.h"
#include "mbedtls/x509_crt.h"

namespace {

// Where the common Linux distributions keep their bundle of trusted certificate authorities.
constexpr const char* SYSTEM_TRUST_STORES[] = {
    "/etc/ssl/certs/ca-certificates.crt",  // Debian-based
    "/etc/pki/tls/certs/ca-bundle.crt",    // Red Hat-based
    "/etc/ssl/ca-bundle.pem",              // SUSE
    "/etc/ssl/cert.pem",                   // Alpine and others
};
// A bundle of every public authority is a few hundred KiB; anything far larger is not one.
constexpr off_t MAX_BUNDLE_BYTES = off_t{16} * 1024 * 1024;
// Real certificates stay far below this in PEM; a longer block is skipped.
constexpr size_t MAX_BLOCK_BYTES = size_t{64} * 1024;
constexpr size_t READ_BYTES = 16384;
constexpr char PEM_BEGIN[] = "-----BEGIN CERTIFICATE-----";
constexpr char PEM_END[] = "-----END CERTIFICATE-----";
constexpr size_t PEM_BEGIN_LENGTH = sizeof PEM_BEGIN - 1;
constexpr size_t PEM_END_LENGTH = sizeof PEM_END - 1;

bool fileExists(const char* path) {
    struct stat status;
    return ::stat(path, &status) == 0 && S_ISREG(status.st_mode);
}

// Base64 as PEM carries it, white space ignored; false when malformed. Certificate
// authorities are public, so speed matters here and constant time does not.
bool decodeBase64(const char* text, size_t length, std::string& out) {
    out.clear();
    uint32_t bits = 0;
    int pending = 0, padding = 0;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        const int value = KUtil::base64Value(c);
        if (value < 0 || padding > 0) return false;
        bits = (bits << 6) | static_cast<uint32_t>(value);
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            out.push_back(static_cast<char>((bits >> pending) & 0xff));
        }
    }
    return padding <= 2 && !out.empty();
}

// FNV-1a: enough to tell repeated authorities apart from different ones of the same name.
uint64_t digestOf(const std::string& bytes) {
    uint64_t hash = 14695981039346656037ULL;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    return hash;
}

// The encoded subject name of a DER certificate, found without parsing the rest of it.
bool subjectOf(const std::string& der, std::string& subject) {
    const int sequence = MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE;
    // mbedtls_asn1_get_tag only reads through its pointer; it is not const for history.
    unsigned char* p = reinterpret_cast<unsigned char*>(const_cast<char*>(der.data()));
    const unsigned char* end = p + der.size();
    size_t length = 0;
    if (mbedtls_asn1_get_tag(&p, end, &length, sequence) != 0) return false;  // Certificate
    end = p + length;
    if (mbedtls_asn1_get_tag(&p, end, &length, sequence) != 0) return false;  // tbsCertificate
    end = p + length;
    // The explicit version field, tag [0], is optional.
    const int version = MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_ASN1_CONSTRUCTED;
    if (mbedtls_asn1_get_tag(&p, end, &length, version) == 0) p += length;
    if (mbedtls_asn1_get_tag(&p, end, &length, MBEDTLS_ASN1_INTEGER) != 0) return false;
    p += length;  // serial number
    for (int skipped = 0; skipped < 3; ++skipped) {  // signature algorithm, issuer, validity
        if (mbedtls_asn1_get_tag(&p, end, &length, sequence) != 0) return false;
        p += length;
    }
    const unsigned char* start = p;
    if (mbedtls_asn1_get_tag(&p, end, &length, sequence) != 0) return false;
    subject.assign(reinterpret_cast<const char*>(start), static_cast<size_t>(p - start) + length);
    return true;
}

bool readAt(int file, off_t offset, size_t length, std::string& text) {
    text.assign(length, '\0');
    size_t filled = 0;
    while (filled < length) {
        const ssize_t got = ::pread(file, &text[filled], length - filled,
                                    offset + static_cast<off_t>(filled));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        filled += static_cast<size_t>(got);
    }
    return true;
}

// Finds certificate blocks in a bundle read piece by piece. Each marker's search only ever moves
// forward and remembers what it found, so every byte is searched at most once for each marker
// and a bundle of any shape costs time linear in its size: a BEGIN line without an END line is
// given up at the next BEGIN line, and a block longer than any certificate is given up whole.
class BlockFinder {
public:
    // Appends the next piece of the file and calls found(text, bodyStart, bodyEnd, textOffset)
    // for each complete block in the text kept so far.
    template <typename Found>
    void feed(const char* piece, size_t length, Found found) {
        compact();
        m_text.append(piece, length);
        m_begin.textGrew();
        m_end.textGrew();
        for (;;) {
            const size_t begin = m_begin.next(m_text);
            if (!m_inBlock) {
                if (begin == std::string::npos) return;
                startBlock(begin + PEM_BEGIN_LENGTH);
                continue;
            }
            const size_t end = m_end.next(m_text);
            if (end != std::string::npos && (begin == std::string::npos || end < begin)) {
                found(m_text, m_bodyStart, end, m_textOffset);
                m_inBlock = false;
                m_begin.skipTo(end + PEM_END_LENGTH);
                m_end.skipTo(end + PEM_END_LENGTH);
            } else if (begin != std::string::npos) {
                startBlock(begin + PEM_BEGIN_LENGTH);
            } else {
                if (m_text.size() - m_bodyStart > MAX_BLOCK_BYTES) m_inBlock = false;
                return;
            }
        }
    }

private:
    // One marker's search through the text: where it goes on from, and what it found there.
    class Search {
    public:
        explicit Search(const char* marker) : m_marker(marker), m_length(std::strlen(marker)) {}
        // The first marker at or after the search's position; npos when the text has none yet.
        size_t next(const std::string& text) {
            if (m_known) return m_found;
            m_found = text.find(m_marker, m_from);
            m_known = true;
            // Only the last bytes can still hold the start of a marker once more text comes.
            if (m_found == std::string::npos && text.size() >= m_length) {
                m_from = std::max(m_from, text.size() - (m_length - 1));
            }
            return m_found;
        }
        // Nothing before position counts any more.
        void skipTo(size_t position) {
            if (position <= m_from) return;
            m_from = position;
            if (m_known && m_found != std::string::npos && m_found < position) m_known = false;
        }
        void textGrew() {
            if (m_found == std::string::npos) m_known = false;
        }
        size_t from() const { return m_from; }
        void shift(size_t removed) {
            m_from -= removed;
            if (m_known && m_found != std::string::npos) m_found -= removed;
        }

    private:
        const char* m_marker;
        size_t m_length;
        size_t m_from = 0;
        size_t m_found = std::string::npos;
        bool m_known = false;
    };

    void startBlock(size_t bodyStart) {
        m_inBlock = true;
        m_bodyStart = bodyStart;
        m_begin.skipTo(bodyStart);
        m_end.skipTo(bodyStart);
    }

    // Drops the text that no search or open block needs any more.
    void compact() {
        // Outside a block no END marker matters; a block's own search starts at its body.
        if (!m_inBlock) m_end.skipTo(m_begin.from());
        const size_t done = m_inBlock ? m_bodyStart : m_begin.from();
        if (done == 0) return;
        m_text.erase(0, done);
        m_textOffset += static_cast<off_t>(done);
        m_begin.shift(done);
        m_end.shift(done);
        if (m_inBlock) m_bodyStart -= done;
    }

    std::string m_text;
    off_t m_textOffset = 0;  // where m_text starts in the file
    bool m_inBlock = false;
    size_t m_bodyStart = 0;  // of the open block, after its BEGIN marker
    Search m_begin{PEM_BEGIN};
    Search m_end{PEM_END};
};

}  // namespace

std::string KTrustStore::path() {
    const char* chosen = std::getenv(CERT_FILE_VARIABLE);
    // A bundle named on purpose is used or nothing is: falling back could trust what the
    // caller meant to exclude.
    if (chosen != nullptr && chosen[0] != '\0') return chosen;
    const auto found = std::find_if(std::begin(SYSTEM_TRUST_STORES),
                                    std::end(SYSTEM_TRUST_STORES), fileExists);
    return found == std::end(SYSTEM_TRUST_STORES) ? std::string() : std::string(*found);
}

// Reads the file in pieces, keeping in memory only the block being looked at. The file is
// opened without waiting, as a FIFO that nobody writes would otherwise hold the open for ever.
bool KTrustStore::load(const std::string& path, Clock::time_point deadline) {
    m_authorities.clear();
    m_deadline = deadline;
    m_timedOut = false;
    m_file.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status;
    if (!m_file.isOpen()) {
        m_problem = errno == ENOENT ? "missing" : "cannot be opened";
        return false;
    }
    if (::fstat(m_file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        m_problem = "not a regular file";
        return false;
    }
    if (status.st_size > MAX_BUNDLE_BYTES) {
        m_problem = "larger than 16 MiB";
        return false;
    }
    BlockFinder finder;
    char piece[READ_BYTES];
    for (;;) {
        if (deadlinePassed()) {
            m_problem = "not read within the bound";
            return false;
        }
        const ssize_t got = ::read(m_file.get(), piece, sizeof piece);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        finder.feed(piece, static_cast<size_t>(got),
                    [this](const std::string& text, size_t bodyStart, size_t bodyEnd,
                           off_t textOffset) { addAuthority(text, bodyStart, bodyEnd, textOffset); });
    }
    dropRepeatedAuthorities();
    m_problem = m_authorities.empty() ? "holds no certificate" : "";
    return !m_authorities.empty();
}

void KTrustStore::addAuthority(const std::string& text, size_t bodyStart, size_t bodyEnd,
                               off_t textOffset) {
    std::string der, subject;
    if (!decodeBase64(text.data() + bodyStart, bodyEnd - bodyStart, der) ||
        !subjectOf(der, subject)) {
        return;
    }
    m_authorities.push_back({subject, digestOf(der),
                             textOffset + static_cast<off_t>(bodyStart), bodyEnd - bodyStart});
}

// A bundle that repeats an authority would make the verifier check each copy; the first one
// in the file stays.
void KTrustStore::dropRepeatedAuthorities() {
    // Sorted by digest, then by place in the file: the first of equal authorities comes first.
    // (std::sort rather than std::stable_sort, whose buffer would bring the runtime's exception
    // machinery into the executable.)
    std::vector<std::pair<uint64_t, size_t>> order(m_authorities.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = {m_authorities[i].digest, i};
    std::sort(order.begin(), order.end());
    std::vector<bool> repeated(m_authorities.size(), false);
    for (size_t i = 1; i < order.size(); ++i) {
        const Authority& previous = m_authorities[order[i - 1].second];
        const Authority& current = m_authorities[order[i].second];
        repeated[order[i].second] =
            current.digest == previous.digest && current.subject == previous.subject;
    }
    size_t kept = 0;
    for (size_t i = 0; i < m_authorities.size(); ++i) {
        if (repeated[i]) continue;
        // Moving an element onto itself would empty it.
        if (kept != i) m_authorities[kept] = std::move(m_authorities[i]);
        ++kept;
    }
    m_authorities.resize(kept);
}

bool KTrustStore::deadlinePassed() const {
    if (Clock::now() < m_deadline) return false;
    m_timedOut = true;
    return true;
}

bool KTrustStore::readCertificate(const Authority& authority, std::string& der) const {
    std::string text;
    return readAt(m_file.get(), authority.offset, authority.length, text) &&
           decodeBase64(text.data(), text.size(), der);
}

bool KTrustStore::candidatesFor(const mbedtls_x509_crt& child,
                                mbedtls_x509_crt** candidates) const {
    *candidates = nullptr;
    const std::string issuer(reinterpret_cast<const char*>(child.issuer_raw.p),
                             child.issuer_raw.len);
    const bool known = std::any_of(m_authorities.begin(), m_authorities.end(),
                                   [&issuer](const Authority& a) { return a.subject == issuer; });
    // Allocated as the verifier frees it.
    auto* list = static_cast<mbedtls_x509_crt*>(std::calloc(1, sizeof(mbedtls_x509_crt)));
    if (list == nullptr) return true;
    mbedtls_x509_crt_init(list);
    std::string der;
    size_t offered = 0;
    for (const Authority& authority : m_authorities) {
        if (known && (authority.subject != issuer || offered == MAX_CANDIDATES_PER_NAME)) continue;
        if (deadlinePassed()) {
            mbedtls_x509_crt_free(list);
            std::free(list);
            return false;
        }
        ++offered;
        // A bundle may hold certificates this build cannot read (other key types); they are
        // no one's parent here.
        if (readCertificate(authority, der)) {
            (void)mbedtls_x509_crt_parse_der(list, reinterpret_cast<const unsigned char*>(der.data()),
                                             der.size());
        }
    }
    if (list->version == 0) {
        mbedtls_x509_crt_free(list);
        std::free(list);
        return true;
    }
    *candidates = list;
    return true;
}

bool KTrustStore::holds(const mbedtls_x509_crt& certificate) const {
    const std::string subject(reinterpret_cast<const char*>(certificate.subject_raw.p),
                              certificate.subject_raw.len);
    const std::string wanted(reinterpret_cast<const char*>(certificate.raw.p), certificate.raw.len);
    const uint64_t digest = digestOf(wanted);
    std::string der;
    return std::any_of(m_authorities.begin(), m_authorities.end(), [&](const Authority& a) {
        return a.digest == digest && a.subject == subject && readCertificate(a, der) &&
               der == wanted;
    });
}
