// SPDX-License-Identifier: Apache-2.0
// Arbitrary argv bytes through the command-line parser: NUL bytes separate the arguments, so
// both the several-argument walk and the single-argument split are reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kcommandline.h"

namespace {

// Aborts on any value that begins with a dash, so no argument that looks like an option may come
// back as a value.
void checkNoValueStartsWithDash(const std::vector<std::string>& values) {
    for (const std::string& value : values) {
        if (!value.empty() && value[0] == '-') std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The empty second string takes the bytes before the first NUL, so even an empty input gives
    // one empty argument after the program name.
    std::vector<std::string> storage(1, "usage-agent");
    storage.emplace_back();
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            storage.emplace_back();
        } else {
            storage.back() += static_cast<char>(data[i]);
        }
    }
    std::vector<char*> argv;
    // These pointers point into storage, which must not grow after this loop.
    for (std::string& s : storage) argv.push_back(&s[0]);
    argv.push_back(nullptr);

    // The count leaves out the closing null pointer, as a real argc does.
    const KCommandLine commandLine(static_cast<int>(storage.size()), argv.data());
    checkNoValueStartsWithDash(commandLine.getDefaultValues());
    // The empty name and "-" test names that cannot be declared: values without hasOption abort
    // the run.
    for (const char* name : {"f", "o", "v", "u", "", "-"}) {
        const std::vector<std::string> values = commandLine.getOptionValues(name);
        if (!commandLine.hasOption(name) && !values.empty()) std::abort();
        checkNoValueStartsWithDash(values);
    }
    if (commandLine.hasOption("")) std::abort();
    return 0;
}
