// SPDX-License-Identifier: Apache-2.0
#include "kconfig.h"

#include "ktrace.h"
#include "kutil.h"

// m_directory is declared before m_ini, so it is already set when it is used here; without the
// executable's directory m_ini gets an empty path instead of the bare name.
KConfig::KConfig(const char* file)
    : m_file(file),
      m_directory(KUtil::getAppDir()),
      m_ini(m_directory.empty() ? std::string() : m_directory + file) {}

std::string KConfig::value(const std::string& section, const std::string& key,
                           const char* fallback) const {
    // Returns before any lookup or trace; fallback must not be null, since it becomes a
    // std::string.
    if (m_directory.empty()) return fallback;
    const std::string value = m_ini.value(section, key);
    // An empty value counts as missing, so the trace shows fallback, marked " (default)" or, when
    // fallback is empty too, " (unset)".
    if (KTrace::enabled()) {
        KTrace::event("%s%s: %s, [%s] %s = \"%s\"%s", m_directory.c_str(), m_file,
                      m_ini.found() ? "found" : "absent or not a regular file", section.c_str(),
                      key.c_str(),
                      KTrace::printable(value.empty() ? fallback : value, 4096).c_str(),
                      value.empty() ? (*fallback != '\0' ? " (default)" : " (unset)") : "");
    }
    return value.empty() ? std::string(fallback) : value;
}

std::string KConfig::besideExecutable(const std::string& path) {
    // Only a leading '/' makes a path absolute: "/etc/ca.pem" stays, "certs/ca.pem" becomes the
    // directory followed by "certs/ca.pem".
    if (path.empty() || path.front() == '/') return path;
    const std::string directory = KUtil::getAppDir();
    return directory.empty() ? std::string() : directory + path;
}
