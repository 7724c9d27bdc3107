// SPDX-License-Identifier: Apache-2.0
#include "khttpclient.h"

#include <cerrno>
#include <cstring>

#include "khttptunnel.h"
#include "kproxysettings.h"
#include "ktcpsocket.h"
#include "ktlssession.h"
#include "ktrace.h"
#include "kurl.h"

namespace {

using Clock = KTCPSocket::Clock;

// The receive buffer of one read; the reader takes any piece size.
constexpr size_t RECEIVE_BUFFER_BYTES = 8192;
// How much of a reply the trace shows.
constexpr size_t TRACED_BODY_BYTES = 200;

bool deadlinePassed(Clock::time_point deadline) { return Clock::now() >= deadline; }

// Why the reply ended, for the trace.
enum class ReplyEnd { Complete, Closed, TimedOut, ReceiveError };

const char* replyEndText(ReplyEnd end) {
    switch (end) {
        case ReplyEnd::Complete: return "reply complete";
        case ReplyEnd::Closed: return "server closed the connection";
        case ReplyEnd::TimedOut: return "reply bound passed";
        case ReplyEnd::ReceiveError: return "receive error";
    }
    return "";
}

// Tells the trace what came back: the status line and the start of the body.
void traceReply(const KHTTPClient::ReplyReader& reader, ReplyEnd end, const std::string& body) {
    if (!KTrace::enabled()) return;
    if (!reader.headerComplete()) {
        KTrace::event("no usable reply (%s)", reader.status() == KHTTPClient::ReplyReader::Status::Error
                                                  ? "not an HTTP reply"
                                                  : replyEndText(end));
        return;
    }
    KTrace::event("status line \"%s\" (%s)",
                  KTrace::printable(reader.statusLine(), TRACED_BODY_BYTES).c_str(),
                  replyEndText(end));
    KTrace::event("body, %zu bytes: \"%s\"", body.size(),
                  KTrace::printable(body, TRACED_BODY_BYTES).c_str());
}

// Reads until the reply is complete, the peer closes, or the deadline passes.
template <typename Stream>
std::string readReply(Stream& socket, Clock::time_point deadline) {
    KHTTPClient::ReplyReader reader;
    char buffer[RECEIVE_BUFFER_BYTES];
    ReplyEnd end = ReplyEnd::Complete;
    while (reader.status() == KHTTPClient::ReplyReader::Status::NeedMore) {
        if (deadlinePassed(deadline) || !socket.waitReadable(deadline)) {
            end = ReplyEnd::TimedOut;
            break;
        }
        const int32_t received = socket.recv(buffer, static_cast<int32_t>(sizeof buffer));
        if (received > 0) {
            reader.feed(buffer, static_cast<size_t>(received));
        } else if (received == 0) {
            end = ReplyEnd::Closed;
            reader.finish();
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            // A reset after the reply (or part of it) keeps what came, as the deadline does.
            end = ReplyEnd::ReceiveError;
            break;
        }
    }
    std::string body = reader.result();
    traceReply(reader, end, body);
    return body;
}

template <typename Stream>
std::string exchange(Stream& stream, const std::string& message, Clock::time_point deadline) {
    if (!KTCPSocket::sendAll(stream, message, deadline)) {
        KTrace::event("sending the request failed or passed the reply bound");
        return std::string();
    }
    KTrace::event("sent %zu bytes", message.size());
    return readReply(stream, deadline);
}

// "http://host:port", which starts the request target when the request goes through a proxy.
std::string origin(const std::string& host, uint16_t port) {
    std::string text = HTTP_PREFIX + host + ":";
    char digits[5];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + port % 10);
        port = static_cast<uint16_t>(port / 10);
    } while (port != 0);
    while (count > 0) text += digits[--count];
    return text;
}

// The POST request to target. Neither added entry overwrites the caller's: the caller may name
// its own host or length.
std::string request(const std::string& target, const std::string& host,
                    const KHTTPClient::Params& params, const std::string& body,
                    const KHTTPClient::Params& headers, const std::string& proxyAuthorization) {
    KHTTPClient::Params fields = headers;
    if (!proxyAuthorization.empty()) fields.emplace("Proxy-Authorization", proxyAuthorization);
    fields.emplace("host", host);
    // Many servers refuse a POST without a body length.
    fields.emplace("Content-Length", std::to_string(body.size()));
    // One request per connection: the server's close then ends any reply without a length.
    fields.emplace("Connection", "close");
    return KHTTPClient::generateMsg("POST", target, params, body, fields);
}

