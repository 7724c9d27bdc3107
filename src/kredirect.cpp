// SPDX-License-Identifier: Apache-2.0
#include "kredirect.h"

#include <utility>

namespace {

bool isRedirect(int status) { return status >= 300 && status <= 399; }

// The codes after which the same request may be sent to the new place. 303 asks for a GET of
// another resource, which would not carry the record; the others are no moves at all.
bool isFollowed(int status) {
    return status == 301 || status == 302 || status == 307 || status == 308;
}

}  // namespace

KRedirect::KRedirect(KUrl first) : m_url(std::move(first)) {}

KRedirect::Step KRedirect::refuse(const char* why) {
    m_refusal = why;
    return Step::Refused;
}

KRedirect::Step KRedirect::next(int status, const std::string& location) {
    m_refusal = "";
    if (!isRedirect(status)) return Step::Final;
    if (!isFollowed(status)) return refuse("a status that is not followed (only 301, 302, 307, 308)");
    if (location.empty()) return refuse("no Location");
    if (m_followed == MAX_REDIRECTS) return refuse("one redirect too many (at most 3 per attempt)");
    KUrl target;
    if (!m_url.resolve(location, target)) {
        return refuse("the Location is no usable http:// or https:// URL");
    }
    if (m_url.secure() && !target.secure()) {
        return refuse("from https to http: the record would travel in clear");
    }
    if (!target.hasQuery()) {
        if (m_url.hasQuery()) target = target.withPath(target.path() + "?" + m_url.query());
    } else if (target.query() != m_url.query()) {
        return refuse("the Location's query differs from the request's, which carries the record");
    }
    m_url = std::move(target);
    ++m_followed;
    return Step::Follow;
}
