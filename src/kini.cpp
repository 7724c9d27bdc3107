// SPDX-License-Identifier: Apache-2.0
#include "kini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "kfiledescriptor.h"

namespace {

// Configuration files are a few lines; a larger file is read only this far.
constexpr size_t MAX_FILE_BYTES = size_t{1} << 20;

// The first MAX_FILE_BYTES of a regular file; false for anything else (a FIFO, a device such as
// /dev/zero, a directory), which counts as no file. A line cut by the limit is left out whole.
bool readRegularFile(const std::string& path, std::string& content) {
    // Without O_NONBLOCK a FIFO would hold the open until a writer came.
    const KFileDescriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!file.isOpen() || fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    // Room for what the file holds now, up to the limit; the usual file of a few lines must not
    // cost the whole limit, and a large one must not cost twice the limit while growing.
    const auto size = static_cast<uint64_t>(info.st_size);
    content.reserve(static_cast<size_t>(std::min<uint64_t>(size, MAX_FILE_BYTES + 1)));
    char buffer[4096];
    while (content.size() <= MAX_FILE_BYTES) {
        const size_t wanted = std::min(sizeof buffer, MAX_FILE_BYTES + 1 - content.size());
        const ssize_t got = read(file.get(), buffer, wanted);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        content.append(buffer, static_cast<size_t>(got));
    }
    if (content.size() > MAX_FILE_BYTES) {
        const size_t lastLineEnd = content.rfind('\n', MAX_FILE_BYTES - 1);
        content.resize(lastLineEnd == std::string::npos ? 0 : lastLineEnd + 1);
    }
    return true;
}

const char UTF8_BOM[] = "\xEF\xBB\xBF";
// The section of keys before the first header.
const char DEFAULT_SECTION[] = "default";

// Without the spaces around it, as keys, values and headers are read.
std::string_view trimmed(std::string_view text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return std::string_view();
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace

KIni::KIni(const std::string& path) {
    m_found = readRegularFile(path, m_content);
    if (!m_found) m_content.clear();
}

std::string KIni::value(const std::string& section, const std::string& key) const {
    std::string_view currentSection = DEFAULT_SECTION;
    std::string_view text = m_content;
    // A file saved by an editor that marks UTF-8 must read the same.
    if (text.substr(0, sizeof UTF8_BOM - 1) == UTF8_BOM) text.remove_prefix(sizeof UTF8_BOM - 1);
    while (!text.empty()) {
        const size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        // Lines ended by CRLF read as those ended by LF.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string_view held;
        // The first value of a key wins, even over one in a later block of the same section.
        if (lineHolds(line, currentSection, section, key, held)) return std::string(held);
    }
    return std::string();
}

bool KIni::lineHolds(std::string_view line, std::string_view& currentSection,
                     std::string_view section, std::string_view key, std::string_view& value) {
    line = trimmed(line);
    if (line.size() >= 3 && line.front() == '[' && line.back() == ']') {
        currentSection = line.substr(1, line.size() - 2);
        return false;
    }
    if (currentSection != section) return false;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) return false;
    const std::string_view lineKey = trimmed(line.substr(0, equals));
    if (lineKey.empty() || lineKey != key) return false;
    value = trimmed(line.substr(equals + 1));
    return true;
}
