// SPDX-License-Identifier: Apache-2.0
#include "khttpclient.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "khttptunnel.h"
#include "kredirect.h"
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

// What one request brought back: the final status and Location, and the body.
struct Reply {
    int status = -1;
    std::string location;
    std::string body;
};

bool isRedirect(int status) { return status >= 300 && status <= 399; }

const char* faultText(KHTTPReplyReader::Fault fault) {
    switch (fault) {
        case KHTTPReplyReader::Fault::NotHttp: return "not an HTTP reply: it does not begin with HTTP/";
        case KHTTPReplyReader::Fault::HeaderTooLarge:
            return "the reply's header passed 256 KiB (262144 bytes), the most that is read";
        case KHTTPReplyReader::Fault::Malformed: return "malformed reply";
        case KHTTPReplyReader::Fault::None: break;
    }
    return "";
}

// Tells the trace what came back: the status line and the start of the body.
void traceReply(const KHTTPReplyReader& reader, ReplyEnd end, const std::string& body) {
    if (!KTrace::enabled()) return;
    const char* fault = faultText(reader.fault());
    if (!reader.headerComplete()) {
        KTrace::event("no usable reply (%s)", *fault != '\0' ? fault : replyEndText(end));
        return;
    }
    KTrace::event("status line \"%s\" (%s)",
                  KTrace::printable(reader.statusLine(), TRACED_BODY_BYTES).c_str(),
                  isRedirect(reader.statusCode()) ? "a redirect: its body is not read"
                  : *fault != '\0'               ? fault
                                                  : replyEndText(end));
    if (isRedirect(reader.statusCode())) return;
    KTrace::event("body, %zu bytes: \"%s\"", body.size(),
                  KTrace::printable(body, TRACED_BODY_BYTES).c_str());
}

