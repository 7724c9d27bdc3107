// SPDX-License-Identifier: Apache-2.0
#include "knameconstraints.h"

#include <algorithm>
#include <cstring>

#include "mbedtls/asn1.h"
#include "mbedtls/oid.h"
#include "mbedtls/x509_crt.h"

namespace {

// GeneralName forms by their tag number (RFC 5280, 4.2.1.6).
constexpr int EMAIL = 1;
constexpr int DNS = 2;
constexpr int DIRECTORY = 4;
constexpr int IP = 7;
// The low five bits of an identifier octet hold the tag number. All ones there announces a
// multi-byte tag number, which nextElement refuses.
constexpr unsigned char TAG_NUMBER_MASK = 0x1f;
// Whole identifier octets, constructed bit included, so they compare directly with Element::tag.
constexpr int SEQUENCE = MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE;
constexpr int SET = MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SET;

// One DER element of any tag at p, which moves past it.
struct Element {
    // The whole first identifier octet: class, constructed bit and tag number together.
    int tag = 0;
    const unsigned char* contents = nullptr;
    size_t length = 0;
};

bool nextElement(const unsigned char*& p, const unsigned char* end, Element& element) {
    if (p >= end || (*p & TAG_NUMBER_MASK) == TAG_NUMBER_MASK) return false;
    element.tag = *p;
    // mbedtls_asn1_get_len only reads through its pointer; it is not const for history.
    unsigned char* q = const_cast<unsigned char*>(p + 1);
    // mbedtls_asn1_get_len fails when the stated length runs past end, so p never moves beyond
    // end, and p stays unchanged on failure.
    if (mbedtls_asn1_get_len(&q, end, &element.length) != 0) return false;
    element.contents = q;
    p = q + element.length;
    return true;
}

// The elements inside a constructed element, each whole (header included); false when they
// do not parse or do not fill it exactly.
bool elementsOf(const unsigned char* p, const unsigned char* end, std::vector<std::string>& out) {
    out.clear();
    while (p < end) {
        const unsigned char* start = p;
        Element element;
        if (!nextElement(p, end, element)) return false;
        // Each piece keeps its header, so later comparisons cover tag and length as well as
        // contents.
        out.emplace_back(reinterpret_cast<const char*>(start), static_cast<size_t>(p - start));
    }
    return p == end;
}

// OIDs compare by their encoded bytes; MBEDTLS_OID_SIZE gives the length without the string's
// terminating zero.
bool sameOid(const mbedtls_x509_buf& oid, const char* wanted, size_t length) {
    return oid.len == length && std::memcmp(oid.p, wanted, length) == 0;
}

// Calls found(oid, value) for each extension of certificate; false when they do not parse.
template <typename Found>
bool forEachExtension(const mbedtls_x509_crt& certificate, Found found) {
    // A certificate without extensions is not an error; found is simply never called.
    if (certificate.v3_ext.p == nullptr || certificate.v3_ext.len == 0) return true;
    const unsigned char* p = certificate.v3_ext.p;
    const unsigned char* end = p + certificate.v3_ext.len;
    Element extensions;
    if (!nextElement(p, end, extensions) || extensions.tag != SEQUENCE) return false;
    p = extensions.contents;
    end = p + extensions.length;
    while (p < end) {
        Element extension, oid, field;
        if (!nextElement(p, end, extension) || extension.tag != SEQUENCE) return false;
        const unsigned char* q = extension.contents;
        const unsigned char* extensionEnd = q + extension.length;
        // Extension ::= SEQUENCE { extnID OID, critical BOOLEAN DEFAULT FALSE, extnValue OCTET
        // STRING }. The optional flag is stepped over, and anything after the octet string makes
        // the whole list unreadable.
        if (!nextElement(q, extensionEnd, oid) || oid.tag != MBEDTLS_ASN1_OID) return false;
        if (!nextElement(q, extensionEnd, field)) return false;
        if (field.tag == MBEDTLS_ASN1_BOOLEAN && !nextElement(q, extensionEnd, field)) return false;
        if (field.tag != MBEDTLS_ASN1_OCTET_STRING || q != extensionEnd) return false;
        mbedtls_x509_buf id{};
        id.p = const_cast<unsigned char*>(oid.contents);
        id.len = oid.length;
        // found receives the octet string's contents, which are the extension's own DER; the
        // criticality is not passed on.
        found(id, field.contents, field.length);
    }
    return true;
}

// A GeneralName element as a form and a value: a directory name keeps its inner Name whole.
bool generalName(const Element& element, int& form, std::string& value) {
    // Only context-specific tags are GeneralName choices, and the tag number names the form. For
    // example, 0x82 gives DNS (2) and 0xA4 a directory name (4).
    if ((element.tag & MBEDTLS_ASN1_CONTEXT_SPECIFIC) == 0) return false;
    form = element.tag & TAG_NUMBER_MASK;
    value.assign(reinterpret_cast<const char*>(element.contents), element.length);
    return true;
}

bool asciiEqualIgnoringCase(const std::string& a, size_t from, const std::string& b) {
    // dnsWithin calls this only with from = name.size() - base.size(), so from never exceeds
    // a.size().
    if (a.size() - from != b.size()) return false;
    for (size_t i = 0; i < b.size(); ++i) {
        const auto x = static_cast<unsigned char>(a[from + i]);
        const auto y = static_cast<unsigned char>(b[i]);
        // Only ASCII A-Z are folded, by adding 32; every other byte must match exactly.
        if ((x >= 'A' && x <= 'Z' ? x + 32 : x) != (y >= 'A' && y <= 'Z' ? y + 32 : y))
            return false;
    }
    return true;
}

// "a.test" covers itself and every name below it; ".a.test" only the names below it; an
// empty base covers every name.
bool dnsWithin(const std::string& name, const std::string& base) {
    if (base.empty()) return true;
    if (name.size() < base.size()) return false;
    const size_t from = name.size() - base.size();
    if (!asciiEqualIgnoringCase(name, from, base)) return false;
    // Take base "a.test". "x.a.test" passes because a dot precedes the match, "a.test" passes with
    // from 0, and "xa.test" fails. A base starting with a dot needs no such check.
    return base.front() == '.' || from == 0 || name[from - 1] == '.';
}

// An address within a base of address and mask, of the same family.
bool ipWithin(const std::string& address, const std::string& base) {
    if (base.size() != 2 * address.size()) return false;
    for (size_t i = 0; i < address.size(); ++i) {
        const auto mask = static_cast<unsigned char>(base[address.size() + i]);
        if (((static_cast<unsigned char>(address[i]) ^ static_cast<unsigned char>(base[i])) &
             mask) != 0) {
            return false;
        }
    }
    return true;
}

// The relative names of a DER Name, in order.
bool relativeNames(const std::string& name, std::vector<std::string>& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(name.data());
    const unsigned char* end = p + name.size();
    Element sequence;
    // The Name must be exactly one SEQUENCE with nothing after it.
    if (!nextElement(p, end, sequence) || sequence.tag != SEQUENCE || p != end) return false;
    if (!elementsOf(sequence.contents, sequence.contents + sequence.length, out)) return false;
    return std::all_of(out.begin(), out.end(), [](const std::string& rdn) {
        // Each relative name must be a SET. rdn[0] is its identifier octet, which is present
        // because elementsOf keeps headers.
        return static_cast<unsigned char>(rdn[0]) == SET;
    });
}

// A directory name lies within a base whose relative names start it, byte for byte.
bool directoryWithin(const std::string& name, const std::string& base) {
    std::vector<std::string> names, bases;
    if (!relativeNames(name, names) || !relativeNames(base, bases)) return false;
    // Relative names compare as whole DER bytes, so the same text in another string type does not
    // match.
    return bases.size() <= names.size() && std::equal(bases.begin(), bases.end(), names.begin());
}

// Only DNS, IP and directory names are compared. A constraint on any other form makes
// checkAuthority answer Unchecked for a name of that form.
bool enforced(int form) { return form == DNS || form == IP || form == DIRECTORY; }

bool within(const std::string& name, int form, const std::string& base) {
    switch (form) {
        case DNS:
            return dnsWithin(name, base);
        case IP:
            return ipWithin(name, base);
        case DIRECTORY:
            return directoryWithin(name, base);
        default:
            return false;
    }
}

// A common name counts as a DNS name only when it reads as one (letters, digits, "-", "_"
// and inner dots), as the other TLS libraries have it; "Device 7" is no host name.
bool readsAsHostName(const std::string& text) {
    bool dotted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool inner = i > 0 && i + 1 < text.size();
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '_' || (c == '-' && inner)) {
            continue;
        }
        // Dashes and dots may not start or end the text, and two dots may not follow each other.
        // At least one dot is required, so "printer" is refused and "host.example" accepted.
        if (c == '.' && inner && text[i + 1] != '.') {
            dotted = true;
            continue;
        }
        return false;
    }
    return dotted;
}

}  // namespace

