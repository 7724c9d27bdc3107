// SPDX-License-Identifier: Apache-2.0
#include "kchainverifier.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "knameconstraints.h"
#include "kpublickeypins.h"
#include "ktruststore.h"
#include "kurl.h"
#include "mbedtls/oid.h"
#include "mbedtls/x509_crt.h"

namespace {

// Of what a server sends after its own certificate, at most this many are looked at when the
// path is rebuilt: more than the library's longest path takes, few enough to search freely.
constexpr size_t MAX_SENT_AUTHORITIES = 16;

bool sameBytes(const mbedtls_x509_buf& a, const mbedtls_x509_buf& b) {
    return a.len == b.len && (a.len == 0 || std::memcmp(a.p, b.p, a.len) == 0);
}

bool isSelfIssued(const mbedtls_x509_crt& certificate) {
    return sameBytes(certificate.issuer_raw, certificate.subject_raw);
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool equalIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}

std::string withoutTrailingDot(std::string name) {
    if (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

std::string textOf(const mbedtls_x509_buf& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer.p), buffer.len);
}

// A chain the library has not verified yet, freed with it.
struct OwnedChain {
    OwnedChain() { mbedtls_x509_crt_init(&chain); }
    ~OwnedChain() { mbedtls_x509_crt_free(&chain); }
    OwnedChain(const OwnedChain&) = delete;
    OwnedChain& operator=(const OwnedChain&) = delete;
    bool add(const mbedtls_x509_crt& certificate) {
        return mbedtls_x509_crt_parse_der(&chain, certificate.raw.p, certificate.raw.len) == 0;
    }
    mbedtls_x509_crt chain;
};

}  // namespace

bool KChainVerifier::setHost(const KUrl& server) {
    const std::string host = server.bareHost();
    m_hostName.clear();
    m_address.clear();
    if (server.hostKind() == KUrl::HostKind::Name) {
        m_hostName = host;
        return true;
    }
    const bool v6 = server.hostKind() == KUrl::HostKind::Ipv6;
    unsigned char address[16] = {};
    if (inet_pton(v6 ? AF_INET6 : AF_INET, host.c_str(), address) != 1) return false;
    m_address.assign(reinterpret_cast<const char*>(address), v6 ? 16 : 4);
    return true;
}

const mbedtls_x509_crt_profile& KChainVerifier::profile() {
    // SHA-256 and up, RSA of 2048 bits and up, the curves the build has: no SHA-1 anywhere.
    return mbedtls_x509_crt_profile_default;
}

int KChainVerifier::findAuthorities(void* verifier, const mbedtls_x509_crt* child,
                                    mbedtls_x509_crt** candidates) {
    KChainVerifier& self = *static_cast<KChainVerifier*>(verifier);
    self.m_started = true;
    if (self.m_trusted.candidatesFor(*child, candidates)) return 0;
    self.m_boundPassed = self.m_trusted.timedOut();
    return -1;
}

// The library calls this from the top of the path down. The authorities' flags are held back
// (a path that stops short of the trust store may only be the order the server sent), and the
// server's own certificate at depth 0 gets the verdict on the whole chain.
int KChainVerifier::checkCertificate(void* verifier, mbedtls_x509_crt* certificate, int depth,
                                     uint32_t* flags) {
    KChainVerifier& self = *static_cast<KChainVerifier*>(verifier);
    if (depth < 0) return -1;
    const size_t level = static_cast<size_t>(depth);
    if (self.m_path.size() <= level) self.m_path.resize(level + 1, nullptr);
    self.m_path[level] = certificate;
    if (level > 0) {
        self.m_heldFlags |= *flags;
        *flags = 0;
        return 0;
    }
    *flags = self.judgeChain(*certificate, *flags | self.m_heldFlags);
    self.m_path.clear();
    self.m_heldFlags = 0;
    return 0;
}

