// SPDX-License-Identifier: Apache-2.0
#include "ktruststore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "kutil.h"
#include "mbedtls/x509_crt.h"
#include "testsupport.h"
#include "tlstestserver.h"

namespace {

TEST(KTrustStoreTest, PathIsTheNamedBundleElseAnExistingSystemOne) {
    {
        const ScopedEnvironment named(KTrustStore::CERT_FILE_VARIABLE, "/nonexistent/bundle.pem");
        EXPECT_EQ(KTrustStore::path(), "/nonexistent/bundle.pem");
    }
    const ScopedEnvironment unset(KTrustStore::CERT_FILE_VARIABLE, "");
    const std::string system = KTrustStore::path();
    const std::vector<std::string> known = {
        "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
        "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"};
    bool listed = false;
    for (const std::string& path : known) {
        if (path == system) {
            listed = true;
            break;
        }
        // An earlier location that exists would have been chosen.
        EXPECT_FALSE(fileExists(path)) << path;
    }
    EXPECT_TRUE(system.empty() || (listed && fileExists(system))) << system;
}

// Every certificate block is found wherever the pieces the file is read in happen to end,
// and blocks that do not decode or are no certificate are left out.
TEST(KTrustStoreTest, LoadFindsEveryDecodableBlockAcrossReadBoundaries) {
    if (!TestPki::available()) GTEST_SKIP() << "openssl is not installed";
    const TestPki pki;
    ASSERT_TRUE(pki.ok() && pki.make("leaf", TestPki::Issue::Valid));
    const std::string ca = readFile(pki.caFile());
    const std::string leaf = readFile(pki.dir() + "/leaf.crt");
    const std::string broken = "-----BEGIN CERTIFICATE-----\nMIIBAAAA\n-----END CERTIFICATE-----\n";
    const std::string unended = "-----BEGIN CERTIFICATE-----\nMIIB";
    const TempDir dir;
    const std::string bundle = dir.file("bundle.pem");
    for (size_t filler : {size_t{0}, size_t{16384 - 20}, size_t{16384 - 5}, size_t{16384 + 3},
                          size_t{70000}}) {
        SCOPED_TRACE(filler);
        writeFile(bundle, std::string(filler, 'x') + ca + broken + std::string(filler, '-') +
                              leaf + unended);
        KTrustStore store;
        EXPECT_TRUE(store.load(bundle));
        EXPECT_EQ(store.size(), 2u);
    }
    for (const std::string& content : {std::string(), broken, unended, std::string(100000, '-')}) {
        writeFile(bundle, content);
        KTrustStore store;
        EXPECT_FALSE(store.load(bundle));
        EXPECT_EQ(store.size(), 0u);
    }
    KTrustStore store;
    EXPECT_FALSE(store.load(dir.path()));
    EXPECT_FALSE(store.load(dir.file("missing.pem")));
}

// The same authority twice is one authority; a BEGIN line without an END line gives way to the
// next BEGIN line instead of swallowing the block behind it.
TEST(KTrustStoreTest, RepeatsCountOnceAndUnendedBlocksGiveWay) {
    if (!TestPki::available()) GTEST_SKIP() << "openssl is not installed";
    const TestPki pki;
    ASSERT_TRUE(pki.ok() && pki.make("leaf", TestPki::Issue::Valid));
    const std::string ca = readFile(pki.caFile());
    const std::string leaf = readFile(pki.dir() + "/leaf.crt");
    const std::string unended = "-----BEGIN CERTIFICATE-----\nMIIB\n";
    const TempDir dir;
    struct Case {
        std::string bundle;
        size_t authorities;
    };
    const Case cases[] = {
        {ca + ca + ca, 1},
        {ca + leaf + ca + leaf, 2},
        {unended + ca, 1},
        {unended + unended + leaf + unended, 1},
        {std::string(200000, '-') + unended + ca, 1},
    };
    for (const Case& c : cases) {
        writeFile(dir.file("bundle.pem"), c.bundle);
        KTrustStore store;
        EXPECT_TRUE(store.load(dir.file("bundle.pem")));
        EXPECT_EQ(store.size(), c.authorities);
    }
}

// A bundle whose authorities all carry one name hands the verifier a bounded number of them, in
// the bundle's order, rather than one signature check per authority.
TEST(KTrustStoreTest, CandidatesOfOneNameAreBoundedInTheBundlesOrder) {
    if (!TestPki::available()) GTEST_SKIP() << "openssl is not installed";
    const TestPki pki;
    ASSERT_TRUE(pki.ok() && pki.make("leaf", TestPki::Issue::Valid));
    const RunResult der = runProgram({"openssl", "x509", "-in", pki.caFile(), "-outform", "DER"});
    ASSERT_EQ(der.status, 0);
    // Copies of the authority that differ in the last byte of their signature: the same name,
    // distinct certificates.
    std::string bundle;
    const size_t copies = 3 * KTrustStore::MAX_CANDIDATES_PER_NAME;
    for (size_t i = 0; i < copies; ++i) {
        std::string copy = der.out;
        copy.back() = static_cast<char>(i);
        bundle += "-----BEGIN CERTIFICATE-----\n" + KUtil::base64Encode(copy) +
                  "\n-----END CERTIFICATE-----\n";
    }
    const TempDir dir;
    writeFile(dir.file("bundle.pem"), bundle);
    KTrustStore store;
    ASSERT_TRUE(store.load(dir.file("bundle.pem")));
    EXPECT_EQ(store.size(), copies);

    mbedtls_x509_crt leaf;
    mbedtls_x509_crt_init(&leaf);
    const RunResult leafDer =
        runProgram({"openssl", "x509", "-in", pki.dir() + "/leaf.crt", "-outform", "DER"});
    ASSERT_EQ(mbedtls_x509_crt_parse_der(&leaf, reinterpret_cast<const unsigned char*>(leafDer.out.data()),
                                         leafDer.out.size()),
              0);
    mbedtls_x509_crt* candidates = nullptr;
    EXPECT_TRUE(store.candidatesFor(leaf, &candidates));
    size_t offered = 0;
    for (const mbedtls_x509_crt* c = candidates; c != nullptr && c->version != 0; c = c->next) {
        if (offered == 0) {
            EXPECT_EQ(static_cast<char>(c->raw.p[c->raw.len - 1]), '\0');  // the first copy
        }
        ++offered;
    }
    EXPECT_EQ(offered, KTrustStore::MAX_CANDIDATES_PER_NAME);
    mbedtls_x509_crt_free(candidates);
    std::free(candidates);

    // Past the deadline, nothing is read.
    KTrustStore late;
    EXPECT_FALSE(late.load(dir.file("bundle.pem"), KTrustStore::Clock::now() - std::chrono::seconds(1)));
    EXPECT_TRUE(late.timedOut());
    mbedtls_x509_crt_free(&leaf);
}

}  // namespace
