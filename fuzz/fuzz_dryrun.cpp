// SPDX-License-Identifier: Apache-2.0
// Any bytes as a dry run's request: each Proxy-Authorization field of the header block comes out
// as its scheme and "(N characters not shown)", and every byte from the end of the header block
// on comes out as it went in. A request without such a field comes out unchanged.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ktrace.h"

namespace {

bool isProxyAuthorization(const std::string& line) {
    static const std::string FIELD = "proxy-authorization:";
    if (line.size() < FIELD.size()) return false;
    for (size_t i = 0; i < FIELD.size(); ++i) {
        const char c = line[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != FIELD[i]) return false;
    }
    return true;
}

// The lines of the header block after the first, and where the block ends.
size_t headerEnd(const std::string& text) {
    const size_t end = text.find("\r\n\r\n");
    return end == std::string::npos ? text.size() : end;
}

bool hidesEveryValue(const std::string& text, bool& found) {
    const size_t end = headerEnd(text);
    for (size_t line = text.find("\r\n"); line != std::string::npos && line < end;
         line = text.find("\r\n", line + 2)) {
        size_t next = text.find("\r\n", line + 2);
        if (next == std::string::npos) next = text.size();
        const std::string field = text.substr(line + 2, next - line - 2);
        if (!isProxyAuthorization(field)) continue;
        found = true;
        static const std::string TAIL = " characters not shown)";
        const size_t open = field.rfind('(');
        if (field.size() < TAIL.size() || field.compare(field.size() - TAIL.size(), TAIL.size(), TAIL) != 0 ||
            open == std::string::npos || open + 1 >= field.size() - TAIL.size()) {
            return false;
        }
        for (size_t i = open + 1; i < field.size() - TAIL.size(); ++i) {
            if (field[i] < '0' || field[i] > '9') return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = memfd_create("requests", 0);
    if (fd < 0) return 0;
    KTrace::init("dry-run", fd, fd);
    const std::string sent(reinterpret_cast<const char*>(data), size);
    KTrace::request(sent);
    KTrace::init(nullptr);
    std::string shown(size + 4096, '\0');
    const ssize_t got = pread(fd, &shown[0], shown.size(), 0);
    close(fd);
    shown.resize(got > 0 ? static_cast<size_t>(got) : 0);
    bool inInput = false, inOutput = false;
    (void)hidesEveryValue(sent, inInput);
    if (!hidesEveryValue(shown, inOutput)) std::abort();
    if (!inInput && shown != sent) std::abort();
    if (sent.substr(headerEnd(sent)) != shown.substr(headerEnd(shown))) std::abort();
    return 0;
}
