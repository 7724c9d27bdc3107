// SPDX-License-Identifier: Apache-2.0
#include "ktlssession.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include "kentropy.h"
#include "ktrace.h"
#include "ktruststore.h"
#include "kurl.h"
#include "mbedtls/net_sockets.h"
#include "mbedtls/oid.h"
#include "mbedtls/ssl.h"
#include "mbedtls/x509_crt.h"
#include "psa/crypto.h"

namespace {

using Clock = KTLSSession::Clock;

// Key exchange groups offered, in order of preference; the TLS 1.3 key share goes out for the
// first, and a server that wants another asks for it (HelloRetryRequest).
constexpr uint16_t KEY_EXCHANGE_GROUPS[] = {
    MBEDTLS_SSL_IANA_TLS_GROUP_X25519, MBEDTLS_SSL_IANA_TLS_GROUP_SECP256R1,
    MBEDTLS_SSL_IANA_TLS_GROUP_SECP384R1, MBEDTLS_SSL_IANA_TLS_GROUP_NONE};
// Signatures accepted from the server, in its handshake and on its certificates.
constexpr uint16_t SIGNATURE_ALGORITHMS[] = {
    MBEDTLS_TLS1_3_SIG_ECDSA_SECP256R1_SHA256, MBEDTLS_TLS1_3_SIG_ECDSA_SECP384R1_SHA384,
    MBEDTLS_TLS1_3_SIG_RSA_PSS_RSAE_SHA256,    MBEDTLS_TLS1_3_SIG_RSA_PSS_RSAE_SHA384,
    MBEDTLS_TLS1_3_SIG_RSA_PSS_RSAE_SHA512,    MBEDTLS_TLS1_3_SIG_RSA_PKCS1_SHA256,
    MBEDTLS_TLS1_3_SIG_RSA_PKCS1_SHA384,       MBEDTLS_TLS1_3_SIG_RSA_PKCS1_SHA512,
    MBEDTLS_TLS1_3_SIG_NONE};

// The certificate checks as Mbed TLS numbers them (x509.h: MBEDTLS_X509_BADCERT_*), named for
// the trace.
struct CertificateCheck {
    uint32_t flag;
    const char* name;
};
constexpr CertificateCheck CERTIFICATE_CHECKS[] = {
    {MBEDTLS_X509_BADCERT_CN_MISMATCH, "name mismatch"},
    {MBEDTLS_X509_BADCERT_EXPIRED, "expired"},
    {MBEDTLS_X509_BADCERT_FUTURE, "not yet valid"},
    {MBEDTLS_X509_BADCERT_NOT_TRUSTED, "not trusted"},
    {MBEDTLS_X509_BADCERT_KEY_USAGE, "key usage"},
    {MBEDTLS_X509_BADCERT_EXT_KEY_USAGE, "extended key usage"},
    {MBEDTLS_X509_BADCERT_BAD_MD, "refused signature hash"},
    {MBEDTLS_X509_BADCERT_BAD_PK, "refused key type"},
    {MBEDTLS_X509_BADCERT_BAD_KEY, "key too weak"},
    {MBEDTLS_X509_BADCERT_MISSING, "no certificate"},
    {MBEDTLS_X509_BADCERT_OTHER, "other"},
};
// What the verifier reports when it could not finish (an error in the chain's search).
constexpr uint32_t VERIFICATION_INCOMPLETE = 0xffffffffU;

bool wantsIo(int result) {
    return result == MBEDTLS_ERR_SSL_WANT_READ || result == MBEDTLS_ERR_SSL_WANT_WRITE;
}

bool isTransient(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// The session's transport: the agent's socket, with "try again" translated for Mbed TLS, and
// closed to the library once the deadline has passed. The library may loop inside one call as
// long as records keep arriving (warning alerts without end, say); the deadline ends every such
// loop here.
struct Transport {
    KTCPSocket* socket;
    Clock::time_point deadline;
};

int sendThroughSocket(void* context, const unsigned char* data, size_t length) {
    const Transport& transport = *static_cast<const Transport*>(context);
    if (Clock::now() >= transport.deadline) return MBEDTLS_ERR_SSL_TIMEOUT;
    const int32_t piece = length > 0x7fffffff ? 0x7fffffff : static_cast<int32_t>(length);
    const int32_t sent = transport.socket->send(reinterpret_cast<const char*>(data), piece);
    if (sent >= 0) return sent;
    return isTransient(errno) ? MBEDTLS_ERR_SSL_WANT_WRITE : MBEDTLS_ERR_NET_SEND_FAILED;
}

int receiveThroughSocket(void* context, unsigned char* buffer, size_t length) {
    const Transport& transport = *static_cast<const Transport*>(context);
    if (Clock::now() >= transport.deadline) return MBEDTLS_ERR_SSL_TIMEOUT;
    const int32_t piece = length > 0x7fffffff ? 0x7fffffff : static_cast<int32_t>(length);
    const int32_t received = transport.socket->recv(reinterpret_cast<char*>(buffer), piece);
    if (received >= 0) return received;
    return isTransient(errno) ? MBEDTLS_ERR_SSL_WANT_READ : MBEDTLS_ERR_NET_RECV_FAILED;
}

// The session's random bytes, from the same bounded source as the crypto core's.
int randomBytes(void* context, unsigned char* buffer, size_t length) {
    const Transport& transport = *static_cast<const Transport*>(context);
    return KEntropy::fill(buffer, length, transport.deadline) ? 0 : MBEDTLS_ERR_SSL_INTERNAL_ERROR;
}

// How far the certificate checks got, for the trace.
struct Verification {
    bool started = false;      // the verifier asked for authorities
    bool boundPassed = false;  // the trust store stopped at the deadline
};

// The failed certificate checks in words: "not trusted, name mismatch".
std::string failedChecks(uint32_t checks, const Verification& verification) {
    if (checks == VERIFICATION_INCOMPLETE) {
        if (!verification.started) return "no certificate was checked";
        return verification.boundPassed ? "verification stopped at the bound"
                                        : "verification could not complete";
    }
    std::string names;
    for (const CertificateCheck& check : CERTIFICATE_CHECKS) {
        if ((checks & check.flag) == 0) continue;
        if (!names.empty()) names += ", ";
        names += check.name;
    }
    return names;
}

// Why a handshake ended without a session: the library's error code and the certificate
// checks that failed.
void traceFailure(const mbedtls_ssl_context& ssl, int error, const Verification& verification) {
    if (!KTrace::enabled()) return;
    const uint32_t checks = mbedtls_ssl_get_verify_result(&ssl);
    const std::string names = failedChecks(checks, verification);
    KTrace::event("TLS: handshake failed, error -0x%04x, failed certificate checks 0x%08x%s%s%s",
                  static_cast<unsigned>(-error), static_cast<unsigned>(checks),
                  names.empty() ? "" : " (", names.c_str(), names.empty() ? "" : ")");
}

const char* entropySourceText(KEntropy::Source source) {
    switch (source) {
        case KEntropy::Source::GetRandom: return "getrandom";
        case KEntropy::Source::DevUrandom: return "/dev/urandom, the kernel having no getrandom";
        case KEntropy::Source::None: break;
    }
    return "nowhere yet";
}

// True when one of the certificate's IP addresses (subjectAltName iPAddress) is address.
bool namesAddress(const mbedtls_x509_crt& certificate, const unsigned char* address,
                  size_t length) {
    if (mbedtls_x509_crt_has_ext_type(&certificate, MBEDTLS_X509_EXT_SUBJECT_ALT_NAME) == 0) {
        return false;
    }
    for (const mbedtls_x509_sequence* name = &certificate.subject_alt_names; name != nullptr;
         name = name->next) {
        const int type = name->buf.tag & MBEDTLS_ASN1_TAG_VALUE_MASK;
        if (type == MBEDTLS_X509_SAN_IP_ADDRESS && name->buf.len == length &&
            std::memcmp(name->buf.p, address, length) == 0) {
            return true;
        }
    }
    return false;
}

bool isSelfIssued(const mbedtls_x509_crt& certificate) {
    return certificate.issuer_raw.len == certificate.subject_raw.len &&
           std::memcmp(certificate.issuer_raw.p, certificate.subject_raw.p,
                       certificate.issuer_raw.len) == 0;
}

}  // namespace

// Every Mbed TLS context of one session, initialised together and freed together.
struct KTLSSession::State {
    State() {
        mbedtls_ssl_config_init(&config);
        mbedtls_ssl_init(&ssl);
    }
    ~State() {
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&config);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    KTrustStore trusted;
    Transport transport{};
    Verification verification;
    // The server's address when the URL names it by address, in network order; empty otherwise.
    unsigned char address[16] = {};
    size_t addressLength = 0;
    mbedtls_ssl_config config;
    mbedtls_ssl_context ssl;
    bool established = false;
};

// The verifier asks for the trusted authorities that may have issued child.
int KTLSSession::findAuthorities(void* context, const mbedtls_x509_crt* child,
                                 mbedtls_x509_crt** candidates) {
    State& state = *static_cast<State*>(context);
    state.verification.started = true;
    if (state.trusted.candidatesFor(*child, candidates)) return 0;
    state.verification.boundPassed = state.trusted.timedOut();
    return -1;
}

// The checks the library leaves to the agent, on the server's own certificate (depth 0):
//  - a server named by address must carry that address; a DNS name, even one spelling the
//    address, does not count, and the library's own name check is off for it;
//  - a self-signed certificate that the trust store holds byte for byte is trusted, as OpenSSL
//    and curl trust it (the library does so only for its own list of authorities, which the
//    agent's store replaces).
int KTLSSession::checkCertificate(void* context, mbedtls_x509_crt* certificate, int depth,
                                  uint32_t* flags) {
    const State& state = *static_cast<const State*>(context);
    if (depth != 0) return 0;
    if (state.addressLength != 0 &&
        !namesAddress(*certificate, state.address, state.addressLength)) {
        *flags |= MBEDTLS_X509_BADCERT_CN_MISMATCH;
    }
    if ((*flags & MBEDTLS_X509_BADCERT_NOT_TRUSTED) != 0 && isSelfIssued(*certificate) &&
        state.trusted.holds(*certificate)) {
        *flags &= ~static_cast<uint32_t>(MBEDTLS_X509_BADCERT_NOT_TRUSTED);
    }
    return 0;
}

KTLSSession::KTLSSession(KTCPSocket& socket) : m_socket(socket) {}

KTLSSession::~KTLSSession() = default;

bool KTLSSession::setUp(const KUrl& server, Clock::time_point deadline) {
    const std::string storePath = KTrustStore::path();
    if (storePath.empty()) {
        KTrace::event("TLS: no trust store (SSL_CERT_FILE or a system bundle): the attempt fails");
        return false;
    }
    const std::string tracedPath =
        KTrace::enabled() ? KTrace::printable(storePath, storePath.size()) : std::string();
    m_state.reset(new State);
    State& state = *m_state;
    state.transport = {&m_socket, deadline};
    if (!state.trusted.load(storePath, deadline)) {
        KTrace::event("TLS: trust store %s %s", tracedPath.c_str(),
                      state.trusted.timedOut()
                          ? "not read within the bound"
                          : "is no readable regular file, or holds no usable certificate");
        return false;
    }
    KTrace::event("TLS: trust store %s, %zu authorities", tracedPath.c_str(),
                  state.trusted.size());

    // The crypto core starts only here, so that http:// runs never touch it.
    KEntropy::setDeadline(deadline);
    if (psa_crypto_init() != PSA_SUCCESS ||
        mbedtls_ssl_config_defaults(&state.config, MBEDTLS_SSL_IS_CLIENT,
                                    MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
        KTrace::event("TLS: the crypto library could not start");
        return false;
    }
    mbedtls_ssl_conf_authmode(&state.config, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_ca_cb(&state.config, findAuthorities, &state);
    mbedtls_ssl_conf_verify(&state.config, checkCertificate, &state);
    mbedtls_ssl_conf_rng(&state.config, randomBytes, &state.transport);
    mbedtls_ssl_conf_min_tls_version(&state.config, MBEDTLS_SSL_VERSION_TLS1_2);
    mbedtls_ssl_conf_max_tls_version(&state.config, MBEDTLS_SSL_VERSION_TLS1_3);
    mbedtls_ssl_conf_groups(&state.config, KEY_EXCHANGE_GROUPS);
    mbedtls_ssl_conf_sig_algs(&state.config, SIGNATURE_ALGORITHMS);
    if (mbedtls_ssl_setup(&state.ssl, &state.config) != 0) return false;

    const std::string host = server.bareHost();
    if (server.hostKind() == KUrl::HostKind::Name) {
        // The name goes out as SNI and is the name the certificate must carry.
        if (mbedtls_ssl_set_hostname(&state.ssl, host.c_str()) != 0) return false;
    } else {
        // No server name for an address (RFC 6066); checkCertificate matches the address.
        const bool v6 = server.hostKind() == KUrl::HostKind::Ipv6;
        if (inet_pton(v6 ? AF_INET6 : AF_INET, host.c_str(), state.address) != 1) return false;
        state.addressLength = v6 ? 16 : 4;
        if (mbedtls_ssl_set_hostname(&state.ssl, nullptr) != 0) return false;
    }
    mbedtls_ssl_set_bio(&state.ssl, &state.transport, sendThroughSocket, receiveThroughSocket,
                        nullptr);
    return true;
}

bool KTLSSession::handshake(const KUrl& server, Clock::time_point deadline) {
    if (m_state || !server.secure() || !setUp(server, deadline)) return false;
    // The client's flights are several records written one by one; held back until the server
    // acknowledges the first, they would cost a delayed acknowledgement (about 40 ms).
    if (!m_socket.sendWithoutDelay()) return false;
    mbedtls_ssl_context& ssl = m_state->ssl;
    for (;;) {
        const int result = mbedtls_ssl_handshake(&ssl);
        if (result == 0) break;
        const bool ready = wantsIo(result) && Clock::now() < deadline &&
                           (result == MBEDTLS_ERR_SSL_WANT_READ ? m_socket.waitReadable(deadline)
                                                                : m_socket.waitWritable(deadline));
        if (ready) continue;
        if (wantsIo(result) || result == MBEDTLS_ERR_SSL_TIMEOUT) {
            KTrace::event("TLS: handshake not done within the reply bound");
        } else {
            traceFailure(ssl, result, m_state->verification);
        }
        return false;
    }
    // The required mode already fails the handshake on a bad chain; this keeps it explicit.
    m_state->established = mbedtls_ssl_get_verify_result(&ssl) == 0;
    if (!m_state->established) {
        traceFailure(ssl, 0, m_state->verification);
        return false;
    }
    if (KTrace::enabled()) {
        const std::string host = server.bareHost();
        KTrace::event("TLS: session with %s verified, %s, %s; random bytes from %s",
                      KTrace::printable(host, host.size()).c_str(), mbedtls_ssl_get_version(&ssl),
                      mbedtls_ssl_get_ciphersuite(&ssl),
                      entropySourceText(KEntropy::lastSource()));
    }
    return true;
}

int32_t KTLSSession::send(const char* data, int32_t length) {
    if (!m_state || !m_state->established || length < 0) {
        errno = ENOTCONN;
        return -1;
    }
    const int result = mbedtls_ssl_write(&m_state->ssl, reinterpret_cast<const unsigned char*>(data),
                                         static_cast<size_t>(length));
    if (result >= 0) return result;
    errno = wantsIo(result) ? EAGAIN : EIO;
    return -1;
}

int32_t KTLSSession::recv(char* buffer, int32_t length) {
    if (!m_state || !m_state->established || length < 0) {
        errno = ENOTCONN;
        return -1;
    }
    const int result = mbedtls_ssl_read(&m_state->ssl, reinterpret_cast<unsigned char*>(buffer),
                                        static_cast<size_t>(length));
    if (result >= 0) return result;
    // Whether or not the server said goodbye first, the stream has ended; the reply's own
    // framing tells the reader whether it is complete.
    if (result == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || result == MBEDTLS_ERR_SSL_CONN_EOF) return 0;
    errno = wantsIo(result) ? EAGAIN : EIO;
    return -1;
}

bool KTLSSession::waitReadable(Clock::time_point deadline) {
    // Bytes already decrypted, or a record already taken off the socket, are ready now.
    if (m_state && mbedtls_ssl_check_pending(&m_state->ssl) != 0) return true;
    return m_socket.waitReadable(deadline);
}

bool KTLSSession::waitWritable(Clock::time_point deadline) {
    return m_socket.waitWritable(deadline);
}
