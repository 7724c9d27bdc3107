// SPDX-License-Identifier: Apache-2.0
#include "testserver.h"
#include "testsupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// The longest single wait of the server thread; the destructor wakes it sooner through a pipe.
// Idle waits stay blocked in the kernel, which keeps a thread quiet while the test process
// spawns the agent (under qemu-user a busy thread makes that fork fragile).
constexpr int WAIT_SLICE_MS = 1000;
// Bounds how long readRequest keeps collecting one request; once it passes, whatever arrived so
// far is recorded as the request.
constexpr double REQUEST_SECONDS = 5;
// Bounds a whole answer in sendSlowly, including every wait for the socket to accept more bytes;
// past it the rest is dropped and sendSlowly reports failure.
constexpr double ANSWER_SECONDS = 10;
// Checked before each recv, so a request can exceed this by up to one 4096-byte buffer before
// reading stops.
constexpr size_t MAX_REQUEST_BYTES = 256 * 1024;
// In the segmented mode each send carries at most 7 bytes, with a 1 ms pause after each; a 90-byte
// answer goes out as 12 pieces of 7 and one of 6.
constexpr size_t SEGMENT_BYTES = 7;
constexpr auto SEGMENT_PAUSE = std::chrono::milliseconds(1);
// Chunk size of the chunked answer: "success" becomes
// "5;name=value\r\nsucce\r\n2\r\nss\r\n0\r\n\r\n".
constexpr size_t CHUNK_BYTES = 5;

// A listening socket on a numeric IPv4 or IPv6 address with an ephemeral port; -1 on failure.
int listenOn(const std::string& host, int backlog, uint16_t& port) {
    sockaddr_storage address;
    std::memset(&address, 0, sizeof address);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    // Starts at the IPv4 size and grows only for IPv6; getsockname later rewrites it in place.
    socklen_t size = sizeof(sockaddr_in);
    // IPv4 is tried first, so "::1" falls through to IPv6, and a host name fails both and returns
    // -1.
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        size = sizeof(sockaddr_in6);
    } else {
        return -1;
    }
    // Non-blocking, so that accept never waits for a connection that vanished after poll.
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // The port field was zeroed above, so bind picks an ephemeral port, which getsockname then
    // reads back into the same storage.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(address.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
    return fd;
}

int listenOnLoopback(int backlog, uint16_t& port) { return listenOn("127.0.0.1", backlog, port); }

// True when fd has the events (or an error) before the slice ends or the stop pipe wakes us.
bool waitSlice(int fd, short events, int stopPipe, int timeoutMs) {
    // The second entry makes a write to the stop pipe end the wait at once; when only that pipe
    // woke the poll, or it timed out or failed, the result is false and callers loop to recheck
    // m_stopping. The byte is never read, so after a stop every later poll also returns at once.
    pollfd entries[2] = {{fd, events, 0}, {stopPipe, POLLIN, 0}};
    return poll(entries, 2, timeoutMs) > 0 && entries[0].revents != 0;
}

// Content-Length of a request header block, 0 when absent.
size_t requestBodyLength(const std::string& headerBlock) {
    std::string lower;
    for (char c : headerBlock) lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // Searched in a lowercased copy so any letter case matches; the leading CRLF means the name
    // must start a header line, not the request line.
    const size_t found = lower.find("\r\ncontent-length:");
    if (found == std::string::npos) return 0;
    // 17 is the length of "\r\ncontent-length:"; strtoul skips the space, so "Content-Length: 42"
    // gives 42, and a value that is not a number gives 0.
    return std::strtoul(lower.c_str() + found + 17, nullptr, 10);
}

