// SPDX-License-Identifier: Apache-2.0
#include "tlstestserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

// The process environment, handed unchanged to nginx by posix_spawnp in start().
extern char** environ;

namespace {

using std::chrono::milliseconds;

// The OpenSSL configuration the constructor writes to openssl.cnf, with every DIR replaced by the
// temporary directory; the bracketed names are the sections that sign() and the req calls choose
// with -extensions. The [testca] part is what "openssl ca" reads: its record of issued
// certificates, its serial counter and where to keep copies. The [anything] policy demands only a
// commonName, and unique_subject = no lets many certificates share the subject "localhost".
const char OPENSSL_CONFIG[] =
    "[req]\n"
    "distinguished_name = dn\n"
    "prompt = no\n"
    "[dn]\n"
    "CN = usage-agent test authority\n"
    "[authority]\n"
    "basicConstraints = critical,CA:TRUE\n"
    "keyUsage = critical,keyCertSign,cRLSign\n"
    "subjectKeyIdentifier = hash\n"
    "[localhost]\n"
    "basicConstraints = CA:FALSE\n"
    "keyUsage = critical,digitalSignature,keyEncipherment\n"
    "extendedKeyUsage = serverAuth\n"
    "subjectAltName = DNS:localhost, DNS:collector.test\n"
    "[address]\n"
    "basicConstraints = CA:FALSE\n"
    "extendedKeyUsage = serverAuth\n"
    "subjectAltName = IP:127.0.0.1, IP:::1\n"
    "[otheraddress]\n"
    "basicConstraints = CA:FALSE\n"
    "extendedKeyUsage = serverAuth\n"
    "subjectAltName = IP:127.0.0.2\n"
    "[nameofaddress]\n"
    "basicConstraints = CA:FALSE\n"
    "extendedKeyUsage = serverAuth\n"
    "subjectAltName = DNS:127.0.0.1\n"
    "[intermediate]\n"
    "basicConstraints = critical,CA:TRUE\n"
    "keyUsage = critical,keyCertSign,cRLSign\n"
    "[endentity_signer]\n"
    "basicConstraints = critical,CA:FALSE\n"
    "keyUsage = critical,digitalSignature,keyCertSign\n"
    "[malformed_signer]\n"
    "basicConstraints = critical,DER:30:03:02:01:01\n"
    "keyUsage = critical,digitalSignature,keyCertSign\n"
    "[othername]\n"
    "basicConstraints = CA:FALSE\n"
    "keyUsage = critical,digitalSignature,keyEncipherment\n"
    "extendedKeyUsage = serverAuth\n"
    "subjectAltName = DNS:other.invalid\n"
    "[ca]\n"
    "default_ca = testca\n"
    "[testca]\n"
    "database = DIR/index.txt\n"
    "new_certs_dir = DIR\n"
    "serial = DIR/serial\n"
    "default_md = sha256\n"
    "policy = anything\n"
    "unique_subject = no\n"
    "[anything]\n"
    "commonName = supplied\n";

// Each search resumes after the text just inserted, so a replacement that itself contains from is
// not replaced again; for example, after putting the directory path in for "DIR" at 0, the next
// search starts at the path's length.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Turns a key choice into openssl req arguments; Ec, like any value not listed, falls through to
// P-256.
std::vector<std::string> newKey(TestPki::Key key) {
    switch (key) {
        case TestPki::Key::Rsa: return {"-newkey", "rsa:2048"};
        case TestPki::Key::RsaLarge: return {"-newkey", "rsa:6144"};
        case TestPki::Key::Ec384: return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:secp384r1"};
        case TestPki::Key::Ec521: return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:secp521r1"};
        case TestPki::Key::Ec: break;
    }
    return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"};
}

bool onPath(const std::string& program) {
    // The name is pasted into the shell text unquoted; true only when "command -v" exits 0 within
    // 10 seconds.
    return runProgram({"sh", "-c", "command -v " + program}, 10).status == 0;
}

}  // namespace

