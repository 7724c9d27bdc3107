// SPDX-License-Identifier: Apache-2.0
// A stand-in for the product's authorization library, built in variants by the tests. It is
// built against the shared C++ runtime, as the product's own library is.
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#if defined(__clang__)
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif

#if defined(STANDIN_PRINTS)
namespace {
// Some libraries greet whoever loads them; none of it may reach the agent's output.
struct Greeter {
    Greeter() {
        std::printf("library loaded\n");
        std::fflush(stdout);
        std::fprintf(stderr, "library warning\n");
    }
};
const Greeter GREETER;
}  // namespace
#endif

extern "C" {

#if defined(STANDIN_BOTH)
std::string mList() { return "M-CODE-1234"; }
// The agent must not ask sList when mList gave a text: dying makes that visible.
std::string sList() { std::abort(); }
#elif defined(STANDIN_SLIST_TEXT)
std::string mList() { return std::string(); }
std::string sList() { return "S-CODE-5678 \"quoted\""; }
#elif defined(STANDIN_MLIST_ONLY)
std::string mList() { return "M-ONLY"; }
#elif defined(STANDIN_NONE)
int unrelatedEntryPoint() { return 0; }
#elif defined(STANDIN_THROWS)
std::string mList() { throw std::runtime_error("licence service unavailable"); }
std::string sList() { return "S-NEVER"; }
#elif defined(STANDIN_CRASHES)
std::string mList() {
    volatile int* nowhere = nullptr;
    return std::to_string(*nowhere);
}
std::string sList() { return "S-NEVER"; }
#elif defined(STANDIN_EXITS)
std::string mList() { std::exit(3); }
std::string sList() { return "S-NEVER"; }
#elif defined(STANDIN_SLEEPS)
std::string mList() {
    sleep(30);
    return "M-LATE";
}
std::string sList() { return "S-LATE"; }
#elif defined(STANDIN_FORKS_HELPER)
// A helper process that outlives the call, holding every descriptor of the caller.
std::string mList() {
    if (fork() == 0) {
        sleep(2);
        _exit(0);
    }
    return "M-HELPER";
}
std::string sList() { return std::string(); }
#elif defined(STANDIN_STARTS_DAEMON)
// A daemon in a session of its own, detached from the caller, which goes on at once.
std::string mList() {
    const pid_t first = fork();
    if (first == 0) {
        setsid();
        if (fork() == 0) sleep(2);
        _exit(0);
    }
    int status = 0;
    waitpid(first, &status, 0);
    return "M-DAEMON";
}
std::string sList() { return std::string(); }
#elif defined(STANDIN_SLEEPS_UNGUARDED)
// Hangs after dropping the death signal its caller may have asked for.
std::string mList() {
    prctl(PR_SET_PDEATHSIG, 0);
    sleep(30);
    return "M-LATE";
}
std::string sList() { return "S-LATE"; }
#elif defined(STANDIN_OLD_ABI)
std::string mList() { return "M-CODE-OLD-LAYOUT-WITH-A-LONGER-TEXT"; }
std::string sList() { return "S-CODE-OLD-LAYOUT-WITH-A-LONGER-TEXT"; }
#elif defined(STANDIN_PRINTS)
std::string mList() { return "M-PRINTED"; }
std::string sList() { return std::string(); }
#endif
}
