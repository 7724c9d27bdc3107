/*
 * Builds a server's settings from the given URL and file's [Server] section, keeping CAFile as
 * besideExecutable returns it and PinnedPublicKey as written.
 */
#include "kserversettings.h"

#include "kconfig.h"

KServerSettings KServerSettings::read(const char* file, std::string url) {
    const KConfig config(file);
    std::string trustFile = KConfig::besideExecutable(config.value("Server", "CAFile"));
    std::string pins = config.value("Server", "PinnedPublicKey");
    return KServerSettings(std::move(url), std::move(trustFile), std::move(pins));
}