// The files openssl ca needs must exist before the first signing: an empty index and a serial
// counter that starts at 1000.
TestPki::TestPki() {
    const std::string config = replaceAll(OPENSSL_CONFIG, "DIR", m_dir.path());
    writeFile(m_dir.file("openssl.cnf"), config);
    writeFile(m_dir.file("index.txt"), "");
    writeFile(m_dir.file("serial"), "1000\n");
    // The test authority is self-signed from the [authority] section; with prompt = no it takes
    // its subject from [dn]. Its files are named ca.key and ca.crt because sign() finds an issuer
    // as ISSUER.crt and ISSUER.key.
    std::vector<std::string> args = {"req", "-x509", "-extensions", "authority", "-nodes",
                                     "-days", "30", "-keyout", m_dir.file("ca.key"), "-out",
                                     caFile()};
    const std::vector<std::string> key = newKey(Key::Ec);
    args.insert(args.end(), key.begin(), key.end());
    // m_ok is true only when both authorities were made; the RSA one (rsa-ca.crt, rsa-ca.key) is
    // not tried once the first fails.
    m_ok = openssl(args) &&
           openssl({"req", "-x509", "-extensions", "authority", "-nodes", "-days", "30", "-subj",
                    "/CN=usage-agent test RSA authority", "-keyout", m_dir.file("rsa-ca.key"),
                    "-out", rsaCaFile(), "-newkey", "rsa:2048"});
}

bool TestPki::available() { return onPath("openssl"); }

// args must not be empty, because args[0] is the subcommand; only exit status 0 counts as success,
// and openssl's output is not kept.
bool TestPki::openssl(const std::vector<std::string>& args) const {
    std::vector<std::string> words = {"openssl"};
    words.insert(words.end(), args.begin(), args.end());
    // "req" and "ca" read their settings from the test's own file, never the system's.
    if (args[0] == "req" || args[0] == "ca") {
        // Index 2 puts -config right after "openssl" and its subcommand, for example "openssl req
        // -config DIR/openssl.cnf -x509 ...".
        words.insert(words.begin() + 2, {"-config", m_dir.file("openssl.cnf")});
    }
    const RunResult result = runProgram(words, 60);
    return result.status == 0;
}

bool TestPki::request(const std::string& name, const std::string& subject, Key key,
                      const std::vector<std::string>& extra) const {
    // -nodes leaves the key unencrypted, so nginx can load it without a passphrase; whether a
    // request or a self-signed certificate comes out depends on extra (-new -out or -x509).
    std::vector<std::string> words = {"req", "-nodes", "-keyout", m_dir.file(name + ".key"),
                                      "-subj", "/CN=" + subject};
    const std::vector<std::string> keyArgs = newKey(key);
    words.insert(words.end(), keyArgs.begin(), keyArgs.end());
    words.insert(words.end(), extra.begin(), extra.end());
    return openssl(words);
}

// Signs NAME.csr with the authority ISSUER (ISSUER.crt, ISSUER.key) into NAME.crt.
bool TestPki::sign(const std::string& name, const std::string& issuer,
                   const std::string& extensions, const std::vector<std::string>& extra) const {
    // -batch answers openssl ca's questions itself and -notext leaves only PEM in NAME.crt; the
    // validity (-days or fixed dates) and signature options come from extra.
    std::vector<std::string> words = {"ca", "-batch", "-notext", "-cert", m_dir.file(issuer + ".crt"),
                                      "-keyfile", m_dir.file(issuer + ".key"), "-in",
                                      m_dir.file(name + ".csr"), "-out", m_dir.file(name + ".crt"),
                                      "-extfile", m_dir.file("openssl.cnf"), "-extensions",
                                      extensions};
    words.insert(words.end(), extra.begin(), extra.end());
    return openssl(words);
}

