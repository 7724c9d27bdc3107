// SPDX-License-Identifier: Apache-2.0
#include "khttptunnel.h"

#include <cerrno>

#include "ktrace.h"

namespace {

// The end of the answer block, searched for in its CRLF form only.
constexpr char ANSWER_END[] = "\r\n\r\n";
constexpr size_t ANSWER_END_LENGTH = 4;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the proxy's answer block; empty when it does not come complete before the deadline.
std::string readAnswer(KTCPSocket& socket, KHTTPTunnel::Clock::time_point deadline) {
    std::string answer;
    char buffer[1024];
    // Reading stops once MAX_ANSWER_BYTES are held without the closing blank line. The answer then
    // comes back empty, and grants() refuses an empty answer.
    while (answer.size() < KHTTPTunnel::MAX_ANSWER_BYTES) {
        // The deadline is checked before every wait, and a wait that reports no readable data also
        // ends the read.
        if (KHTTPTunnel::Clock::now() >= deadline || !socket.waitReadable(deadline)) break;
        const int32_t received = socket.recv(buffer, static_cast<int32_t>(sizeof buffer));
        // Zero means the proxy closed the connection. Any error other than an interruption or a
        // would-block retry also ends the read.
        if (received > 0) {
            answer.append(buffer, static_cast<size_t>(received));
            // Returns as soon as the blank line has arrived, keeping any bytes after it so that
            // grants() can see them.
            if (answer.find(ANSWER_END) != std::string::npos) return answer;
        } else if (received == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            break;
        }
    }
    return std::string();
}

}  // namespace

std::string KHTTPTunnel::request(const std::string& host, uint16_t port,
                                 const std::string& authorization) {
    // Any colon marks an IPv6 literal, which needs brackets in the authority: host "::1" with port
    // 443 gives "[::1]:443".
    const bool ipv6 = host.find(':') != std::string::npos;
    const std::string authority =
        (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
    std::string text = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!authorization.empty()) text += "Proxy-Authorization: " + authorization + "\r\n";
    // The empty line ends the request's header block.
    return text + "\r\n";
}

// Index by index: 0-6 hold "HTTP/1.", 7 the minor version digit, 8 a space, 9-11 the status and 12
// the separator. That is why 13 bytes are needed before any index is read.
bool KHTTPTunnel::grants(const std::string& answer) {
    // "HTTP/1.0 200" or "HTTP/1.1 200": the version, a space, a 2xx status, then a space or
    // the end of the line.
    if (answer.size() < 13 || answer.compare(0, 7, "HTTP/1.") != 0 || !isDigit(answer[7]) ||
        answer[8] != ' ' || answer[9] != '2' || !isDigit(answer[10]) || !isDigit(answer[11]) ||
        (answer[12] != ' ' && answer[12] != '\r')) {
        return false;
    }
    // The far end speaks only after the client, so nothing may follow the answer block yet.
    const size_t end = answer.find(ANSWER_END);
    // The answer must end exactly at its blank line: "HTTP/1.1 200 OK\r\n\r\nX" is refused.
    return end != std::string::npos && end + ANSWER_END_LENGTH == answer.size();
}

bool KHTTPTunnel::open(KTCPSocket& proxy, const std::string& host, uint16_t port,
                       Clock::time_point deadline, const std::string& authorization) {
    // An empty host fails before anything is sent, with the same trace as a failed send.
    if (host.empty() || !KTCPSocket::sendAll(proxy, request(host, port, authorization), deadline)) {
        KTrace::event("CONNECT: sending to the proxy failed");
        return false;
    }
    const std::string answer = readAnswer(proxy, deadline);
    const bool granted = grants(answer);
    // Only the answer's first line is traced, passed through KTrace::printable with a limit of
    // 200.
    if (KTrace::enabled()) {
        KTrace::event("CONNECT %s port %u: the proxy answered \"%s\", tunnel %s", host.c_str(),
                      static_cast<unsigned>(port),
                      KTrace::printable(answer.substr(0, answer.find_first_of("\r\n")), 200).c_str(),
                      granted ? "open" : "refused");
    }
    return granted;
}
