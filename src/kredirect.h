// SPDX-License-Identifier: Apache-2.0
#ifndef KREDIRECT_H
#define KREDIRECT_H

#include <cstddef>
#include <string>

#include "kurl.h"

// The redirect rule of one attempt: from a reply's status and Location, and the URL that was
// asked, whether the same POST goes on and where. Collectors move (to another host, another
// port, from http to https), and old configuration files keep their old address for years.
//
// 301, 302, 307 and 308 with a Location are followed, at most MAX_REDIRECTS times; a relative
// Location is resolved against the URL asked. The record travels in the query, so a Location
// without one gets the request's own query, one with the same query is taken as it is, and any
// other is not followed. Nor is any Location from https to http, where the record would travel
// in clear, nor 303 or any other 3xx: those replies fail the attempt.
class KRedirect {
public:
    static constexpr size_t MAX_REDIRECTS = 3;

    enum class Step {
        Final,    // no redirect: the reply is the attempt's answer
        Follow,   // send the request again to url()
        Refused,  // a redirect that is not followed: the attempt fails (see refusal())
    };

    // first is the URL of the first request, its query included.
    explicit KRedirect(KUrl first);

    // Decides on the reply to the request sent to url(); location is empty when the reply has
    // none. On Follow, url() becomes the next URL.
    Step next(int status, const std::string& location);
    const KUrl& url() const { return m_url; }
    // Redirects followed so far.
    size_t followed() const { return m_followed; }
    // Why the last redirect was not followed, for the trace; empty otherwise.
    const char* refusal() const { return m_refusal; }

private:
    Step refuse(const char* why);

    KUrl m_url;
    size_t m_followed = 0;
    const char* m_refusal = "";
};

#endif