// Signs NAME.csr with ISSUER, with the extension lines given (written to a file of NAME's own).
bool TestPki::signWith(const std::string& name, const std::string& issuer,
                       const std::string& extensions) const {
    // The section is always named [extensions], in a file of NAME's own, so making one certificate
    // does not overwrite another's lines; -preserveDN keeps the subject as it stands in the
    // request.
    writeFile(m_dir.file(name + ".ext"), "[extensions]\n" + extensions + "\n");
    return openssl({"ca", "-batch", "-notext", "-cert", m_dir.file(issuer + ".crt"), "-keyfile",
                    m_dir.file(issuer + ".key"), "-in", m_dir.file(name + ".csr"), "-out",
                    m_dir.file(name + ".crt"), "-extfile", m_dir.file(name + ".ext"),
                    "-extensions", "extensions", "-days", "30", "-preserveDN"});
}

bool TestPki::makeAuthority(const std::string& name, const std::string& issuer,
                            const std::string& extraExtensions) const {
    // The extra lines go before the sections they may bring along.
    const std::string lines = "basicConstraints = critical,CA:TRUE\n"
                              "keyUsage = critical,keyCertSign,cRLSign\n" + extraExtensions;
    // The authority's key is always P-256, whatever the leaves use; a failed request stops before
    // any signing.
    return request(name, "usage-agent test authority " + name, Key::Ec,
                   {"-new", "-out", m_dir.file(name + ".csr")}) &&
           signWith(name, issuer, lines);
}

bool TestPki::makeLeaf(const std::string& name, const std::string& issuer,
                       const std::string& subject, const std::string& extensions, Key key) const {
    // subject goes to openssl verbatim, so the caller writes the full "/CN=..." form.
    std::vector<std::string> words = {"req", "-nodes", "-new", "-keyout", m_dir.file(name + ".key"),
                                      "-out", m_dir.file(name + ".csr"), "-subj", subject};
    const std::vector<std::string> keyArgs = newKey(key);
    words.insert(words.end(), keyArgs.begin(), keyArgs.end());
    // The lines the caller gives come after CA:FALSE and serverAuth, within the same section.
    return openssl(words) &&
           signWith(name, issuer,
                    "basicConstraints = CA:FALSE\nextendedKeyUsage = serverAuth\n" + extensions);
}

std::string TestPki::pem(const std::string& name) const { return readFile(m_dir.file(name + ".crt")); }

