// SPDX-License-Identifier: Apache-2.0
#ifndef KNAMECONSTRAINTS_H
#define KNAMECONSTRAINTS_H

#include <cstddef>
#include <string>
#include <vector>

struct mbedtls_x509_crt;

// The name constraints (RFC 5280, 4.2.1.10) that the authorities of a chain place on the names
// below them. The TLS library parses them but does not enforce them, so the agent does, on the
// server's certificate and on the host it checks. dNSName, iPAddress and directoryName subtrees
// are enforced; a constraint on any other form of name (e-mail, URI, ...) fails a certificate
// that carries a name of that form, as it is not checked.
class KNameConstraints {
public:
    enum class Verdict { Within, NotPermitted, Excluded, Unchecked, Malformed };

    // Adds the constraints of one authority, if its certificate carries any; false when they
    // cannot be read, after which check answers Malformed.
    bool addAuthority(const mbedtls_x509_crt& authority);
    // The same from the DER value of a nameConstraints extension.
    bool addExtension(const unsigned char* value, size_t length);
    // Whether the server's certificate and the host (a name, or else an address of 4 or 16
    // bytes) lie within the constraints of every authority added.
    Verdict check(const mbedtls_x509_crt& leaf, const std::string& hostName,
                  const std::string& hostAddress) const;
    // The verdict in words, for the trace.
    static const char* text(Verdict verdict);

private:
    // A GeneralName: its form is the tag number (1 e-mail, 2 DNS, 4 directory, 6 URI, 7 IP),
    // its value the contents (a directory name as its DER Name).
    struct Name {
        int form;
        std::string value;
    };
    struct Subtree {
        size_t authority;  // which authority set it: each one's permitted subtrees apply apart
        bool excluded;
        Name base;
    };

    Verdict checkAuthority(size_t authority, const std::vector<Name>& names) const;

    std::vector<Subtree> m_subtrees;
    size_t m_authorities = 0;
    bool m_malformed = false;
};

#endif
