// SPDX-License-Identifier: Apache-2.0
#ifndef KCONFIG_H
#define KCONFIG_H

#include <string>

#include "kini.h"

// One configuration file beside the executable, read when constructed, whose lookups are traced
// so that a missing or misplaced file shows at once. Without the executable's directory there is
// no file: a bare name would read whatever the working directory holds.
class KConfig {
public:
    explicit KConfig(const char* file);

    // [section] key, or fallback when the file or the key is missing.
    std::string value(const std::string& section, const std::string& key,
                      const char* fallback = "") const;
    // A path named in a configuration file: an absolute one as it is, a relative one taken in the
    // executable's directory, like the files themselves; empty stays empty.
    static std::string besideExecutable(const std::string& path);

private:
    const char* m_file;
    std::string m_directory;
    KIni m_ini;
};

#endif
