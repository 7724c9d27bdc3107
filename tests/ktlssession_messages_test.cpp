// SPDX-License-Identifier: Apache-2.0
// What servers send inside a TLS session besides the reply: messages after the handshake, and
// handshake messages cut into records of a few bytes. openssl s_server plays the server, driven
// through its standard input; a relay of the test's own cuts records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "khttpclient.h"
#include "ktlssession.h"
#include "ktruststore.h"
#include "sandboxtools.h"
#include "testsupport.h"
#include "tlstestserver.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
constexpr milliseconds LONG_WAIT{30000};

bool waitUntil(const std::function<bool()>& condition, double seconds) {
    const auto end = Clock::now() + milliseconds(static_cast<long>(seconds * 1000));
    while (Clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return condition();
}

// openssl s_server for one client, reading what it sends (or its one-letter commands) from a
// FIFO the test writes, and printing what it receives.
class ScriptedTlsServer {
public:
    ScriptedTlsServer(const TestPki& pki, const std::string& name, const std::string& version)
        : m_port(freeLoopbackPort()) {
        const std::string fifo = m_dir.file("input");
        if (mkfifo(fifo.c_str(), 0600) != 0) return;
        // Open for both sides, so that neither this open nor the server's waits for the other.
        m_input = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        m_program.reset(new BackgroundProgram(
            {"sh", "-c", "exec openssl s_server \"$@\" <\"$0\"", fifo, "-accept",
             "127.0.0.1:" + std::to_string(m_port), "-naccept", "1", version, "-cert",
             pki.dir() + "/" + name + ".crt", "-key", pki.dir() + "/" + name + ".key"},
            m_dir.file("output")));
        m_ready = waitUntil([this] { return output().find("ACCEPT") != std::string::npos; }, 10);
    }
    ~ScriptedTlsServer() {
        if (m_input >= 0) close(m_input);
    }
    ScriptedTlsServer(const ScriptedTlsServer&) = delete;
    ScriptedTlsServer& operator=(const ScriptedTlsServer&) = delete;

    bool ready() const { return m_ready && m_input >= 0; }
    uint16_t port() const { return m_port; }
    std::string output() const { return readFile(m_dir.file("output")); }
    bool received(const std::string& text, double seconds) const {
        return waitUntil([&] { return output().find(text) != std::string::npos; }, seconds);
    }
    // One write, read by the server at once: a single letter and a line end is a command.
    void say(const std::string& text) const {
        if (write(m_input, text.data(), text.size()) < 0) return;
        std::this_thread::sleep_for(milliseconds(300));
    }

private:
    TempDir m_dir;
    uint16_t m_port;
    int m_input = -1;
    std::unique_ptr<BackgroundProgram> m_program;
    bool m_ready = false;
};

// A relay on loopback between one client and a server, which can cut the server's handshake
// records (those before its first ChangeCipherSpec or encrypted record: all of TLS 1.2's, the
// ServerHello of TLS 1.3) into records of 1, 2 and 3 bytes, and can hold back what the client
// sends after its first application data for a while, as a server does that answers before it
// reads the client's reaction. Bounded: it gives up after 20 s.
class RecordRelay {
public:
    enum class Cut { None, HeadersWhole, Everything };
    RecordRelay(uint16_t upstream, Cut cut, milliseconds holdClient)
        : m_upstream(upstream),
          m_cut(cut != Cut::None),
          m_headerWhole(cut == Cut::HeadersWhole),
          m_hold(holdClient),
          m_listener(listenOnLoopback(m_port)) {
        if (m_listener >= 0) m_thread = std::thread([this] { relay(); });
    }
    ~RecordRelay() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_listener >= 0) close(m_listener);
    }
    RecordRelay(const RecordRelay&) = delete;
    RecordRelay& operator=(const RecordRelay&) = delete;
    uint16_t port() const { return m_port; }
    size_t smallRecords() const { return m_smallRecords; }

