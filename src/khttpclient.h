// SPDX-License-Identifier: Apache-2.0
#ifndef KHTTPCLIENT_H
#define KHTTPCLIENT_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "khttpreplyreader.h"
#include "kserversettings.h"
#include "kurl.h"

// A minimal HTTP/1.1 POST client, over plain TCP or TLS. Stateless; never instantiated.
class KHTTPClient {
public:
    using Params = std::map<std::string, std::string>;

    // Sending the request and reading its reply share one bound per attempt, so that a server
    // that accepts and then stalls cannot hold the agent.
    static constexpr std::chrono::milliseconds REPLY_TIMEOUT{10000};
    // Replies are short status texts; anything longer is cut rather than held in memory.
    static constexpr size_t MAX_BODY_BYTES = KHTTPReplyReader::MAX_BODY_BYTES;

    KHTTPClient() = delete;

    static std::string generateMsg(const std::string& method, std::string path,
                                   const Params& params, const std::string& body,
                                   const Params& headers);
    // The body of the reply, or empty on any failure. The request goes to server.url(), through
    // the HTTP proxy that the environment names, if any (see KProxySettings); an https:// server
    // is verified with the server's own trust file and pins when it names them.
    static std::string post(const KServerSettings& server, const Params& params,
                            const std::string& body, const Params& headers);
    // The same for a URL alone, with the default trust.
    static std::string post(const std::string& url, const Params& params, const std::string& body,
                            const Params& headers);
    // Internal: post with the caller's bounds instead of the defaults, so tests can use short ones.
    static std::string post(const KServerSettings& server, const Params& params,
                            const std::string& body, const Params& headers,
                            std::chrono::milliseconds connectTimeout,
                            std::chrono::milliseconds replyTimeout);
    static std::string post(const std::string& url, const Params& params, const std::string& body,
                            const Params& headers, std::chrono::milliseconds connectTimeout,
                            std::chrono::milliseconds replyTimeout);

    // Internal: the reader of one reply, kept under this name for the client's own callers.
    using ReplyReader = KHTTPReplyReader;
};

#endif
