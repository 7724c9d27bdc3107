// SPDX-License-Identifier: Apache-2.0
// The virtual machine test's own look at what the agent relies on, built with the same compiler
// and run on the same MIPS kernel. When an agent case fails and this probe fails too, the machine
// or the test is at fault, not the agent.
//
//   probe adapters        one line per adapter of /proc/net/dev: "NAME XX:XX:XX:XX:XX:XX",
//                         the address read with the SIOCGIFHWADDR ioctl
//   probe library PATH    loads PATH and calls its mList: "code TEXT", or "threw WHAT"
//
// Exit status 0 when it could look, 1 when it could not (the reason on stdout).
#include <dlfcn.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>

namespace {

std::string hardwareAddress(int fd, const std::string& name) {
    ifreq request{};
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFHWADDR, &request) != 0) return std::string("ioctl failed: ") + std::strerror(errno);
    const auto* bytes = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2],
                  bytes[3], bytes[4], bytes[5]);
    return text;
}

int listAdapters() {
    std::ifstream table("/proc/net/dev");
    if (!table) {
        std::puts("cannot read /proc/net/dev");
        return 1;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        std::printf("no socket: %s\n", std::strerror(errno));
        return 1;
    }
    std::string line;
    int row = 0;
    while (std::getline(table, line)) {
        // Two header lines, then "  NAME: counters...".
        if (++row <= 2) continue;
        const std::string::size_type colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string::size_type start = line.find_first_not_of(' ');
        const std::string name = line.substr(start, colon - start);
        std::printf("%s %s\n", name.c_str(), hardwareAddress(fd, name).c_str());
    }
    close(fd);
    return 0;
}

int askLibrary(const char* path) {
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::printf("cannot load: %s\n", dlerror());
        return 1;
    }
    using Entry = std::string (*)();
    const auto entry = reinterpret_cast<Entry>(dlsym(library, "mList"));
    if (entry == nullptr) {
        std::puts("no mList");
        return 1;
    }
    try {
        std::printf("code %s\n", entry().c_str());
    } catch (const std::exception& error) {
        std::printf("threw %s\n", error.what());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "adapters" && argc == 2) return listAdapters();
    if (what == "library" && argc == 3) return askLibrary(argv[2]);
    std::puts("usage: probe adapters | probe library PATH");
    return 1;
}
