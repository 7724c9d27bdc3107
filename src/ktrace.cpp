// SPDX-License-Identifier: Apache-2.0
#include "ktrace.h"

#include <limits.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr char DRY_RUN[] = "dry-run";
// Longer events are cut; a trace line is for reading, not for carrying data. At most PIPE_BUF,
// so that a line goes into a pipe whole or not at all.
constexpr size_t MAX_LINE_BYTES = PIPE_BUF;
// The longest the agent waits for room to write one line: a pipe that nobody reads, or a
// stopped terminal, must not hold up the run. Lines that find no room are dropped.
constexpr int LINE_WAIT_MILLISECONDS = 100;
// A secret shows at most this many characters, and never more than a quarter of them.
constexpr size_t SHOWN_SECRET_CHARACTERS = 4;
constexpr size_t SECRET_SHARE_SHOWN = 4;

const char HEX_DIGITS[] = "0123456789abcdef";

KTrace::Mode s_mode = KTrace::Mode::Off;
int s_outputFd = 2;
int s_requestFd = 1;
timespec s_start{};
// Output was dropped for want of room on the trace's (or the requests') descriptor: the next
// writes there do not wait, until one gets through again.
bool s_outputStalled = false;
bool s_requestStalled = false;

long millisecondsSinceStart() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - s_start.tv_sec) * 1000L + (now.tv_nsec - s_start.tv_nsec) / 1000000L;
}

// Writes the bytes in pieces of at most PIPE_BUF, each once the descriptor has room for it,
// waiting at most LINE_WAIT_MILLISECONDS. The trace is best effort: what finds no room in time,
// or meets an error, is dropped.
void writeBounded(int fd, const char* data, size_t length, bool& stalled) {
    while (length > 0) {
        pollfd out = {fd, POLLOUT, 0};
        const int ready = poll(&out, 1, stalled ? 0 : LINE_WAIT_MILLISECONDS);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || (out.revents & POLLOUT) == 0) {
            stalled = true;
            return;
        }
        const ssize_t written = write(fd, data, length < PIPE_BUF ? length : PIPE_BUF);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        stalled = false;
        data += written;
        length -= static_cast<size_t>(written);
    }
}

void appendEscaped(unsigned char byte, char* out, size_t& used) {
    out[used++] = '\\';
    out[used++] = 'x';
    out[used++] = HEX_DIGITS[byte >> 4];
    out[used++] = HEX_DIGITS[byte & 15];
}

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 character at text (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0.
size_t utf8Length(const unsigned char* text, size_t available) {
    const unsigned char lead = text[0];
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (available < length || text[1] < low || text[1] > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (!isContinuation(text[i])) return 0;
    }
    return length;
}

// The line with every byte a terminal would act on escaped as "\xNN": C0 controls, DEL, the C1
// controls (U+0080 to U+009F) and bytes that are not well-formed UTF-8, which a terminal of
// another charset may read as C1 controls. Other UTF-8 text stays readable. Every value from
// outside (files, the environment, adapter names, the network) passes through here, whatever
// the event's own formatting did with it. Stops before an escape or a character that would
// pass capacity; answers the bytes used.
size_t escapeControls(const char* line, size_t length, char* out, size_t capacity) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(line);
    size_t used = 0;
    for (size_t i = 0; i < length;) {
        const unsigned char byte = bytes[i];
        const bool plain = byte >= 0x20 && byte < 0x7F;
        const size_t character = plain ? 1 : byte >= 0x80 ? utf8Length(bytes + i, length - i) : 0;
        const bool c1 = character == 2 && byte == 0xC2 && bytes[i + 1] < 0xA0;
        if (character != 0 && !c1) {
            if (used + character > capacity) break;
            for (size_t k = 0; k < character; ++k) out[used++] = line[i + k];
            i += character;
            continue;
        }
        const size_t count = c1 ? 2 : 1;
        if (used + 4 * count > capacity) break;
        for (size_t k = 0; k < count; ++k) appendEscaped(bytes[i + k], out, used);
        i += count;
    }
    return used;
}

bool startsWithIgnoringCase(const std::string& text, size_t at, const char* prefix) {
    for (size_t i = 0; prefix[i] != '\0'; ++i, ++at) {
        if (at >= text.size()) return false;
        const char c = text[at];
        const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != prefix[i]) return false;
    }
    return true;
}

