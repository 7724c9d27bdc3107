// SPDX-License-Identifier: Apache-2.0
#ifndef TLSTESTSERVER_H
#define TLSTESTSERVER_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testsupport.h"

// Certificates made at test time with the openssl command: a certificate authority of the
// test's own and server certificates, each written as NAME.crt and NAME.key into dir().
class TestPki {
public:
    enum class Key {
        Ec,        // P-256
        Ec384,     // P-384
        Ec521,     // P-521
        Rsa,       // 2048 bits
        RsaLarge,  // 6144 bits, above what older clients take
    };
    enum class Issue {
        Valid,       // issued by the test authority for "localhost", valid now
        OtherName,   // issued by the test authority for another name only
        Expired,     // issued by the test authority for "localhost", valid only in the past
        SelfSigned,  // signed by itself for "localhost", not an authority
        Address,        // issued for the addresses 127.0.0.1 and ::1 (iPAddress names)
        OtherAddress,   // issued for the address 127.0.0.2 only
        NameOfAddress,  // issued for the DNS name "127.0.0.1", which is no address name
        PssSigned,      // issued for "localhost" by the RSA authority, signed with RSA-PSS
        ViaIntermediate,       // for "localhost" by an intermediate authority; NAME.crt holds both
        ViaEndEntity,          // the same through an end entity (CA:FALSE) posing as intermediate
        ViaMalformedAuthority, // through one whose basicConstraints holds an INTEGER, not cA
        ViaNineIntermediates,  // through nine intermediate authorities, one more than is taken
    };

    TestPki();  // makes the authority; ok() tells whether openssl did its part
    bool ok() const { return m_ok; }
    std::string caFile() const { return m_dir.file("ca.crt"); }
    // The second authority, with an RSA key, that signs PssSigned certificates.
    std::string rsaCaFile() const { return m_dir.file("rsa-ca.crt"); }
    const std::string& dir() const { return m_dir.path(); }
    // Writes NAME.crt and NAME.key; false when openssl failed.
    bool make(const std::string& name, Issue issue, Key key = Key::Ec) const;
    // An intermediate authority NAME (NAME.crt, NAME.key) issued by ISSUER ("ca" for the test
    // authority), with extra extension lines in openssl's syntax ("nameConstraints = ...";
    // sections they name may follow).
    bool makeAuthority(const std::string& name, const std::string& issuer,
                       const std::string& extraExtensions = "") const;
    // A server certificate NAME issued by ISSUER for the subject given ("/CN=localhost") with
    // the extension lines given ("subjectAltName = DNS:localhost"); NAME.crt holds it alone.
    bool makeLeaf(const std::string& name, const std::string& issuer, const std::string& subject,
                  const std::string& extensions, Key key = Key::Ec) const;
    // The PEM text of NAME.crt.
    std::string pem(const std::string& name) const;

    static bool available();

private:
    bool openssl(const std::vector<std::string>& args) const;
    bool sign(const std::string& name, const std::string& issuer, const std::string& extensions,
              const std::vector<std::string>& extra) const;
    bool request(const std::string& name, const std::string& subject, Key key,
                 const std::vector<std::string>& extra) const;
    bool signWith(const std::string& name, const std::string& issuer,
                  const std::string& extensions) const;

    TempDir m_dir;
    bool m_ok = false;
};

// nginx serving TLS on 127.0.0.1 (a free port) from a configuration written into a
// directory of its own, as one foreground process; stopped on destruction.
class NginxTlsServer {
public:
    // serverDirectives go into the server block besides the certificate (for example the
    // protocols); location is the body of "location /". Without a certificate the server
    // speaks plain HTTP.
    NginxTlsServer(const std::string& certFile, const std::string& keyFile,
                   const std::string& serverDirectives, const std::string& location);
    ~NginxTlsServer();
    NginxTlsServer(const NginxTlsServer&) = delete;
    NginxTlsServer& operator=(const NginxTlsServer&) = delete;

    bool running() const { return m_pid > 0; }
    uint16_t port() const { return m_port; }
    // "https://localhost:PORT": the name the test certificates carry.
    std::string url() const;
    std::string errorLog() const { return readFile(m_dir.file("error.log")); }
    // For each request served so far, oldest first: the TLS version as nginx names it and the
    // server name the client sent, "-" for none ("TLSv1.3 localhost").
    std::vector<std::string> handshakes() const;

    static bool available();
    // A location body that answers every request with 200 and this text (Content-Length).
    static std::string answering(const std::string& text);
    // A location body that passes every request to a plain HTTP server on loopback.
    static std::string proxyingTo(uint16_t port);

private:
    bool start(const std::string& config);
    void stop();

    TempDir m_dir;
    pid_t m_pid = -1;
    uint16_t m_port = 0;
};

#endif
