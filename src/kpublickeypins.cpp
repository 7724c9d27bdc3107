// SPDX-License-Identifier: Apache-2.0
#include "kpublickeypins.h"

#include <algorithm>

#include "kutil.h"
#include "mbedtls/sha256.h"

namespace {

constexpr char PREFIX[] = "sha256//";
constexpr size_t PREFIX_LENGTH = sizeof PREFIX - 1;
// 32 bytes in padded Base64: 43 characters and one "=".
constexpr size_t DIGEST_TEXT_LENGTH = 44;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Exactly 32 bytes of padded standard Base64, nothing else.
bool decodeDigest(const std::string& text, KPublicKeyPins::Digest& digest) {
    // Padded Base64 of 32 bytes is 43 data characters plus one "=", so any other length or last
    // character fails before decoding.
    if (text.size() != DIGEST_TEXT_LENGTH || text.back() != '=') return false;
    uint32_t bits = 0;
    int pending = 0;
    size_t filled = 0;
    // The final "=" is skipped; each character adds 6 bits and a byte is taken whenever 8 are
    // pending, so 43 characters give 258 bits: 32 bytes and 2 bits left over.
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        const int value = KUtil::base64Value(text[i]);
        if (value < 0) return false;
        bits = (bits << 6) | static_cast<uint32_t>(value);
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            digest[filled++] = static_cast<uint8_t>((bits >> pending) & 0xff);
        }
    }
    // The two bits left over must be zero in a canonical encoding.
    return filled == digest.size() && (bits & ((1U << pending) - 1)) == 0;
}

std::string trimmed(const std::string& text) {
    size_t start = 0, end = text.size();
    while (start < end && isBlank(text[start])) ++start;
    while (end > start && isBlank(text[end - 1])) --end;
    return text.substr(start, end - start);
}

}  // namespace

bool KPublicKeyPins::parse(const std::string& value) {
    // A failed parse must leave no pins, so the old ones go first and new ones are kept in a local
    // vector until every entry has passed.
    m_digests.clear();
    std::vector<Digest> digests;
    size_t start = 0;
    for (;;) {
        const size_t end = value.find(';', start);
        // Without a further ";" the rest of value is the last entry; an empty value or a stray ";"
        // gives an empty entry, which fails the prefix check.
        const std::string entry = trimmed(
            value.substr(start, end == std::string::npos ? std::string::npos : end - start));
        Digest digest{};
        if (entry.compare(0, PREFIX_LENGTH, PREFIX) != 0 ||
            !decodeDigest(entry.substr(PREFIX_LENGTH), digest)) {
            return false;
        }
        digests.push_back(digest);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    m_digests = std::move(digests);
    return true;
}

bool KPublicKeyPins::pins(const unsigned char* publicKeyInfo, size_t length) const {
    if (publicKeyInfo == nullptr || m_digests.empty()) return false;
    Digest digest{};
    // The final 0 selects SHA-256 rather than SHA-224; a hashing failure counts as no match.
    if (mbedtls_sha256(publicKeyInfo, length, digest.data(), 0) != 0) return false;
    return std::find(m_digests.begin(), m_digests.end(), digest) != m_digests.end();
}
