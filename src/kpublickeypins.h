// SPDX-License-Identifier: Apache-2.0
#ifndef KPUBLICKEYPINS_H
#define KPUBLICKEYPINS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Public-key pins of one server, in the form "sha256//BASE64[;sha256//BASE64...]" (the Base64
// of the SHA-256 of a DER SubjectPublicKeyInfo), blanks around entries tolerated. A chain that
// verified must also carry one of the pinned keys, in any certificate: the server's own, an
// intermediate or the trust anchor, so that a vendor may pin its own authority and outlive the
// renewals of server certificates.
class KPublicKeyPins {
public:
    using Digest = std::array<uint8_t, 32>;

    // Reads value; false (and no pins) when any entry is not such a pin: another hash, bad
    // Base64, a digest of the wrong length or an empty entry. A pin is never silently ignored.
    bool parse(const std::string& value);
    bool empty() const { return m_digests.empty(); }
    size_t size() const { return m_digests.size(); }
    // True when the DER SubjectPublicKeyInfo given hashes to one of the pins.
    bool pins(const unsigned char* publicKeyInfo, size_t length) const;

private:
    std::vector<Digest> m_digests;
};

#endif