uint32_t KChainVerifier::judgeChain(const mbedtls_x509_crt& leaf, uint32_t flags) {
    // The name is the agent's to judge, under curl's rules rather than the library's.
    flags &= ~static_cast<uint32_t>(MBEDTLS_X509_BADCERT_CN_MISMATCH);
    if (!namesServer(leaf)) flags |= MBEDTLS_X509_BADCERT_CN_MISMATCH;
    // A self-signed server certificate that the store holds byte for byte, as OpenSSL and curl
    // trust it (the library does so only for its own list of authorities).
    if ((flags & MBEDTLS_X509_BADCERT_NOT_TRUSTED) != 0 && m_path.size() == 1 &&
        isSelfIssued(leaf) && m_trusted.holds(leaf)) {
        flags &= ~static_cast<uint32_t>(MBEDTLS_X509_BADCERT_NOT_TRUSTED);
    }
    if ((flags & MBEDTLS_X509_BADCERT_NOT_TRUSTED) != 0 && !m_reordering && leaf.next != nullptr) {
        return verifyInIssuerOrder(leaf, flags);
    }
    return flags | checkPolicy(leaf);
}

// Rebuilds the path from what the server sent, each certificate followed by its issuer, and
// verifies it once more; the verdict of the order sent stands when no other order exists.
uint32_t KChainVerifier::verifyInIssuerOrder(const mbedtls_x509_crt& leaf, uint32_t flags) {
    std::vector<const mbedtls_x509_crt*> sent;
    for (const mbedtls_x509_crt* c = leaf.next;
         c != nullptr && c->raw.p != nullptr && sent.size() < MAX_SENT_AUTHORITIES; c = c->next) {
        sent.push_back(c);
    }
    OwnedChain ordered;
    if (!ordered.add(leaf)) return flags;
    const mbedtls_x509_crt* child = &leaf;
    bool reordered = false;
    for (size_t placed = 0; placed < sent.size() && !isSelfIssued(*child); ++placed) {
        size_t found = 0;
        while (found < sent.size() && (sent[found] == nullptr ||
                                       !sameBytes(sent[found]->subject_raw, child->issuer_raw))) {
            ++found;
        }
        if (found == sent.size()) break;
        reordered = reordered || found != placed;
        child = sent[found];
        sent[found] = nullptr;
        if (!ordered.add(*child)) return flags;
    }
    if (!reordered) return flags | checkPolicy(leaf);

    m_reordering = true;
    m_path.clear();
    m_heldFlags = 0;
    uint32_t result = 0;
    const int status =
        mbedtls_x509_crt_verify_with_ca_cb(&ordered.chain, findAuthorities, this, &profile(),
                                           nullptr, &result, checkCertificate, this);
    m_reordering = false;
    if (status != 0 && result == 0) result = INCOMPLETE;
    return result;
}

// What the agent adds to the library's verdict on a path: name constraints, then pins.
uint32_t KChainVerifier::checkPolicy(const mbedtls_x509_crt& leaf) {
    const uint32_t constraints = checkNameConstraints(leaf);
    return constraints != 0 ? constraints : checkPins();
}

uint32_t KChainVerifier::checkPins() {
    if (m_pins == nullptr || m_pins->empty()) return 0;
    const bool pinned =
        std::any_of(m_path.begin(), m_path.end(), [this](const mbedtls_x509_crt* c) {
            return c != nullptr && m_pins->pins(c->pk_raw.p, c->pk_raw.len);
        });
    if (pinned) return 0;
    m_refusal = "no certificate of the chain carries a pinned public key";
    return MBEDTLS_X509_BADCERT_OTHER;
}

uint32_t KChainVerifier::checkNameConstraints(const mbedtls_x509_crt& leaf) {
    KNameConstraints constraints;
    for (size_t depth = 1; depth < m_path.size(); ++depth) {
        if (m_path[depth] != nullptr) constraints.addAuthority(*m_path[depth]);
    }
    const KNameConstraints::Verdict verdict = constraints.check(leaf, m_hostName, m_address);
    if (verdict == KNameConstraints::Verdict::Within) return 0;
    m_refusal = KNameConstraints::text(verdict);
    return MBEDTLS_X509_BADCERT_OTHER;
}

