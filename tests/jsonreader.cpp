// SPDX-License-Identifier: Apache-2.0
#include "jsonreader.h"

#include <cstdlib>

namespace {

// Reads one JSON string whose opening quote must sit at at, leaving at just past the closing quote
// and out holding the unescaped text; a raw control byte, an unknown escape or text that ends
// before the closing quote gives false.
bool readString(const std::string& text, size_t& at, std::string& out) {
    if (at >= text.size() || text[at] != '"') return false;
    ++at;
    out.clear();
    while (at < text.size()) {
        const char c = text[at++];
        if (c == '"') return true;
        // JSON requires bytes below 0x20 to be escaped, so a bare one fails the read.
        if (static_cast<unsigned char>(c) < 0x20) return false;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (at >= text.size()) return false;
        const char e = text[at++];
        switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                if (at + 4 > text.size()) return false;
                const std::string hex = text.substr(at, 4);
                char* end = nullptr;
                const long code = std::strtol(hex.c_str(), &end, 16);
                if (end != hex.c_str() + 4 || code >= 0x100) return false;
                out += static_cast<char>(code);
                at += 4;
                break;
            }
            default: return false;
        }
    }
    // The text ended inside the string.
    return false;
}

}  // namespace

// No whitespace is allowed anywhere, so {"a":"b"} reads but {"a": "b"} does not; on failure,
// members may still hold the pairs read so far.
bool readFlatJsonObject(const std::string& text,
                        std::vector<std::pair<std::string, std::string>>& members) {
    members.clear();
    size_t at = 0;
    if (text.empty() || text[at++] != '{') return false;
    // "{}" is an empty object only when nothing follows it.
    if (at < text.size() && text[at] == '}') return at + 1 == text.size();
    for (;;) {
        std::string key, value;
        if (!readString(text, at, key)) return false;
        if (at >= text.size() || text[at++] != ':') return false;
        if (!readString(text, at, value)) return false;
        members.emplace_back(std::move(key), std::move(value));
        if (at >= text.size()) return false;
        const char c = text[at++];
        // The closing brace must be the last byte of the text.
        if (c == '}') return at == text.size();
        if (c != ',') return false;
    }
}
