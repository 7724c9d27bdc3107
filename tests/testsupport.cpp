// SPDX-License-Identifier: Apache-2.0
#include "testsupport.h"

#include "ktrace.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "agentpaths.h"

// Passed to posix_spawnp so children inherit the current environment, including changes made by
// ScopedEnvironment.
extern char** environ;

TempDir::TempDir() {
    char pattern[] = "/tmp/usage-agent-test-XXXXXX";
    // mkdtemp rewrites the Xs in place, which is why the pattern is a writable array; on failure
    // the path stays empty and the destructor removes nothing.
    const char* made = mkdtemp(pattern);
    m_path = made != nullptr ? made : "";
}

namespace {

int removeEntry(const char* path, const struct stat*, int, FTW*) {
    // A leftover entry under /tmp harms no other test: go on with the rest.
    remove(path);
    // Returning 0 keeps nftw walking after a failed removal.
    return 0;
}

}  // namespace

// Removed in this process, children first, without following links. Spawning "rm" here would
// fork a test process whose server threads are still running and wait for the child without a
// bound; under qemu-user such a fork is the suspect of a test that once never ended.
TempDir::~TempDir() {
    if (m_path.empty()) return;
    // FTW_DEPTH visits contents before their directory so each directory is already empty when
    // removed; FTW_PHYS removes links without following them; FTW_MOUNT stays on this file system.
    nftw(m_path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

Argv::Argv(const std::vector<std::string>& args) : m_storage(args) {
    // The program name becomes argv[0], ahead of the given arguments.
    m_storage.insert(m_storage.begin(), "usage-agent");
    // The pointers point into m_storage's strings, so m_storage must not change after this; &s[0]
    // gives the writable char* that argv wants.
    for (std::string& s : m_storage) m_pointers.push_back(&s[0]);
    m_pointers.push_back(nullptr);
}

std::string readFile(const std::string& path) {
    // An unopened stream yields empty content, so a missing file reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool fileExists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

std::vector<std::string> agentEmulator() {
    std::vector<std::string> words;
    // AGENT_EMULATOR is a null-terminated list; when it is empty the agent runs directly.
    for (const char* const* e = AGENT_EMULATOR; *e != nullptr; ++e) words.emplace_back(*e);
    return words;
}

std::string copyAgentTo(const std::string& dir) {
    const std::string target = dir + "/usage-agent";
    // The agent's bytes are copied, then made executable so the copy runs from the new directory.
    writeFile(target, readFile(AGENT_PATH));
    chmod(target.c_str(), 0755);
    return target;
}

RunResult runProgram(std::vector<std::string> words, double timeoutSeconds,
                     const StandardStreams& streams) {
    RunResult result;
    if (words.empty()) return result;
    // stdout and stderr go to files in a private directory, removed on return after they have been
    // read.
    TempDir outputs;
    std::vector<char*> argv;
    // words is taken by value, so the char pointers are writable and outlive the child's spawn.
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);

    const std::string outPath = outputs.file("out"), errPath = outputs.file("err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null, so a child that reads input sees end of file instead of
    // waiting.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT, 0600);
    // File actions apply in order, so this dup2 replaces the stderr file opened just before.
    if (streams.errorTo != -1) posix_spawn_file_actions_adddup2(&actions, streams.errorTo, 2);
    for (const int fd : streams.closed) posix_spawn_file_actions_addclose(&actions, fd);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    // posix_spawnp searches PATH for the first word, so "sh" or an emulator name need no full
    // path.
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return result;

    int status = 0;
    for (;;) {
        // Polled every 5 ms with WNOHANG instead of a blocking wait so the timeout can be
        // enforced.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (done == pid) {
            result.seconds = elapsed;
            break;
        }
        if (elapsed > timeoutSeconds) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            // The blocking wait reaps the killed child, so status then reports SIGKILL.
            waitpid(pid, &status, 0);
            result.seconds = elapsed;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Only the field matching how the child ended is set; the other keeps RunResult's default.
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    return result;
}

RunResult runAgent(const std::vector<std::string>& args, const std::string& agentPath,
                   double timeoutSeconds) {
    std::vector<std::string> words = agentEmulator();
    words.push_back(agentPath.empty() ? AGENT_PATH : agentPath);
    words.insert(words.end(), args.begin(), args.end());
    return runProgram(std::move(words), timeoutSeconds);
}

std::string shellQuoted(const std::string& word) {
    std::string quoted = "'";
    // Each single quote closes the quoting, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
    for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

RunResult runAgentLimited(const std::string& limit, const std::vector<std::string>& args,
                          const std::string& agentPath) {
    // The limit text runs in the shell first; exec then replaces the shell with the agent, so the
    // limit applies to the agent and the exit status is the agent's own.
    std::string command = limit + "; exec";
    for (const std::string& word : agentEmulator()) command += " " + shellQuoted(word);
    command += " " + shellQuoted(agentPath.empty() ? AGENT_PATH : agentPath);
    for (const std::string& arg : args) command += " " + shellQuoted(arg);
    return runProgram({"sh", "-c", command});
}

std::string base64Decode(const std::string& text) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // A length that is not a multiple of 4 gives an empty result, which cannot be told apart from
    // decoding empty input.
    if (text.size() % 4 != 0) return std::string();
    std::string out;
    for (size_t i = 0; i < text.size(); i += 4) {
        unsigned int bits = 0;
        int padding = 0;
        for (size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            unsigned int value = 0;
            // Padding is accepted only in the last group and only in its third or fourth place.
            if (c == '=' && i + 4 == text.size() && j >= 2) {
                ++padding;
            } else {
                const size_t found = alphabet.find(c);
                // A letter after a padding sign, as in "TW=E", makes the whole result empty.
                if (found == std::string::npos || padding > 0) return std::string();
                value = static_cast<unsigned int>(found);
            }
            // Four 6-bit values make 24 bits; each padding sign adds zero bits and drops one byte
            // below: "TWE=" gives "Ma", "TWFu" gives "Man".
            bits = (bits << 6) | value;
        }
        out += static_cast<char>((bits >> 16) & 0xFF);
        if (padding < 2) out += static_cast<char>((bits >> 8) & 0xFF);
        if (padding < 1) out += static_cast<char>(bits & 0xFF);
    }
    return out;
}

::testing::AssertionResult containsInOrder(const std::string& text,
                                           const std::vector<std::string>& parts) {
    size_t from = 0;
    for (const std::string& part : parts) {
        const size_t found = text.find(part, from);
        if (found == std::string::npos) {
            return ::testing::AssertionFailure()
                   << "\"" << part << "\" missing after offset " << from << " in:\n" << text;
        }
        // The next part is searched only after the end of this one, so parts cannot overlap; an
        // empty part matches at the current offset.
        from = found + part.size();
    }
    return ::testing::AssertionSuccess();
}

TraceCapture::TraceCapture() {
    // Created empty first, because the open below has no O_CREAT.
    writeFile(m_dir.file("trace"), "");
    m_fd = ::open(m_dir.file("trace").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    KTrace::init("1", m_fd, m_fd);
}

TraceCapture::~TraceCapture() {
    // KTrace is reset before the descriptor it was given is closed.
    KTrace::init(nullptr);
    if (m_fd != -1) ::close(m_fd);
}

// Reads the file at each call, so it holds everything traced up to now.
std::string TraceCapture::text() const { return readFile(m_dir.file("trace")); }

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

size_t openDescriptors() {
    size_t count = 0;
    // The count includes "." and ".." and the descriptor opendir holds, so it is meaningful only
    // compared with another call; without /proc it is 0.
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return 0;
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
    return count;
}

ScopedEnvironment::ScopedEnvironment(const char* name, const char* value) : m_name(name) {
    const char* old = getenv(name);
    m_had = old != nullptr;
    // Copied at once, because the setenv or unsetenv below may invalidate getenv's pointer.
    if (m_had) m_old = old;
    if (value != nullptr) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
}

ScopedEnvironment::~ScopedEnvironment() {
    // Restores the old value, or unsets the variable when it had none before.
    if (m_had) {
        setenv(m_name.c_str(), m_old.c_str(), 1);
    } else {
        unsetenv(m_name.c_str());
    }
}

namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

}  // namespace

uint16_t freeLoopbackPort() {
    // Binds to port 0 so the kernel picks a free port, reads it, then closes the socket, leaving
    // nothing listening there.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

int listenOnLoopback(uint16_t& port, int backlog) {
    // Reset first so every failure leaves port at 0.
    port = 0;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        listen(fd, backlog) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
        return fd;
    }
    close(fd);
    return -1;
}

bool acceptsOnLoopback(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const sockaddr_in address = loopback(port);
    // A blocking connect: true only when something accepts the handshake, false on a refusal.
    const bool connected =
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

int protectedSymlinks() {
    const std::string value = readFile("/proc/sys/fs/protected_symlinks");
    // An unreadable or missing file gives -1; atoi stops at the trailing newline.
    return value.empty() ? -1 : std::atoi(value.c_str());
}

void noteKernelGuardsLinks() {
    // The note is printed for any value but 0, including -1 when the setting could not be read.
    if (protectedSymlinks() == 0) return;
    std::printf("note: fs.protected_symlinks is not 0 here; the kernel refuses these links by "
                "itself as well, so this test shows the agent's own rule but cannot show that it "
                "is needed\n");
}