// True when the request's header block carries "Connection: close", in any letter case.
bool asksToClose(const std::string& request) {
    const size_t headerEnd = request.find("\r\n\r\n");
    if (headerEnd == std::string::npos) return false;
    std::string lower;
    // Keeps the CRLF of the last header line so the pattern can match it, and drops blanks so
    // "Connection:  close" still matches; a list such as "keep-alive, close" does not.
    for (char c : request.substr(0, headerEnd + 2)) {
        if (c != ' ' && c != '\t') lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return lower.find("\r\nconnection:close\r\n") != std::string::npos;
}

std::string hex(size_t value) {
    char text[32];
    // Lowercase hex without a prefix, as chunk sizes are written: 5 gives "5", 255 gives "ff".
    std::snprintf(text, sizeof text, "%zx", value);
    return text;
}

std::string chunked(const std::string& body) {
    std::string out;
    for (size_t i = 0; i < body.size(); i += CHUNK_BYTES) {
        const std::string piece = body.substr(i, CHUNK_BYTES);
        // One chunk extension, which a reader must skip.
        out += hex(piece.size()) + (i == 0 ? ";name=value" : "") + "\r\n" + piece + "\r\n";
    }
    // The zero-size chunk and the empty trailer end the coded body; an empty body yields only this
    // terminator.
    return out + "0\r\n\r\n";
}

std::string withLength(const std::string& statusLine, const std::string& body) {
    return statusLine +
           "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

}  // namespace

TestServer::TestServer(Mode mode, std::string body, std::string address)
    : m_mode(mode), m_body(std::move(body)), m_address(std::move(address)) {
    m_listener = listenOn(m_address, 16, m_port);
    // The thread starts only when both the listener and the stop pipe exist; otherwise the
    // destructor has nothing to join.
    if (m_listener >= 0 && pipe2(m_stopPipe, O_CLOEXEC) == 0) {
        m_thread = std::thread(&TestServer::serve, this);
    }
}

TestServer::~TestServer() {
    // Set before the wake-up so the woken thread sees it on its next loop check.
    m_stopping = true;
    if (m_thread.joinable()) {
        const ssize_t written = write(m_stopPipe[1], "x", 1);
        (void)written;  // a failed wake-up only delays the stop to the end of the slice
        m_thread.join();
    }
    // Closed only after the join, so the thread never polls a closed descriptor.
    for (int fd : m_stopPipe) {
        if (fd >= 0) close(fd);
    }
    // m_held is filled by the server thread without the lock; it is read here only after the join.
    for (int fd : m_held) close(fd);
    if (m_listener >= 0) close(m_listener);
}

std::string TestServer::url() const {
    const bool v6 = m_address.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + m_address + "]" : m_address) + ":" + std::to_string(m_port);
}

std::vector<std::string> TestServer::requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

size_t TestServer::connections() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections;
}

bool TestServer::waitForRequests(size_t count, double timeoutSeconds) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is rechecked on every wake-up and its final value returned, so a count already
    // reached (or 0) gives true at once.
    return m_arrived.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                              [&] { return m_requests.size() >= count; });
}

std::string TestServer::answerFor(Mode mode, const std::string& body) {
    switch (mode) {
        case Mode::Normal:
        case Mode::Segmented:
        case Mode::KeepOpen:
            return withLength("HTTP/1.1 200 OK", body);
        case Mode::NotFound:
            return withLength("HTTP/1.1 404 Not Found", body);
        case Mode::ErrorStatus:
            return withLength("HTTP/1.1 500 Internal Server Error", body);
        case Mode::Stalling:
            // Announces 100 bytes more than follow: "success" is sent with Content-Length 107 and
            // 7 body bytes, so a reader waiting for the rest never gets it.
            return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size() + 100) +
                   "\r\n\r\n" + body;
        case Mode::Chunked:
            return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body);
        case Mode::Raw:
        case Mode::PausedRaw:
        case Mode::RawHeld:
            // With an empty body these modes send nothing at all.
            return body;
        case Mode::NoContent:
            return "HTTP/1.1 204 No Content\r\nConnection: keep-alive\r\n\r\n";
        case Mode::NotModified:
            // The length describes the body but no body bytes follow, as a 304 answer requires; a
            // reader must not wait for them.
            return "HTTP/1.1 304 Not Modified\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n\r\n";
        case Mode::InterimThenAnswer:
            return "HTTP/1.1 100 Continue\r\n\r\n" + withLength("HTTP/1.1 200 OK", body);
        case Mode::KeepAliveUnframed:
            // No framing, so the body only ends where the connection closes.
            return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body;
        case Mode::ResetAfterAnswer:
            return "HTTP/1.0 200 OK\r\n\r\n" + body;
        // CloseWithoutAnswer, Reset and Silent land here and send nothing.
        default:
            return std::string();
    }
}

void TestServer::serve() {
    // One connection at a time: the next accept happens only after handle returns, so a slow
    // answer delays later clients.
    while (!m_stopping) {
        if (!waitSlice(m_listener, POLLIN, m_stopPipe[0], WAIT_SLICE_MS)) continue;
        // Without SOCK_NONBLOCK here, the accepted socket blocks; every read and write on it is
        // preceded by a bounded poll instead.
        const int connection = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Counted before any byte is read, so a client that connects and sends nothing still
            // counts.
            ++m_connections;
        }
        handle(connection);
    }
}

