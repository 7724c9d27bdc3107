/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Mbed TLS configuration of the agent: a TLS 1.3 and TLS 1.2 client and nothing more.
 *
 * Kept: key exchange with X25519, P-256 or P-384 (TLS 1.3 ephemeral, TLS 1.2 ECDHE), server
 * certificates with ECDSA (P-256, P-384), RSA-PSS or RSA PKCS#1 v1.5 signatures and RSA keys of
 * up to 8192 bits, AES-GCM and ChaCha20-Poly1305 records, SHA-256 and SHA-384, X.509 chains
 * verified against PEM CA bundles. TLS 1.3 needs
 * the PSA crypto core; its random bytes come from the agent's own bounded source (KEntropy), so
 * neither the library's entropy collector nor its DRBG is compiled in.
 * Left out: the server side, renegotiation, every version below TLS 1.2, CBC suites, DTLS,
 * pre-shared keys, early data, session tickets (a TLS 1.3 server's tickets are read and
 * dropped), file-system helpers and PEM decoding (the agent reads and decodes the CA bundle
 * itself), error strings and debug output.
 *
 * Two additions serve verification only, not the key exchange:
 *  - P-384 signatures: many certificate authorities sign with ECDSA over P-384;
 *  - SHA-1: long-lived root certificates carry SHA-1 self-signatures; without SHA-1 their
 *    encoding does not parse and they drop out of the trust store. The verification profile
 *    still refuses SHA-1 in every signature it checks.
 */
#ifndef USAGE_AGENT_MBEDTLS_CONFIG_H
#define USAGE_AGENT_MBEDTLS_CONFIG_H

/* System support */
#define MBEDTLS_HAVE_ASM
#define MBEDTLS_HAVE_TIME
#define MBEDTLS_HAVE_TIME_DATE
#define MBEDTLS_DEPRECATED_REMOVED

/* Crypto core: TLS 1.3 goes through it for its key exchange, records and key schedule. TLS 1.2
 * and X.509 keep the classic interface (no MBEDTLS_USE_PSA_CRYPTO), whose RSA takes the keys of
 * up to 8192 bits that the core refuses above 4096. */
#define MBEDTLS_PSA_CRYPTO_C
#define MBEDTLS_PSA_CRYPTO_EXTERNAL_RNG
/* Secrets are wiped by the agent's own function (KTLSPlatform), not through explicit_bzero(),
 * which glibc has only from 2.25 on. */
#define MBEDTLS_PLATFORM_ZEROIZE_ALT
/* A handful of keys live at once in one handshake. */
#define MBEDTLS_PSA_KEY_SLOT_COUNT 8

/* Cryptographic features. The agent hashes a few kilobytes a run: the hashes' smaller,
 * non-unrolled code costs nothing it would notice and keeps the executable small. */
#define MBEDTLS_AES_FEWER_TABLES
#define MBEDTLS_SHA1_SMALLER
#define MBEDTLS_SHA256_SMALLER
#define MBEDTLS_SHA512_SMALLER
#define MBEDTLS_ECP_DP_SECP256R1_ENABLED
#define MBEDTLS_ECP_DP_SECP384R1_ENABLED
#define MBEDTLS_ECP_DP_CURVE25519_ENABLED
#define MBEDTLS_ECP_NIST_OPTIM
#define MBEDTLS_PKCS1_V15
#define MBEDTLS_PKCS1_V21
#define MBEDTLS_X509_RSASSA_PSS_SUPPORT

/* TLS: a 1.3 and 1.2 client, ephemeral key exchange only */
#define MBEDTLS_SSL_PROTO_TLS1_2
#define MBEDTLS_SSL_PROTO_TLS1_3
#define MBEDTLS_SSL_TLS1_3_KEY_EXCHANGE_MODE_EPHEMERAL_ENABLED
#define MBEDTLS_SSL_TLS1_3_COMPATIBILITY_MODE
#define MBEDTLS_SSL_KEEP_PEER_CERTIFICATE
#define MBEDTLS_KEY_EXCHANGE_ECDHE_RSA_ENABLED
#define MBEDTLS_KEY_EXCHANGE_ECDHE_ECDSA_ENABLED
#define MBEDTLS_SSL_SERVER_NAME_INDICATION
#define MBEDTLS_SSL_EXTENDED_MASTER_SECRET
/* The agent hands the verifier only the authorities that can be the issuer. */
#define MBEDTLS_X509_TRUSTED_CERTIFICATE_CALLBACK

/* Modules */
#define MBEDTLS_AES_C
#define MBEDTLS_ASN1_PARSE_C
#define MBEDTLS_ASN1_WRITE_C
#define MBEDTLS_BIGNUM_C
#define MBEDTLS_CHACHA20_C
#define MBEDTLS_CHACHAPOLY_C
#define MBEDTLS_CIPHER_C
#define MBEDTLS_ECDH_C
#define MBEDTLS_ECDSA_C
#define MBEDTLS_ECP_C
#define MBEDTLS_GCM_C
#define MBEDTLS_HKDF_C
#define MBEDTLS_MD_C
#define MBEDTLS_OID_C
#define MBEDTLS_PK_C
#define MBEDTLS_PK_PARSE_C
#define MBEDTLS_POLY1305_C
#define MBEDTLS_RSA_C
#define MBEDTLS_SHA1_C
#define MBEDTLS_SHA224_C
#define MBEDTLS_SHA256_C
#define MBEDTLS_SHA384_C
#define MBEDTLS_SHA512_C
#define MBEDTLS_SSL_CLI_C
#define MBEDTLS_SSL_TLS_C
#define MBEDTLS_X509_CRT_PARSE_C
#define MBEDTLS_X509_USE_C

/* Sizes */
/* RSA keys of up to 8192 bits, as some servers and root certificates have. */
#define MBEDTLS_MPI_MAX_SIZE 1024
/* A server may send records of the full size; the agent's own requests are small. */
#define MBEDTLS_SSL_IN_CONTENT_LEN 16384
#define MBEDTLS_SSL_OUT_CONTENT_LEN 4096

/* Offered suites in order of preference: AES-128-GCM is the cheapest for a short exchange */
#define MBEDTLS_SSL_CIPHERSUITES                               \
    MBEDTLS_TLS1_3_AES_128_GCM_SHA256,                         \
    MBEDTLS_TLS1_3_AES_256_GCM_SHA384,                         \
    MBEDTLS_TLS1_3_CHACHA20_POLY1305_SHA256,                   \
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,           \
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,             \
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,           \
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,             \
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,     \
    MBEDTLS_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256

#endif