private:
    static bool sendAll(int fd, const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // Passes whole records from the server on, cutting handshake records while cutting lasts.
    bool passServerRecords(std::string& pending, int client) {
        while (pending.size() >= 5) {
            const size_t length = (static_cast<unsigned char>(pending[3]) << 8) |
                                  static_cast<unsigned char>(pending[4]);
            if (pending.size() < 5 + length) break;
            const std::string record = pending.substr(0, 5 + length);
            pending.erase(0, 5 + length);
            if (record[0] != 22) m_cutting = false;
            if (!m_cutting) {
                if (!sendAll(client, record)) return false;
                continue;
            }
            m_header = record.substr(0, 3);
            m_handshake += record.substr(5);
            if (!passHandshakePieces(client)) return false;
        }
        return true;
    }

    // The handshake bytes so far in records of 1 to 3 bytes; with headers kept whole, each
    // message's first record carries its 4-byte header and 1 to 3 bytes more.
    bool passHandshakePieces(int client) {
        while (!m_handshake.empty()) {
            if (m_messageLeft == 0) {
                if (m_handshake.size() < 4) return true;
                m_messageLeft = 4 + ((static_cast<unsigned char>(m_handshake[1]) << 16) |
                                     (static_cast<unsigned char>(m_handshake[2]) << 8) |
                                     static_cast<unsigned char>(m_handshake[3]));
            }
            size_t size = m_piece;
            m_piece = m_piece % 3 + 1;
            if (m_headerWhole && m_messageAt == 0) size += 4;
            size = std::min({size, m_messageLeft, m_handshake.size()});
            std::string small = m_header;
            small += static_cast<char>(0);
            small += static_cast<char>(size);
            small += m_handshake.substr(0, size);
            if (!sendAll(client, small)) return false;
            ++m_smallRecords;
            m_handshake.erase(0, size);
            m_messageLeft -= size;
            m_messageAt = m_messageLeft == 0 ? 0 : m_messageAt + size;
        }
        return true;
    }

    void relay() {
        pollfd waiting{m_listener, POLLIN, 0};
        if (poll(&waiting, 1, 10000) != 1) return;
        const int client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(m_upstream);
        m_cutting = m_cut;
        std::string fromServer, held;
        bool holding = false;
        Clock::time_point heldSince;
        const auto start = Clock::now();
        if (client >= 0 &&
            connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            while (!m_stop && Clock::now() - start < std::chrono::seconds(20)) {
                if (holding && Clock::now() - heldSince >= m_hold) {
                    if (!sendAll(server, held)) break;
                    held.clear();
                    holding = false;
                }
                pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
                if (poll(fds, 2, 20) < 0) break;
                char buffer[16384];
                if (fds[0].revents != 0) {
                    const ssize_t n = recv(client, buffer, sizeof buffer, 0);
                    if (n <= 0) break;
                    const std::string bytes(buffer, static_cast<size_t>(n));
                    if (holding) {
                        held += bytes;
                    } else {
                        if (!sendAll(server, bytes)) break;
                        // The first application data from the client is its request.
                        if (m_hold.count() > 0 && bytes.find("\x17\x03\x03") != std::string::npos) {
                            holding = true;
                            heldSince = Clock::now();
                        }
                    }
                }
                if (fds[1].revents != 0) {
                    const ssize_t n = recv(server, buffer, sizeof buffer, 0);
                    if (n <= 0) break;
                    fromServer.append(buffer, static_cast<size_t>(n));
                    if (!passServerRecords(fromServer, client)) break;
                }
            }
        }
        if (client >= 0) close(client);
        close(server);
    }

    uint16_t m_upstream;
    bool m_cut;
    bool m_headerWhole;
    milliseconds m_hold;
    std::string m_header;     // of the records being cut
    std::string m_handshake;  // handshake bytes not passed on yet
    size_t m_messageLeft = 0;
    size_t m_messageAt = 0;
    size_t m_piece = 1;
    uint16_t m_port = 0;
    int m_listener;
    bool m_cutting = false;
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_smallRecords{0};
    std::thread m_thread;
};

class TlsMessages : public ::testing::Test {
protected:
    // The client's post to port on loopback, in a thread of its own while the test plays the
    // server; reply and trace are set when it ends.
    static std::thread postInBackground(uint16_t port, std::string& reply, std::string& trace) {
        return std::thread([port, &reply, &trace] {
            const TraceCapture capture;
            reply = KHTTPClient::post("https://localhost:" + std::to_string(port) + "/api",
                                      {{"info", "abc"}}, "", {}, LONG_WAIT, milliseconds(8000));
            trace = capture.text();
        });
    }