// Each Name Constraints extension becomes its own authority index in addExtension. An extension
// list that does not parse marks the whole set malformed.
bool KNameConstraints::addAuthority(const mbedtls_x509_crt& authority) {
    bool readable = true;
    const bool parsed = forEachExtension(
        authority, [&](const mbedtls_x509_buf& oid, const unsigned char* value, size_t length) {
            if (sameOid(oid, MBEDTLS_OID_NAME_CONSTRAINTS,
                        MBEDTLS_OID_SIZE(MBEDTLS_OID_NAME_CONSTRAINTS))) {
                // addExtension is called first, so every such extension is added even after an
                // earlier one failed.
                readable = addExtension(value, length) && readable;
            }
        });
    if (!parsed) m_malformed = true;
    return parsed && readable;
}

// NameConstraints ::= SEQUENCE { permittedSubtrees [0] GeneralSubtrees OPTIONAL,
//                                excludedSubtrees  [1] GeneralSubtrees OPTIONAL }
// GeneralSubtree ::= SEQUENCE { base GeneralName, minimum [0] DEFAULT 0, maximum [1] OPTIONAL }
// minimum and maximum are never used (RFC 5280 says so); a subtree with them is not understood.
bool KNameConstraints::addExtension(const unsigned char* value, size_t length) {
    // Subtrees remember the extension they came from. checkAuthority judges each extension's
    // subtrees on their own, so one authority's permitted subtrees cannot widen another's.
    const size_t authority = m_authorities++;
    const unsigned char* p = value;
    const unsigned char* end = value + length;
    Element constraints;
    // The value must be exactly one SEQUENCE; otherwise the set is marked malformed, and check
    // answers Malformed.
    if (!nextElement(p, end, constraints) || constraints.tag != SEQUENCE || p != end) {
        m_malformed = true;
        return false;
    }
    p = constraints.contents;
    end = p + constraints.length;
    while (p < end) {
        Element subtrees;
        // An element that does not parse stops the loop with p short of end, which marks the set
        // malformed below.
        if (!nextElement(p, end, subtrees)) break;
        // [0] permitted, [1] excluded, both constructed.
        const int permittedTag = MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_ASN1_CONSTRUCTED;
        // [0] with the constructed bit is 0xA0 and [1] is 0xA1; the low bit tells excluded
        // subtrees apart.
        if (subtrees.tag != permittedTag && subtrees.tag != (permittedTag | 1)) break;
        const bool excluded = subtrees.tag == (permittedTag | 1);
        const unsigned char* q = subtrees.contents;
        const unsigned char* subtreesEnd = q + subtrees.length;
        while (q < subtreesEnd) {
            Element subtree, base;
            Subtree added{authority, excluded, {0, std::string()}};
            if (!nextElement(q, subtreesEnd, subtree) || subtree.tag != SEQUENCE) {
                m_malformed = true;
                return false;
            }
            const unsigned char* r = subtree.contents;
            const unsigned char* subtreeEnd = r + subtree.length;
            // Anything after the base (such as minimum or maximum), or a base that is no
            // context-specific GeneralName, makes the whole set malformed.
            if (!nextElement(r, subtreeEnd, base) || r != subtreeEnd ||
                !generalName(base, added.base.form, added.base.value)) {
                m_malformed = true;
                return false;
            }
            // Subtrees are pushed as they are read, so those read before a failure stay. check
            // never looks at them once m_malformed is set.
            m_subtrees.push_back(std::move(added));
        }
        // A GeneralSubtrees list whose contents do not parse exactly stops the loop early.
        if (q != subtreesEnd) break;
    }
    if (p != end) m_malformed = true;
    return !m_malformed;
}

