// SPDX-License-Identifier: Apache-2.0
#ifndef KINI_H
#define KINI_H

#include <string>
#include <string_view>

// A configuration file of [sections] and key=value lines, read once when constructed. Only the
// file's text is kept, and each lookup goes through it: the agent asks for a few values, and a
// table of every key in a large file would cost many times the file's size.
class KIni {
public:
    // A file that cannot be read gives an empty reader.
    explicit KIni(const std::string& path);

    // The stored value, or empty when the section or the key is missing.
    std::string value(const std::string& section, const std::string& key) const;
    // True when the file was there as a regular file and could be read.
    bool found() const { return m_found; }

private:
    // Whether line holds the key in the section that is current, updating that section as
    // headers pass; value receives the key's value.
    static bool lineHolds(std::string_view line, std::string_view& currentSection,
                          std::string_view section, std::string_view key, std::string_view& value);

    std::string m_content;
    bool m_found = false;
};

#endif
