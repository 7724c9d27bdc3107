// SPDX-License-Identifier: Apache-2.0
#include "kserversettings.h"

#include "kconfig.h"

KServerSettings KServerSettings::read(const char* file, std::string url) {
    const KConfig config(file);
    return KServerSettings(std::move(url),
                           KConfig::besideExecutable(config.value("Server", "CAFile")),
                           config.value("Server", "PinnedPublicKey"));
}