// Tells the trace whether and how a proxy is used.
void traceRoute(const KProxySettings& proxy, KProxySettings::Route route) {
    const char* variable = proxy.variable();
    switch (route) {
        case KProxySettings::Route::Direct:
            KTrace::event(proxy.isSet() ? "direct: the host bypasses the proxy of %s"
                                        : "direct: no %s set",
                          variable);
            return;
        case KProxySettings::Route::Proxy:
            KTrace::event("through the proxy %s port %u of %s", proxy.host().c_str(),
                          static_cast<unsigned>(proxy.port()), variable);
            return;
        case KProxySettings::Route::Unusable:
            KTrace::event("the proxy value of %s is unusable: the attempt fails", variable);
            return;
    }
}

}  // namespace

std::string KHTTPClient::generateMsg(const std::string& method,
                                     // cppcheck-suppress passedByValue
                                     std::string path,  // NOLINT(performance-unnecessary-value-param)
                                     const Params& params, const std::string& body,
                                     const Params& headers) {
    std::string message = method + " " + path;
    const char* separator = "?";
    for (const auto& param : params) {
        message += separator;
        message += param.first + "=" + param.second;
        separator = "&";
    }
    message += " HTTP/1.1\r\n";
    for (const auto& header : headers) message += header.first + ":" + header.second + "\r\n";
    message += "\r\n";
    message += body;
    return message;
}

std::string KHTTPClient::post(const KServerSettings& server, const Params& params,
                              const std::string& body, const Params& headers) {
    return post(server, params, body, headers, KTCPSocket::CONNECT_TIMEOUT, REPLY_TIMEOUT);
}

std::string KHTTPClient::post(const std::string& url, const Params& params, const std::string& body,
                              const Params& headers) {
    return post(KServerSettings(url), params, body, headers);
}

std::string KHTTPClient::post(const std::string& url, const Params& params, const std::string& body,
                              const Params& headers, std::chrono::milliseconds connectTimeout,
                              std::chrono::milliseconds replyTimeout) {
    return post(KServerSettings(url), params, body, headers, connectTimeout, replyTimeout);
}

std::string KHTTPClient::post(const KServerSettings& server, const Params& params,
                              const std::string& body, const Params& headers,
                              std::chrono::milliseconds connectTimeout,
                              std::chrono::milliseconds replyTimeout) {
    const std::string& url = server.url();
    KUrl target;
    if (!KUrl::parse(url, target)) {
        KTrace::event("URL \"%s\" refused: not http:// or https://, or a blank or control byte",
                      KTrace::enabled() ? KTrace::printable(url, url.size()).c_str() : "");
        return std::string();
    }
    const bool secure = target.secure();
    const KProxySettings proxy = KProxySettings::fromEnvironment(secure);
    const KProxySettings::Route route = proxy.route(target.host());
    traceRoute(proxy, route);
    if (route == KProxySettings::Route::Unusable) return std::string();
    const bool proxied = route == KProxySettings::Route::Proxy;
    // A plain proxy is asked in the request itself, with the whole URL as its target. Through a
    // proxy, HTTPS goes inside a tunnel, so the proxy sees neither the record nor the request,
    // which is then the same as the one sent directly.
    const bool absoluteTarget = proxied && !secure;
    const std::string message =
        request(absoluteTarget ? origin(target.host(), target.port()) + target.path() : target.path(),
                target.host(), params, body, headers,
                absoluteTarget ? proxy.authorization() : std::string());
    if (KTrace::dryRun()) {
        KTrace::event("dry run: the %zu bytes of the request go to stdout, nothing is sent",
                      message.size());
        KTrace::request(message);
        return std::string();
    }
    KTCPSocket socket;
    if (!socket.connect(proxied ? proxy.host() : target.bareHost(),
                        proxied ? proxy.port() : target.port(), connectTimeout)) {
        return std::string();
    }
    // The TLS handshake and a proxy's tunnel, when there are any, share the exchange's bound.
    const Clock::time_point deadline = Clock::now() + replyTimeout;
    if (!secure) return exchange(socket, message, deadline);
    if (proxied && !KHTTPTunnel::open(socket, target.bareHost(), target.port(), deadline,
                                      proxy.authorization())) {
        return std::string();
    }
    KTLSSession session(socket);
    if (!session.handshake(target, server, deadline)) return std::string();
    return exchange(session, message, deadline);
}
