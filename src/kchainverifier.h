// SPDX-License-Identifier: Apache-2.0
#ifndef KCHAINVERIFIER_H
#define KCHAINVERIFIER_H

#include <cstdint>
#include <string>
#include <vector>

class KPublicKeyPins;
class KTrustStore;
class KUrl;
struct mbedtls_x509_crt;
struct mbedtls_x509_crt_profile;

// The verification policy of the agent's TLS client beyond what the TLS library does itself, as
// strict as curl's with the same trust store and able to verify every chain curl verifies. Plugged
// into the library's own verification (the authority search and the per-certificate callback),
// it:
//  - names the host: a DNS name with "*" only as a whole left-most label over at least two more
//    labels ("*.a.test" covers "x.a.test", "*.test" covers nothing), an address only among the
//    certificate's IP addresses;
//  - builds the path from what the server sent in any order, when the order sent does not
//    lead to a trusted authority (RFC 8446, 4.4.2), within the library's bounds;
//  - enforces the name constraints of every authority on the path (KNameConstraints);
//  - trusts a self-signed certificate that the trust store holds byte for byte;
//  - requires, when the server's settings pin public keys, one of them on the path.
class KChainVerifier {
public:
    // What the library reports when verification could not complete.
    static constexpr uint32_t INCOMPLETE = 0xffffffffU;

    explicit KChainVerifier(const KTrustStore& trusted) : m_trusted(trusted) {}
    KChainVerifier(const KChainVerifier&) = delete;
    KChainVerifier& operator=(const KChainVerifier&) = delete;

    // The host the server's certificate must name; false when the URL's address does not parse.
    bool setHost(const KUrl& server);
    // True when the host is an address, which goes out as no server name (RFC 6066).
    bool hostIsAddress() const { return !m_address.empty(); }
    // Pins that the path must carry one of; null or empty for none. They must outlive the
    // verifier.
    void setPins(const KPublicKeyPins* pins) { m_pins = pins; }

    // The commit time this agent was built from (seconds since the epoch), 0 when unknown.
    static long long buildTime();
    // When checks failed on dates while the clock reads earlier than the build time, the words
    // that say so with both dates; empty otherwise.
    static std::string clockNote(uint32_t checks);

    // The verification profile (hashes, keys) used for every chain.
    static const mbedtls_x509_crt_profile& profile();
    // For mbedtls_ssl_conf_ca_cb: the trusted authorities that may have issued child.
    static int findAuthorities(void* verifier, const mbedtls_x509_crt* child,
                               mbedtls_x509_crt** candidates);
    // For mbedtls_ssl_conf_verify: called for each certificate of the path the library built,
    // the server's own last (depth 0), where the verdict on the whole chain is given.
    static int checkCertificate(void* verifier, mbedtls_x509_crt* certificate, int depth,
                                uint32_t* flags);

    // For the trace: whether any authority was asked for, whether the trust store stopped at
    // the deadline, and why the policy refused a chain the library alone would have passed.
    bool started() const { return m_started; }
    bool boundPassed() const { return m_boundPassed; }
    const std::string& refusal() const { return m_refusal; }

    // True when certificate names host under the rules above (exposed for tests).
    static bool namesHost(const mbedtls_x509_crt& certificate, const std::string& host);
    // True when a certificate's DNS name pattern covers host (exposed for tests).
    static bool patternCovers(const std::string& pattern, const std::string& host);

private:
    uint32_t judgeChain(const mbedtls_x509_crt& leaf, uint32_t flags);
    uint32_t verifyInIssuerOrder(const mbedtls_x509_crt& leaf, uint32_t flags);
    uint32_t checkPolicy(const mbedtls_x509_crt& leaf);
    uint32_t checkNameConstraints(const mbedtls_x509_crt& leaf);
    uint32_t checkPins();
    bool namesServer(const mbedtls_x509_crt& leaf) const;

    const KTrustStore& m_trusted;
    const KPublicKeyPins* m_pins = nullptr;
    std::string m_hostName;  // the name to match, empty for an address
    std::string m_address;   // the address in network order, 4 or 16 bytes; empty for a name
    // The path of the library's current pass, by depth, and the flags it reported for the
    // authorities, held back until the server's own certificate gives the verdict.
    std::vector<const mbedtls_x509_crt*> m_path;
    uint32_t m_heldFlags = 0;
    bool m_reordering = false;  // a pass over the path rebuilt in issuer order
    bool m_started = false;
    bool m_boundPassed = false;
    std::string m_refusal;
};

#endif