    void SetUp() override {
        if (!TestPki::available()) GTEST_SKIP() << "openssl is not installed";
        ASSERT_TRUE(m_pki.ok());
        ASSERT_TRUE(m_pki.make("server", TestPki::Issue::Valid, TestPki::Key::Rsa));
        m_trust.reset(new ScopedEnvironment(KTrustStore::CERT_FILE_VARIABLE, m_pki.caFile()));
    }
    TestPki m_pki;
    std::unique_ptr<ScopedEnvironment> m_trust;
};

// After the request, a TLS 1.2 server asks for a new handshake (HelloRequest) and answers
// without waiting for the client's word on it: the agent declines (there is no renegotiation)
// and reads the reply. (openssl s_server, the server here, ends the connection once it reads the
// refusal; the relay holds the refusal back until the reply has passed, as a server that
// answers first would read it.)
TEST_F(TlsMessages, AHelloRequestAfterTheHandshakeIsDeclinedAndTheReplyRead) {
    const ScriptedTlsServer server(m_pki, "server", "-tls1_2");
    ASSERT_TRUE(server.ready()) << server.output();
    const RecordRelay relay(server.port(), RecordRelay::Cut::None, milliseconds(3000));
    std::string reply, trace;
    std::thread client = postInBackground(relay.port(), reply, trace);
    const bool asked = server.received("POST /api?info=abc", 10);
    server.say("R\n");
    server.say("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nsuccess");
    client.join();
    ASSERT_TRUE(asked) << server.output();
    EXPECT_EQ(reply, "success") << trace << server.output();
}

// A TLS 1.3 server that renews its keys (KeyUpdate): the library has no client support for it,
// so the exchange ends at once, the trace says why, and the fallback gets the record.
TEST_F(TlsMessages, AKeyUpdateEndsTheExchangeAtOnceAndSaysWhy) {
    const ScriptedTlsServer server(m_pki, "server", "-tls1_3");
    ASSERT_TRUE(server.ready()) << server.output();
    std::string reply, trace;
    std::thread client = postInBackground(server.port(), reply, trace);
    const bool asked = server.received("POST /api?info=abc", 10);
    const auto start = Clock::now();
    server.say("k\n");
    server.say("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nsuccess");
    client.join();
    ASSERT_TRUE(asked) << server.output();
    EXPECT_EQ(reply, "");
    EXPECT_LT(secondsSince(start), 3.0);
    EXPECT_TRUE(containsInOrder(trace, {"TLS: ", "KeyUpdate"})) << trace;
}

// Handshake messages cut into records of 1 to 3 bytes, in both versions: reassembled when each
// message's first record holds its 4-byte header; the library insists on that, so a header cut
// apart fails the handshake at once (the README names it among what is left out).
TEST_F(TlsMessages, HandshakeMessagesInRecordsOfAFewBytesAreReassembled) {
    struct Case {
        const char* version;
        RecordRelay::Cut cut;
        const char* expected;
    };
    const Case cases[] = {
        {"-tls1_2", RecordRelay::Cut::HeadersWhole, "success"},
        {"-tls1_3", RecordRelay::Cut::HeadersWhole, "success"},
        {"-tls1_2", RecordRelay::Cut::Everything, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.version) +
                     (c.cut == RecordRelay::Cut::Everything ? " all" : ""));
        const ScriptedTlsServer server(m_pki, "server", c.version);
        ASSERT_TRUE(server.ready()) << server.output();
        const RecordRelay relay(server.port(), c.cut, milliseconds(0));
        std::string reply, trace;
        const auto start = Clock::now();
        std::thread client = postInBackground(relay.port(), reply, trace);
        const bool asked = server.received("POST /api?info=abc", *c.expected == '\0' ? 1 : 10);
        server.say("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nsuccess");
        client.join();
        EXPECT_EQ(asked, *c.expected != '\0') << trace << server.output();
        EXPECT_EQ(reply, c.expected) << trace;
        // A refused handshake stops reading after the first pieces.
        EXPECT_GT(relay.smallRecords(), *c.expected == '\0' ? 0u : 20u);
        EXPECT_LT(secondsSince(start), 5.0);
    }
}

}  // namespace
