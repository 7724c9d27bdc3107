// SPDX-License-Identifier: Apache-2.0
// Any bytes as a PinnedPublicKey value: no crash, and a value that reads has one pin per entry,
// each the SHA-256 of a key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kpublickeypins.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string value(reinterpret_cast<const char*>(data), size);
    KPublicKeyPins pins;
    const bool read = pins.parse(value);
    size_t entries = 1;
    for (const char c : value) entries += c == ';';
    if (read != !pins.empty() || (read && pins.size() != entries)) std::abort();
    // A key's digest is looked for among the pins without harm, read or not.
    (void)pins.pins(data, size);
    return 0;
}