void TestServer::handle(int connection) {
    const int on = 1;
    // Disables Nagle coalescing so the segmented pieces leave as separate segments.
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const std::string request = readRequest(connection);
    // A connection closed before any byte arrived records nothing and wakes no waiter.
    if (!request.empty()) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(request);
        m_arrived.notify_all();
    }
    if (m_mode == Mode::PausedRaw) {
        pollfd stop{m_stopPipe[0], POLLIN, 0};
        // Waits 2000 ms for PAUSE_SECONDS of 2, ending early when the destructor writes the stop
        // pipe.
        poll(&stop, 1, static_cast<int>(PAUSE_SECONDS * 1000));
    }
    const std::string answer = answerFor(m_mode, m_body);
    // A failed send is not acted on; the connection is then kept or closed as the mode says.
    if (!answer.empty()) sendSlowly(connection, answer);

    switch (m_mode) {
        case Mode::KeepAliveUnframed:
            if (asksToClose(request)) break;
            m_held.push_back(connection);
            return;
        case Mode::Chunked:
        case Mode::RawHeld:
        case Mode::KeepOpen:
        case Mode::Stalling:
        case Mode::Silent:
        case Mode::NoContent:
        case Mode::NotModified:
            // Held connections are never read again; the client sees neither a close nor more data
            // until the server is destroyed.
            m_held.push_back(connection);
            return;
        case Mode::CloseWithoutAnswer:
            // An orderly close: a client still sending then meets a reset, as with a server
            // that gave up on a request.
            shutdown(connection, SHUT_WR);
            break;
        case Mode::Reset:
        case Mode::ResetAfterAnswer: {
            // Linger on with zero time makes the close below send a reset instead of a FIN and
            // drop any unsent data.
            const linger abort{1, 0};
            setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            break;
        }
        default:
            break;
    }
    // For the other modes this close sends a FIN after the answer, which is what ends unframed
    // bodies.
    close(connection);
}

// The header block plus as much body as its Content-Length announces, within the bounds.
std::string TestServer::readRequest(int connection) {
    std::string request;
    const auto start = Clock::now();
    char buffer[4096];
    // Bounded by the stop flag, REQUEST_SECONDS and MAX_REQUEST_BYTES; a slice that only timed out
    // loops back to these checks.
    while (!m_stopping && secondsSince(start) < REQUEST_SECONDS &&
           request.size() < MAX_REQUEST_BYTES) {
        if (!waitSlice(connection, POLLIN, m_stopPipe[0], WAIT_SLICE_MS)) continue;
        const ssize_t received = recv(connection, buffer, sizeof buffer, 0);
        // Zero means the peer closed, negative an error: either way the bytes so far are returned.
        if (received <= 0) break;
        request.append(buffer, static_cast<size_t>(received));
        const size_t headerEnd = request.find("\r\n\r\n");
        if (headerEnd == std::string::npos) continue;
        // The header block ending at offset 100 with Content-Length 20 gives 124; bytes past that,
        // such as a second pipelined request, are cut off by the resize.
        const size_t total = headerEnd + 4 + requestBodyLength(request.substr(0, headerEnd));
        if (request.size() >= total) {
            request.resize(total);
            break;
        }
    }
    return request;
}

// Sends data whole, or in small pieces with pauses in the segmented mode; false on failure.
bool TestServer::sendSlowly(int connection, const std::string& data) {
    const bool segmented = m_mode == Mode::Segmented;
    const auto start = Clock::now();
    size_t sent = 0;
    while (sent < data.size()) {
        // Checked before every attempt, so a stop or the time bound can end an answer halfway.
        if (m_stopping || secondsSince(start) > ANSWER_SECONDS) return false;
        if (!waitSlice(connection, POLLOUT, m_stopPipe[0], WAIT_SLICE_MS)) continue;
        const size_t left = data.size() - sent;
        // Outside the segmented mode the whole remainder is offered at once and the kernel may
        // take only part of it.
        const size_t piece = segmented && left > SEGMENT_BYTES ? SEGMENT_BYTES : left;
        const ssize_t result =
            send(connection, data.data() + sent, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
        // A full buffer or an interruption is retried after the next poll; any other error ends
        // the answer.
        if (result < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        if (result > 0) sent += static_cast<size_t>(result);
        // The pause follows every attempt, including one that sent nothing.
        if (segmented) std::this_thread::sleep_for(SEGMENT_PAUSE);
    }
    return true;
}

FullListener::FullListener() {
    // With a backlog of 0 the kernel queues one connection; once that is taken, new SYNs are
    // dropped and the client's handshake stays incomplete.
    m_listener = listenOnLoopback(0, m_port);
    // With no listener m_blocks stays false, so callers skip rather than test against a missing
    // server.
    if (m_listener < 0) return;
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(m_port);
    // Up to 8 filler connections; each completed one sits unaccepted in the queue, and the loop
    // ends at the first that does not complete.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // Non-blocking so connect returns EINPROGRESS instead of waiting for a handshake that may
        // never finish.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return;
        const int started = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        pollfd entry{fd, POLLOUT, 0};
        // errno is read only when connect did not return 0; a handshake still pending after 300 ms
        // counts as blocked.
        const bool completed = started == 0 || (errno == EINPROGRESS && poll(&entry, 1, 300) > 0);
        int error = 0;
        socklen_t size = sizeof error;
        // A completed connect with a nonzero SO_ERROR, such as a refusal, is not a filler.
        if (completed && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
            m_fillers.push_back(fd);
            continue;
        }
        close(fd);
        // True only when a handshake did not complete in time; a failed connect, or eight
        // completed ones, leave it false.
        m_blocks = !completed;
        return;
    }
}

FullListener::~FullListener() {
    for (int fd : m_fillers) close(fd);
    if (m_listener >= 0) close(m_listener);
}

std::string FullListener::url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
