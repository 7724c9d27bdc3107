// SPDX-License-Identifier: Apache-2.0
// Any bytes as a value in a trace line: the line that comes out ends with its one line break,
// fits the line bound, and holds no byte a terminal would act on (C0 controls, DEL, C1
// controls in UTF-8, bytes that are not UTF-8).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ktrace.h"

namespace {

// The length of the well-formed UTF-8 character at text, or 0; written apart from the agent's
// own, so that the two check each other.
size_t characterLength(const unsigned char* text, size_t available) {
    const unsigned char lead = text[0];
    const size_t length = lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
    if (length == 0 || available < length) return 0;
    unsigned long code = lead & (0xFF >> (length + 1));
    for (size_t i = 1; i < length; ++i) {
        if ((text[i] & 0xC0) != 0x80) return 0;
        code = (code << 6) | (text[i] & 0x3F);
    }
    static const unsigned long SMALLEST[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < SMALLEST[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = memfd_create("trace", 0);
    if (fd < 0) return 0;
    KTrace::init("1", fd, fd);
    const std::string value(reinterpret_cast<const char*>(data), size);
    KTrace::event("value %s", value.c_str());
    KTrace::init(nullptr);
    std::string line(8192, '\0');
    const ssize_t got = pread(fd, &line[0], line.size(), 0);
    close(fd);
    if (got <= 0 || got > 4096) std::abort();
    line.resize(static_cast<size_t>(got));
    if (line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
    const auto* bytes = reinterpret_cast<const unsigned char*>(line.data());
    for (size_t i = 0; i + 1 < line.size();) {
        if (bytes[i] >= 0x20 && bytes[i] < 0x7F) {
            ++i;
            continue;
        }
        const size_t length = characterLength(bytes + i, line.size() - 1 - i);
        if (length == 0 || (length == 2 && bytes[i] == 0xC2 && bytes[i + 1] < 0xA0)) std::abort();
        i += length;
    }
    return 0;
}