// The request bytes with the value of each Proxy-Authorization field of the header block cut to
// its scheme and the length of its credentials: a user's proxy password has no place in what a
// dry run shows. The field stands in requests to a plain proxy and in CONNECT requests alike;
// everything else, the body included, stays as it is.
std::string withoutProxyCredentials(const std::string& bytes) {
    static const char FIELD[] = "proxy-authorization:";
    const size_t headerEnd = bytes.find("\r\n\r\n");
    const size_t limit = headerEnd == std::string::npos ? bytes.size() : headerEnd;
    std::string shown;
    size_t copied = 0;
    for (size_t line = bytes.find("\r\n"); line != std::string::npos && line < limit;
         line = bytes.find("\r\n", line + 2)) {
        const size_t start = line + 2;
        if (!startsWithIgnoringCase(bytes, start, FIELD)) continue;
        size_t value = start + sizeof FIELD - 1;
        while (value < bytes.size() && bytes[value] == ' ') ++value;
        size_t end = bytes.find("\r\n", value);
        if (end == std::string::npos) end = bytes.size();
        const size_t space = bytes.find(' ', value);
        // "Basic dXNl...": the scheme stays; a value of one word is all credentials.
        const size_t credentials = space != std::string::npos && space < end ? space + 1 : value;
        shown.append(bytes, copied, credentials - copied);
        shown += "(" + std::to_string(end - credentials) + " characters not shown)";
        copied = end;
    }
    return copied == 0 ? bytes : shown + bytes.substr(copied);
}

}  // namespace

void KTrace::init(const char* setting, int outputFd, int requestFd) {
    s_outputFd = outputFd;
    s_requestFd = requestFd;
    s_outputStalled = false;
    s_requestStalled = false;
    if (setting == nullptr || setting[0] == '\0') {
        s_mode = Mode::Off;
        return;
    }
    s_mode = std::strcmp(setting, DRY_RUN) == 0 ? Mode::DryRun : Mode::On;
    clock_gettime(CLOCK_MONOTONIC, &s_start);
}

bool KTrace::enabled() { return s_mode != Mode::Off; }

bool KTrace::dryRun() { return s_mode == Mode::DryRun; }

// printf-style on purpose: the formatting is the C library's, which costs the agent no code.
void KTrace::event(const char* format, ...) {  // NOLINT(cert-dcl50-cpp)
    if (s_mode == Mode::Off) return;
    char line[MAX_LINE_BYTES];
    int used = std::snprintf(line, sizeof line, "%6ld ms ", millisecondsSinceStart());
    if (used < 0) return;
    va_list arguments;
    va_start(arguments, format);
    const int written =
        std::vsnprintf(line + used, sizeof line - static_cast<size_t>(used), format, arguments);
    va_end(arguments);
    if (written < 0) return;
    used += written;
    const size_t formatted = static_cast<size_t>(used) < sizeof line - 1 ? static_cast<size_t>(used)
                                                                         : sizeof line - 1;
    // A line that grew by its escapes ends where a line may, still with its line break.
    char escaped[MAX_LINE_BYTES];
    size_t length = escapeControls(line, formatted, escaped, sizeof escaped - 1);
    escaped[length++] = '\n';
    writeBounded(s_outputFd, escaped, length, s_outputStalled);
}

void KTrace::request(const std::string& bytes) {
    if (s_mode != Mode::DryRun) return;
    const std::string shown = withoutProxyCredentials(bytes);
    writeBounded(s_requestFd, shown.data(), shown.size(), s_requestStalled);
}

std::string KTrace::printable(const std::string& bytes, size_t limit) {
    std::string out;
    const size_t shown = bytes.size() < limit ? bytes.size() : limit;
    for (size_t i = 0; i < shown; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte < 0x20 || byte >= 0x7F) {
            out += "\\x";
            out += HEX_DIGITS[byte >> 4];
            out += HEX_DIGITS[byte & 15];
        } else {
            out += static_cast<char>(byte);
        }
    }
    if (limit < bytes.size()) out += "...";
    return out;
}

std::string KTrace::redacted(const std::string& secret) {
    const size_t shown = std::min(SHOWN_SECRET_CHARACTERS, secret.size() / SECRET_SHARE_SHOWN);
    return std::to_string(secret.size()) + " characters, starting \"" +
           printable(secret.substr(0, shown), shown) + "\"";
}
