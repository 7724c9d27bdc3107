// SPDX-License-Identifier: Apache-2.0
#include "ktlssession.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include "kchainverifier.h"
#include "kentropy.h"
#include "kpublickeypins.h"
#include "kserversettings.h"
#include "ktrace.h"
#include "ktruststore.h"
#include "kurl.h"
#include "mbedtls/net_sockets.h"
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

// The failed certificate checks in words: "not trusted, name mismatch".
std::string failedChecks(uint32_t checks, const KChainVerifier& verifier) {
    if (checks == KChainVerifier::INCOMPLETE) {
        if (!verifier.started()) return "no certificate was checked";
        return verifier.boundPassed() ? "verification stopped at the bound"
                                      : "verification could not complete";
    }
    std::string names;
    for (const CertificateCheck& check : CERTIFICATE_CHECKS) {
        if ((checks & check.flag) == 0) continue;
        if (!names.empty()) names += ", ";
        names += check.flag == MBEDTLS_X509_BADCERT_OTHER && !verifier.refusal().empty()
                     ? verifier.refusal()
                     : check.name;
    }
    return names;
}

// Why a handshake ended without a session: the library's error code and the certificate
// checks that failed.
void traceFailure(const mbedtls_ssl_context& ssl, int error, const KChainVerifier& verifier) {
    if (!KTrace::enabled()) return;
    const uint32_t checks = mbedtls_ssl_get_verify_result(&ssl);
    const std::string names = failedChecks(checks, verifier);
    KTrace::event("TLS: handshake failed, error -0x%04x, failed certificate checks 0x%08x%s%s%s",
                  static_cast<unsigned>(-error), static_cast<unsigned>(checks),
                  names.empty() ? "" : " (", names.c_str(), names.empty() ? "" : ")");
    // Nothing is relaxed for a wrong clock, but the trace says what to do about it.
    const std::string clock = KChainVerifier::clockNote(checks);
    if (!clock.empty()) KTrace::event("TLS: %s", clock.c_str());
}

const char* entropySourceText(KEntropy::Source source) {
    switch (source) {
        case KEntropy::Source::GetRandom: return "getrandom";
        case KEntropy::Source::DevUrandom: return "/dev/urandom, the kernel having no getrandom";
        case KEntropy::Source::None: break;
    }
    return "nowhere yet";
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
    KPublicKeyPins pins;
    KChainVerifier verifier{trusted};
    Transport transport{};
    mbedtls_ssl_config config;
    mbedtls_ssl_context ssl;
    bool established = false;
};

KTLSSession::KTLSSession(KTCPSocket& socket) : m_socket(socket) {}

KTLSSession::~KTLSSession() = default;

bool KTLSSession::setUp(const KUrl& server, const KServerSettings& settings,
                        Clock::time_point deadline) {
    m_state.reset(new State);
    State& state = *m_state;
    state.transport = {&m_socket, deadline};
    // Pins that do not parse fail the attempt: a pin is never silently ignored.
    if (!settings.pinnedPublicKey().empty()) {
        if (!state.pins.parse(settings.pinnedPublicKey())) {
            KTrace::event("TLS: PinnedPublicKey is not \"sha256//BASE64[;...]\" with 32-byte "
                          "digests: the attempt fails");
            return false;
        }
        state.verifier.setPins(&state.pins);
        KTrace::event("TLS: %zu pinned public keys, one of which the chain must carry",
                      state.pins.size());
    }
    return loadTrust(settings, deadline) && configure(server, deadline);
}

// A server's own trust file replaces every other store, and an unusable one fails the attempt:
// falling back could trust what the vendor meant to exclude.
bool KTLSSession::loadTrust(const KServerSettings& settings, Clock::time_point deadline) {
    State& state = *m_state;
    const bool ownTrust = !settings.caFile().empty();
    const std::string storePath = ownTrust ? settings.caFile() : KTrustStore::path();
    if (storePath.empty()) {
        KTrace::event("TLS: no trust store (SSL_CERT_FILE or a system bundle): the attempt fails");
        return false;
    }
    const std::string tracedPath =
        KTrace::enabled() ? KTrace::printable(storePath, storePath.size()) : std::string();
    const char* kind = ownTrust ? "trust file (CAFile)" : "trust store";
    if (!state.trusted.load(storePath, deadline)) {
        KTrace::event("TLS: %s %s: %s: the attempt fails", kind, tracedPath.c_str(),
                      state.trusted.problem());
        return false;
    }
    KTrace::event("TLS: %s %s, %zu authorities%s", kind, tracedPath.c_str(), state.trusted.size(),
                  ownTrust ? ", trusted alone for this server" : "");
    return true;
}

bool KTLSSession::configure(const KUrl& server, Clock::time_point deadline) {
    State& state = *m_state;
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
    mbedtls_ssl_conf_ca_cb(&state.config, KChainVerifier::findAuthorities, &state.verifier);
    mbedtls_ssl_conf_verify(&state.config, KChainVerifier::checkCertificate, &state.verifier);
    mbedtls_ssl_conf_cert_profile(&state.config, &KChainVerifier::profile());
    mbedtls_ssl_conf_rng(&state.config, randomBytes, &state.transport);
    mbedtls_ssl_conf_min_tls_version(&state.config, MBEDTLS_SSL_VERSION_TLS1_2);
    mbedtls_ssl_conf_max_tls_version(&state.config, MBEDTLS_SSL_VERSION_TLS1_3);
    mbedtls_ssl_conf_groups(&state.config, KEY_EXCHANGE_GROUPS);
    mbedtls_ssl_conf_sig_algs(&state.config, SIGNATURE_ALGORITHMS);
    if (mbedtls_ssl_setup(&state.ssl, &state.config) != 0) return false;

    if (!state.verifier.setHost(server)) return false;
    // A name goes out as SNI (the verifier matches it); an address as no server name (RFC 6066).
    const std::string host = server.bareHost();
    if (mbedtls_ssl_set_hostname(&state.ssl, state.verifier.hostIsAddress() ? nullptr : host.c_str()) != 0) {
        return false;
    }
    mbedtls_ssl_set_bio(&state.ssl, &state.transport, sendThroughSocket, receiveThroughSocket,
                        nullptr);
    return true;
}

bool KTLSSession::handshake(const KUrl& server, const KServerSettings& settings,
                            Clock::time_point deadline) {
    if (m_state || !server.secure() || !setUp(server, settings, deadline)) return false;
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
            traceFailure(ssl, result, m_state->verifier);
        }
        return false;
    }
    // The required mode already fails the handshake on a bad chain; this keeps it explicit.
    m_state->established = mbedtls_ssl_get_verify_result(&ssl) == 0;
    if (!m_state->established) {
        traceFailure(ssl, 0, m_state->verifier);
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
    if (wantsIo(result)) {
        errno = EAGAIN;
        return -1;
    }
    KTrace::event("TLS: reading the reply failed, error -0x%04x%s", static_cast<unsigned>(-result),
                  result == MBEDTLS_ERR_SSL_UNEXPECTED_MESSAGE
                      ? " (a message after the handshake that the agent does not take, such as a "
                        "TLS 1.3 KeyUpdate)"
                      : "");
    errno = EIO;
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
