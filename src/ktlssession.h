// SPDX-License-Identifier: Apache-2.0
#ifndef KTLSSESSION_H
#define KTLSSESSION_H

#include <cstdint>
#include <memory>
#include <string>

#include "ktcpsocket.h"

class KServerSettings;
class KUrl;

// A TLS 1.3 or 1.2 client session over a connected KTCPSocket. The server's certificate chain
// must verify against the trust store and name the host; there is no way to skip either check.
// An address literal (https://192.0.2.7, https://[2001:db8::7]) must be among the
// certificate's IP addresses, and is not sent as the server name. After a successful
// handshake, send, recv, waitReadable and waitWritable behave like the socket's own, carrying
// plain bytes through the encrypted channel, so that whatever reads a reply from a socket reads
// it from a session just the same. No call of the session, nor anything the TLS library does
// inside one, goes on past the deadline given to handshake.
class KTLSSession {
public:
    using Clock = KTCPSocket::Clock;

    // Nothing of TLS is set up until handshake; the socket must outlive the session.
    explicit KTLSSession(KTCPSocket& socket);
    ~KTLSSession();
    KTLSSession(const KTLSSession&) = delete;
    KTLSSession& operator=(const KTLSSession&) = delete;

    // Loads the trust store (the settings' trust file, else KTrustStore::path), sends the
    // server's name and completes a verified handshake before the deadline, which then also
    // bounds every later call; false on any failure, including a missing trust store.
    bool handshake(const KUrl& server, const KServerSettings& settings,
                   Clock::time_point deadline);
    // Plain bytes taken, or -1 (errno EAGAIN when the socket cannot take more yet).
    int32_t send(const char* data, int32_t length);
    // Plain bytes received, 0 once the peer has closed, or -1 (errno EAGAIN when nothing is
    // there yet).
    int32_t recv(char* buffer, int32_t length);
    // True when recv can make progress (or report an error) before the deadline.
    bool waitReadable(Clock::time_point deadline);
    // True when send can make progress (or report an error) before the deadline.
    bool waitWritable(Clock::time_point deadline);

private:
    struct State;

    bool setUp(const KUrl& server, const KServerSettings& settings, Clock::time_point deadline);
    bool loadTrust(const KServerSettings& settings, Clock::time_point deadline);
    bool configure(const KUrl& server, Clock::time_point deadline);

    KTCPSocket& m_socket;
    std::unique_ptr<State> m_state;
};

#endif