bool KChainVerifier::namesServer(const mbedtls_x509_crt& leaf) const {
    if (m_address.empty()) return namesHost(leaf, m_hostName);
    // An address counts only among the IP addresses: a DNS name spelling it does not.
    if (mbedtls_x509_crt_has_ext_type(&leaf, MBEDTLS_X509_EXT_SUBJECT_ALT_NAME) == 0) return false;
    for (const mbedtls_x509_sequence* name = &leaf.subject_alt_names; name != nullptr;
         name = name->next) {
        const int type = name->buf.tag & MBEDTLS_ASN1_TAG_VALUE_MASK;
        if (type == MBEDTLS_X509_SAN_IP_ADDRESS && textOf(name->buf) == m_address) return true;
    }
    return false;
}

// The certificate's DNS names when it has DNS or IP alternative names, else its last common
// name, as curl reads them.
bool KChainVerifier::namesHost(const mbedtls_x509_crt& certificate, const std::string& host) {
    bool alternativeNames = false;
    if (mbedtls_x509_crt_has_ext_type(&certificate, MBEDTLS_X509_EXT_SUBJECT_ALT_NAME) != 0) {
        for (const mbedtls_x509_sequence* name = &certificate.subject_alt_names;
             name != nullptr && name->buf.p != nullptr; name = name->next) {
            const int type = name->buf.tag & MBEDTLS_ASN1_TAG_VALUE_MASK;
            if (type == MBEDTLS_X509_SAN_DNS_NAME && patternCovers(textOf(name->buf), host)) {
                return true;
            }
            alternativeNames = alternativeNames || type == MBEDTLS_X509_SAN_DNS_NAME ||
                               type == MBEDTLS_X509_SAN_IP_ADDRESS;
        }
    }
    if (alternativeNames) return false;
    const mbedtls_x509_name* lastCommonName = nullptr;
    for (const mbedtls_x509_name* attribute = &certificate.subject; attribute != nullptr;
         attribute = attribute->next) {
        if (attribute->oid.p != nullptr &&
            MBEDTLS_OID_CMP(MBEDTLS_OID_AT_CN, &attribute->oid) == 0) {
            lastCommonName = attribute;
        }
    }
    return lastCommonName != nullptr && patternCovers(textOf(lastCommonName->val), host);
}

// "*" stands for exactly one whole left-most label, and only over at least two more labels:
// "*.a.test" covers "x.a.test" but not "a.test" nor "y.x.a.test"; "*.test" covers nothing.
bool KChainVerifier::patternCovers(const std::string& pattern, const std::string& host) {
    const std::string wanted = withoutTrailingDot(host);
    const std::string name = withoutTrailingDot(pattern);
    if (name.empty() || wanted.empty()) return false;
    if (name.compare(0, 2, "*.") != 0) return equalIgnoringCase(name, wanted);
    const std::string suffix = name.substr(1);  // ".a.test"
    if (suffix.find('.', 1) == std::string::npos) return false;
    const size_t firstDot = wanted.find('.');
    if (firstDot == std::string::npos || firstDot == 0) return false;
    return equalIgnoringCase(wanted.substr(firstDot), suffix);
}

long long KChainVerifier::buildTime() {
#ifdef USAGE_AGENT_BUILD_TIME
    return USAGE_AGENT_BUILD_TIME;
#else
    return 0;
#endif
}

std::string KChainVerifier::clockNote(uint32_t checks) {
    const uint32_t dates = MBEDTLS_X509_BADCERT_EXPIRED | MBEDTLS_X509_BADCERT_FUTURE;
    const std::time_t now = std::time(nullptr);
    if (checks == INCOMPLETE || (checks & dates) == 0 || now >= buildTime()) return std::string();
    const auto day = [](std::time_t when) {
        std::tm parts{};
        char text[32] = "?";
        if (gmtime_r(&when, &parts) != nullptr) {
            (void)std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
        }
        return std::string(text);
    };
    return "the clock reads " + day(now) + ", before this agent was built (" +
           day(static_cast<std::time_t>(buildTime())) +
           "): certificate dates cannot be checked; set the clock";
}