// Every path but Expired makes certificates valid for 30 days from now.
bool TestPki::make(const std::string& name, Issue issue, Key key) const {
    const std::vector<std::string> newRequest = {"-new", "-out", m_dir.file(name + ".csr")};
    const std::vector<std::string> valid = {"-days", "30"};
    switch (issue) {
        case Issue::SelfSigned:
            // A single req -x509 call, so this certificate is not issued by the test authority and
            // never appears in its index.
            return request(name, "localhost", key,
                           {"-x509", "-extensions", "localhost", "-days", "30", "-out",
                            m_dir.file(name + ".crt")});
        case Issue::PssSigned: {
            std::vector<std::string> pss = valid;
            // A salt length of -1 tells openssl to make the PSS salt as long as the digest.
            pss.insert(pss.end(), {"-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:-1"});
            return request(name, "localhost", key, newRequest) && sign(name, "rsa-ca", "localhost", pss);
        }
        case Issue::ViaIntermediate:
        case Issue::ViaEndEntity:
        case Issue::ViaMalformedAuthority: {
            const std::string signer = name + "-signer";
            // Picks which configuration section the signer gets, and so what kind of authority the
            // leaf is issued by.
            const char* signerExtensions = issue == Issue::ViaIntermediate ? "intermediate"
                                           : issue == Issue::ViaEndEntity  ? "endentity_signer"
                                                                           : "malformed_signer";
            const std::vector<std::string> signerRequest = {"-new", "-out",
                                                            m_dir.file(signer + ".csr")};
            // Order matters: the signer must be signed by "ca" before it can sign the leaf. Any
            // failure returns at once and may leave partial files behind.
            if (!request(signer, "usage-agent test intermediate " + name, Key::Ec, signerRequest) ||
                !sign(signer, "ca", signerExtensions, valid) ||
                !request(name, "localhost", key, newRequest) ||
                !sign(name, signer, "localhost", valid)) {
                return false;
            }
            // The server sends its own certificate, then the one that issued it.
            writeFile(m_dir.file(name + ".crt"),
                      readFile(m_dir.file(name + ".crt")) + readFile(m_dir.file(signer + ".crt")));
            return true;
        }
        case Issue::ViaNineIntermediates: {
            std::string issuer = "ca", chain;
            // Level 1 is signed by "ca" and each later level by the one before it, so issuer ends
            // as level 9.
            for (int level = 1; level <= 9; ++level) {
                const std::string signer = name + "-level" + std::to_string(level);
                if (!request(signer, "usage-agent test level " + std::to_string(level) + " " + name,
                             Key::Ec, {"-new", "-out", m_dir.file(signer + ".csr")}) ||
                    !sign(signer, issuer, "intermediate", valid)) {
                    return false;
                }
                // Each new level goes in front, so after three levels chain reads level 3, level
                // 2, level 1: each certificate is followed by the one that issued it.
                chain = readFile(m_dir.file(signer + ".crt")) + chain;
                issuer = signer;
            }
            if (!request(name, "localhost", key, newRequest) || !sign(name, issuer, "localhost", valid)) {
                return false;
            }
            writeFile(m_dir.file(name + ".crt"), readFile(m_dir.file(name + ".crt")) + chain);
            return true;
        }
        default: break;
    }
    // Issues not handled above (Valid, Expired and those named here) are signed directly by the
    // test authority.
    const char* extensions = issue == Issue::OtherName       ? "othername"
                             : issue == Issue::Address       ? "address"
                             : issue == Issue::OtherAddress  ? "otheraddress"
                             : issue == Issue::NameOfAddress ? "nameofaddress"
                                                             : "localhost";
    if (!request(name, issue == Issue::OtherName ? "other.invalid" : "localhost", key, newRequest)) {
        return false;
    }
    // Expired uses fixed dates in the past instead of a validity length counted from today.
    return sign(name, "ca", extensions,
                issue == Issue::Expired
                    ? std::vector<std::string>{"-startdate", "20200101000000Z", "-enddate",
                                               "20200201000000Z"}
                    : valid);
}

NginxTlsServer::NginxTlsServer(const std::string& certFile, const std::string& keyFile,
                               const std::string& serverDirectives, const std::string& location) {
    const std::string dir = m_dir.path();
    // A port taken by someone else between choosing and binding gets another try.
    for (int attempt = 0; attempt < 3 && !running(); ++attempt) {
        m_port = freeLoopbackPort();
        // daemon off and master_process off keep nginx one foreground process, so m_pid is the
        // server itself and stop() signals the right process. Every log, pid and temporary path
        // lies in this object's directory. The handshake log format is what handshakes() reads.
        const std::string config =
            "daemon off;\nmaster_process off;\nworker_processes 1;\n"
            "pid " + dir + "/nginx.pid;\nerror_log " + dir + "/error.log warn;\n"
            "events { worker_connections 64; }\n"
            "http {\n"
            "  log_format handshake '$ssl_protocol $ssl_server_name';\n"
            "  access_log " + dir + "/access.log handshake;\n"
            "  client_body_temp_path " + dir + "/body;\n"
            "  proxy_temp_path " + dir + "/proxy;\n"
            "  fastcgi_temp_path " + dir + "/fastcgi;\n"
            "  uwsgi_temp_path " + dir + "/uwsgi;\n"
            "  scgi_temp_path " + dir + "/scgi;\n"
            "  server {\n"
            "    listen 127.0.0.1:" + std::to_string(m_port) + (certFile.empty() ? ";\n" : " ssl;\n") +
            (certFile.empty() ? std::string()
                              : "    ssl_certificate " + certFile + ";\n"
                                "    ssl_certificate_key " + keyFile + ";\n") +
            // Servers of today speak TLS 1.3; older nginx releases leave it out unless told.
            (serverDirectives.find("ssl_protocols") == std::string::npos
                 ? "    ssl_protocols TLSv1.2 TLSv1.3;\n"
                 : "") +
            "    " + serverDirectives + "\n"
            "    location / { " + location + " }\n"
            "  }\n"
            "}\n";
        writeFile(m_dir.file("nginx.conf"), config);
        // start() leaves m_pid at -1 on failure, which is what lets the loop try again.
        start(m_dir.file("nginx.conf"));
    }
}

