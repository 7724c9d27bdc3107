#include "kserversettings.h"

#include "kconfig.h"

KServerSettings KServerSettings::read(const char* file, std::string url) {
    const KConfig config(file);
    std::string caFile = KConfig::besideExecutable(config.value("Server", "CAFile"));
    std::string pins = config.value("Server", "PinnedPublicKey");
    return KServerSettings(std::move(url), std::move(caFile), std::move(pins));
}