KNameConstraints::Verdict KNameConstraints::check(const mbedtls_x509_crt& leaf,
                                                  const std::string& hostName,
                                                  const std::string& hostAddress) const {
    // Malformed constraints from any authority refuse every leaf before any name is gathered.
    if (m_malformed) return Verdict::Malformed;
    // With no subtrees at all, nothing can constrain the leaf.
    if (m_subtrees.empty()) return Verdict::Within;
    // names collects the leaf's identities: its subject alternative names and its subject as a
    // directory name. It adds e-mail attributes, the common name when it reads as a host and no
    // DNS alternative name exists, and the caller's host name and address.
    std::vector<Name> names;
    bool namesDns = false;
    const bool parsed = forEachExtension(
        leaf, [&](const mbedtls_x509_buf& oid, const unsigned char* value, size_t length) {
            if (!sameOid(oid, MBEDTLS_OID_SUBJECT_ALT_NAME,
                         MBEDTLS_OID_SIZE(MBEDTLS_OID_SUBJECT_ALT_NAME))) {
                return;
            }
            const unsigned char* p = value;
            Element all;
            if (!nextElement(p, value + length, all) || all.tag != SEQUENCE) {
                names.push_back({-1, std::string()});  // unreadable: no constraint can allow it
                return;
            }
            p = all.contents;
            const unsigned char* end = p + all.length;
            Element element;
            Name name{0, std::string()};
            // Reading stops at the first element that does not parse or is no GeneralName. Names
            // read before it are kept, and the leftover is recorded as an unreadable name.
            while (p < end && nextElement(p, end, element) &&
                   generalName(element, name.form, name.value)) {
                namesDns = namesDns || name.form == DNS;
                names.push_back(name);
            }
            if (p != end) names.push_back({-1, std::string()});
        });
    if (!parsed) return Verdict::Malformed;
    // An empty subject is encoded as the two bytes of an empty SEQUENCE, so anything longer means
    // a subject is present.
    if (leaf.subject_raw.len > 2) {
        names.push_back({DIRECTORY, std::string(reinterpret_cast<const char*>(leaf.subject_raw.p),
                                                leaf.subject_raw.len)});
    }
    for (const mbedtls_x509_name* attribute = &leaf.subject; attribute != nullptr;
         attribute = attribute->next) {
        if (attribute->oid.p == nullptr) continue;
        const std::string value(reinterpret_cast<const char*>(attribute->val.p),
                                attribute->val.len);
        // Subject e-mail attributes are added as e-mail names, a form that enforced() does not
        // cover.
        if (sameOid(attribute->oid, MBEDTLS_OID_PKCS9_EMAIL,
                    MBEDTLS_OID_SIZE(MBEDTLS_OID_PKCS9_EMAIL))) {
            names.push_back({EMAIL, value});
        } else if (!namesDns &&
                   sameOid(attribute->oid, MBEDTLS_OID_AT_CN,
                           MBEDTLS_OID_SIZE(MBEDTLS_OID_AT_CN)) &&
                   readsAsHostName(value)) {
            names.push_back({DNS, value});
        }
    }
    // The names the caller used to reach the server are checked too, alongside those the
    // certificate carries.
    if (!hostName.empty()) names.push_back({DNS, hostName});
    if (!hostAddress.empty()) names.push_back({IP, hostAddress});
    // Authorities are judged in the order their extensions were added, and the first verdict other
    // than Within is returned.
    for (size_t authority = 0; authority < m_authorities; ++authority) {
        const Verdict verdict = checkAuthority(authority, names);
        if (verdict != Verdict::Within) return verdict;
    }
    return Verdict::Within;
}

