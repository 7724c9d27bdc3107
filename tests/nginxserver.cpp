// SPDX-License-Identifier: Apache-2.0
#include "nginxserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

// The environment of this process is passed unchanged to nginx.
extern char** environ;

namespace {

// Checked in order; the first executable path wins.
constexpr const char* NGINX_CANDIDATES[] = {"/usr/sbin/nginx", "/usr/bin/nginx"};
constexpr double START_SECONDS = 10;
constexpr double STOP_SECONDS = 10;

// Returns an empty string when no candidate is executable.
std::string nginxPath() {
    for (const char* path : NGINX_CANDIDATES) {
        if (access(path, X_OK) == 0) return path;
    }
    return std::string();
}

}  // namespace

// On every failure path m_why is set and m_port stays 0, so running() reports false.
NginxServer::NginxServer(const std::string& returnDirective) {
    const std::string nginx = nginxPath();
    if (nginx.empty()) {
        m_why = "nginx is not installed (scripts/install-deps.sh installs nginx-light)";
        return;
    }
    const uint16_t port = freeLoopbackPort();
    mkdir(m_dir.file("logs").c_str(), 0755);
    mkdir(m_dir.file("temp").c_str(), 0755);
    const std::string temp = m_dir.file("temp");
    // With daemon off, the spawned process stays the master, so m_pid can be waited on and
    // signalled. Every path lies in the temporary directory. The '$request' format logs only the
    // request line that requestLines reads, and returnDirective is inserted verbatim.
    writeFile(m_dir.file("nginx.conf"),
              "daemon off;\nmaster_process on;\nworker_processes 1;\nuser root;\n"
              "pid " + m_dir.file("nginx.pid") + ";\nerror_log " + m_dir.file("logs/error.log") +
                  ";\nevents { worker_connections 16; }\nhttp {\n"
                  "  log_format line '$request';\n"
                  "  access_log " + m_dir.file("logs/access.log") + " line;\n"
                  "  client_body_temp_path " + temp + "; proxy_temp_path " + temp +
                  "; fastcgi_temp_path " + temp + "; uwsgi_temp_path " + temp +
                  "; scgi_temp_path " + temp + ";\n"
                  "  server { listen 127.0.0.1:" + std::to_string(port) +
                  "; location / { return " + returnDirective + "; } }\n}\n");
    // -p sets the prefix directory (with its trailing slash), and -c names the generated
    // configuration.
    std::vector<std::string> words = {nginx, "-q", "-p", m_dir.path() + "/", "-c",
                                      m_dir.file("nginx.conf")};
    std::vector<char*> argv;
    // argv points into words, which must stay alive until posix_spawn returns.
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin and stdout go to /dev/null; stderr goes to logs/stderr so that it can be read back if
    // nginx exits during start.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, m_dir.file("logs/stderr").c_str(),
                                     O_WRONLY | O_CREAT, 0600);
    const int spawned = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        m_pid = -1;
        m_why = "cannot start " + nginx;
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    // Polls every 20 ms. An early exit is reaped and explained from both logs; accepting a
    // connection records the port. A timeout leaves m_pid set, so the destructor still stops the
    // process, but running() stays false.
    while (secondsSince(start) < START_SECONDS) {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            m_why = "nginx ended at start: " + readFile(m_dir.file("logs/stderr")) +
                    readFile(m_dir.file("logs/error.log"));
            return;
        }
        if (acceptsOnLoopback(port)) {
            m_port = port;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_why = "nginx did not listen within " + std::to_string(START_SECONDS) + " s";
}

NginxServer::~NginxServer() {
    // There is nothing to stop when the spawn failed or the process was already reaped at start.
    if (m_pid <= 0) return;
    // SIGTERM is nginx's fast shutdown; the master stops its worker before it exits.
    kill(m_pid, SIGTERM);
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    // Polls every 10 ms; after STOP_SECONDS, SIGKILL and a blocking wait ensure the process is
    // reaped.
    while (waitpid(m_pid, &status, WNOHANG) != m_pid) {
        if (secondsSince(start) > STOP_SECONDS) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The port is 0 unless the server started.
std::string NginxServer::url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

// Each call rereads the whole access log, skipping blank lines.
std::vector<std::string> NginxServer::requestLines() const {
    std::vector<std::string> lines;
    std::istringstream log(readFile(m_dir.file("logs/access.log")));
    for (std::string line; std::getline(log, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

bool NginxServer::waitForRequests(size_t count, double timeoutSeconds) const {
    const auto start = std::chrono::steady_clock::now();
    // Returns at once when count lines are already logged, which includes a count of 0.
    while (requestLines().size() < count) {
        if (secondsSince(start) > timeoutSeconds) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
