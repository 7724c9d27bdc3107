// SPDX-License-Identifier: Apache-2.0
#ifndef KSERVERSETTINGS_H
#define KSERVERSETTINGS_H

#include <string>
#include <utility>

// What one collection server is reached with: its URL, and for HTTPS the trust file and the
// public-key pins of the same [Server] section, so that each configuration file governs only its
// own server.
class KServerSettings {
public:
    KServerSettings() = default;
    explicit KServerSettings(std::string url, std::string caFile = std::string(),
                             std::string pinnedPublicKey = std::string())
        : m_url(std::move(url)),
          m_caFile(std::move(caFile)),
          m_pinnedPublicKey(std::move(pinnedPublicKey)) {}

    // url with the CAFile and PinnedPublicKey of file's [Server] section beside the executable.
    static KServerSettings read(const char* file, std::string url);

    const std::string& url() const { return m_url; }
    // The trust file that alone is trusted for this server, as a path to open (a relative value
    // is made absolute in the executable's directory); empty when unset.
    const std::string& caFile() const { return m_caFile; }
    // The pins as written, "sha256//BASE64[;sha256//BASE64...]"; empty when unset.
    const std::string& pinnedPublicKey() const { return m_pinnedPublicKey; }

private:
    std::string m_url;
    std::string m_caFile;
    std::string m_pinnedPublicKey;
};

#endif