KNameConstraints::Verdict KNameConstraints::checkAuthority(size_t authority,
                                                           const std::vector<Name>& names) const {
    for (const Name& name : names) {
        bool constrained = false, permitted = false, anyPermitted = false;
        for (const Subtree& subtree : m_subtrees) {
            // Only this authority's subtrees of the name's own form matter; a name whose form this
            // authority does not constrain passes.
            if (subtree.authority != authority || subtree.base.form != name.form) continue;
            constrained = true;
            // A constraint on a form that is not compared cannot be satisfied, so the leaf is
            // refused as Unchecked.
            if (!enforced(name.form)) return Verdict::Unchecked;
            const bool inside = within(name.value, name.form, subtree.base.value);
            // An exclusion wins at once, even when a permitted subtree of the same form also
            // contains the name.
            if (subtree.excluded && inside) return Verdict::Excluded;
            if (!subtree.excluded) {
                anyPermitted = true;
                permitted = permitted || inside;
            }
        }
        // A form of -1 marks an unreadable alternative name. It matches no subtree, and it is
        // refused whenever this authority has any subtree at all.
        if (name.form < 0 &&
            std::any_of(m_subtrees.begin(), m_subtrees.end(),
                        [&](const Subtree& s) { return s.authority == authority; })) {
            return Verdict::Unchecked;
        }
        // A name must lie in at least one permitted subtree of its form. For example, permitted
        // DNS "a.test" and name "b.test" give NotPermitted, while a form with only exclusions
        // needs no permission.
        if (constrained && anyPermitted && !permitted) return Verdict::NotPermitted;
    }
    return Verdict::Within;
}

// One phrase per verdict for the trace; the empty string comes back only for a value outside the
// enumeration.
const char* KNameConstraints::text(Verdict verdict) {
    switch (verdict) {
        case Verdict::Within:
            return "within the name constraints";
        case Verdict::NotPermitted:
            return "permitted subtree violation";
        case Verdict::Excluded:
            return "excluded subtree violation";
        case Verdict::Unchecked:
            return "a name constraint of a form that is not checked";
        case Verdict::Malformed:
            return "unreadable name constraints";
    }
    return "";
}