// Reads until the reply is complete, the peer closes, or the deadline passes. A redirect ends
// with its header block: its body says nothing the client needs.
template <typename Stream>
Reply readReply(Stream& socket, Clock::time_point deadline) {
    KHTTPReplyReader reader;
    char buffer[RECEIVE_BUFFER_BYTES];
    ReplyEnd end = ReplyEnd::Complete;
    while (reader.status() == KHTTPReplyReader::Status::NeedMore &&
           !(reader.headerComplete() && isRedirect(reader.statusCode()))) {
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
    Reply reply;
    reply.body = reader.result();
    if (reader.headerComplete() && reader.status() != KHTTPReplyReader::Status::Error) {
        reply.status = reader.statusCode();
        reply.location = reader.location();
    }
    traceReply(reader, end, reply.body);
    return reply;
}

template <typename Stream>
Reply exchange(Stream& stream, const std::string& message, Clock::time_point deadline) {
    if (!KTCPSocket::sendAll(stream, message, deadline)) {
        KTrace::event("sending the request failed or passed the reply bound");
        return Reply();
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

// What is left of the attempt's bounds: every hop of an attempt shares them.
struct Bounds {
    std::chrono::milliseconds connect;
    std::chrono::milliseconds exchange;
};

std::chrono::milliseconds spentSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

void use(std::chrono::milliseconds& left, Clock::time_point start) {
    left -= spentSince(start);
    if (left.count() < 0) left = std::chrono::milliseconds(0);
}

// Sends one request to url, over a connection of its own, and reads its reply, taking its time
// from what is left of the bounds. The route (proxy or direct) is decided for this URL alone.
Reply ask(const KUrl& url, const KServerSettings& server, const std::string& body,
          const KHTTPClient::Params& headers, Bounds& bounds) {
    const bool secure = url.secure();
    if (!secure && (!server.caFile().empty() || !server.pinnedPublicKey().empty())) {
        KTrace::event("CAFile and PinnedPublicKey unused: no TLS to an http:// server");
    }
    const KProxySettings proxy = KProxySettings::fromEnvironment(secure);
    const KProxySettings::Route route = proxy.route(url.host());
    traceRoute(proxy, route);
    if (route == KProxySettings::Route::Unusable) return Reply();
    const bool proxied = route == KProxySettings::Route::Proxy;
    // A plain proxy is asked in the request itself, with the whole URL as its target. Through a
    // proxy, HTTPS goes inside a tunnel, so the proxy sees neither the record nor the request,
    // which is then the same as the one sent directly.
    const bool absoluteTarget = proxied && !secure;
    const std::string message =
        request(absoluteTarget ? origin(url.host(), url.port()) + url.path() : url.path(),
                url.host(), KHTTPClient::Params(), body, headers,
                absoluteTarget ? proxy.authorization() : std::string());
    if (KTrace::dryRun()) {
        KTrace::event("dry run: the %zu bytes of the request go to stdout, nothing is sent",
                      message.size());
        KTrace::request(message);
        return Reply();
    }
    if (bounds.connect.count() <= 0) {
        KTrace::event("the connect bound was used up by the hops before");
        return Reply();
    }
    KTCPSocket socket;
    const Clock::time_point connectStart = Clock::now();
    const bool connected = socket.connect(proxied ? proxy.host() : url.bareHost(),
                                          proxied ? proxy.port() : url.port(), bounds.connect);
    use(bounds.connect, connectStart);
    if (!connected) return Reply();
    // The TLS handshake and a proxy's tunnel, when there are any, share the exchange's bound.
    const Clock::time_point exchangeStart = Clock::now();
    const Clock::time_point deadline = exchangeStart + bounds.exchange;
    Reply reply;
    if (!secure) {
        reply = exchange(socket, message, deadline);
    } else if (!proxied || KHTTPTunnel::open(socket, url.bareHost(), url.port(), deadline,
                                             proxy.authorization())) {
        KTLSSession session(socket);
        if (session.handshake(url, server, deadline)) reply = exchange(session, message, deadline);
    }
    use(bounds.exchange, exchangeStart);
    return reply;
}

// The request target: the path, then the params as its query, written as they are.
std::string withParams(const std::string& path, const KHTTPClient::Params& params) {
    std::string target = path;
    const char* separator = "?";
    for (const auto& param : params) {
        target += separator;
        target += param.first + "=" + param.second;
        separator = "&";
    }
    return target;
}

}  // namespace

std::string KHTTPClient::generateMsg(const std::string& method,
                                     // cppcheck-suppress passedByValue
                                     std::string path,  // NOLINT(performance-unnecessary-value-param)
                                     const Params& params, const std::string& body,
                                     const Params& headers) {
    std::string message = method + " " + withParams(path, params) + " HTTP/1.1\r\n";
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
    KUrl first;
    if (!KUrl::parse(url, first)) {
        KTrace::event("URL \"%s\" refused: not http:// or https://, or a blank or control byte",
                      KTrace::enabled() ? KTrace::printable(url, url.size()).c_str() : "");
        return std::string();
    }
    // Every hop carries the same request, with the same trust file and pins.
    KRedirect hops(first.withPath(withParams(first.path(), params)));
    Bounds bounds{connectTimeout, replyTimeout};
    for (;;) {
        const Reply reply = ask(hops.url(), server, body, headers, bounds);
        switch (hops.next(reply.status, reply.location)) {
            case KRedirect::Step::Final:
                return reply.body;
            case KRedirect::Step::Refused:
                if (KTrace::enabled()) {
                    KTrace::event("redirect %d to \"%s\" not followed: %s", reply.status,
                                  KTrace::printable(reply.location, TRACED_BODY_BYTES).c_str(),
                                  hops.refusal());
                }
                return std::string();
            case KRedirect::Step::Follow:
                break;
        }
        if (KTrace::enabled()) {
            const std::string next = hops.url().text();
            KTrace::event("redirect %zu of at most %zu: %d to %s", hops.followed(),
                          KRedirect::MAX_REDIRECTS, reply.status,
                          KTrace::printable(next, next.size()).c_str());
        }
    }
}