NginxTlsServer::~NginxTlsServer() { stop(); }

std::string NginxTlsServer::url() const { return "https://localhost:" + std::to_string(m_port); }

bool NginxTlsServer::available() { return onPath("nginx"); }

std::vector<std::string> NginxTlsServer::handshakes() const {
    std::vector<std::string> lines;
    // nginx logs a request once it has answered it, which may be just after the client read
    // the answer.
    std::string log = readFile(m_dir.file("access.log"));
    // Waits only for the log to be non-empty, up to 200 × 25 ms = 5 seconds; later lines are not
    // waited for.
    for (int i = 0; i < 200 && log.empty(); ++i) {
        std::this_thread::sleep_for(milliseconds(25));
        log = readFile(m_dir.file("access.log"));
    }
    // A final line without a newline is still returned; a trailing newline adds no empty entry.
    for (size_t start = 0; start < log.size();) {
        const size_t end = log.find('\n', start);
        lines.push_back(log.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

std::string NginxTlsServer::answering(const std::string& text) {
    // The text goes between double quotes as it is, with nothing escaped.
    return "default_type text/plain; return 200 \"" + text + "\";";
}

std::string NginxTlsServer::proxyingTo(uint16_t port) {
    // Talks HTTP/1.1 to the backend, passes the client's Host header on, and with buffering off
    // hands the answer back as the backend writes it.
    return "proxy_pass http://127.0.0.1:" + std::to_string(port) +
           "; proxy_http_version 1.1; proxy_set_header Host $http_host; proxy_buffering off;";
}

bool NginxTlsServer::start(const std::string& config) {
    const std::string logPath = m_dir.file("nginx.out");
    std::vector<std::string> words = {"nginx", "-p", m_dir.path(), "-c", config, "-q"};
    std::vector<char*> argv;
    // The argv pointers point into words, so words must outlive the spawn call.
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // stdout and stderr both go to nginx.out, which is created with mode 0600 if missing.
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT, 0600);
    pid_t pid = -1;
    // posix_spawnp looks nginx up in PATH and returns an error number rather than setting errno;
    // the file actions are released whether or not it worked.
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    m_pid = pid;
    // Ready once it accepts; gone if it exited (a configuration error or a taken port).
    for (int i = 0; i < 200; ++i) {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return false;
        }
        if (acceptsOnLoopback(m_port)) return true;
        std::this_thread::sleep_for(milliseconds(25));
    }
    // A server that never accepted is killed, so no process outlives the failed start.
    stop();
    return false;
}

void NginxTlsServer::stop() {
    // Does nothing when no server runs, so the destructor may follow a failed start.
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    int status = 0;
    // Allows 200 × 10 ms = 2 seconds for a clean exit after SIGTERM.
    for (int i = 0; i < 200; ++i) {
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    kill(m_pid, SIGKILL);
    // The blocking wait after SIGKILL reaps the child, so no zombie is left and m_pid can be
    // cleared.
    waitpid(m_pid, &status, 0);
    m_pid = -1;
}
