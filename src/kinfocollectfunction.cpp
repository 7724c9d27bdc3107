// SPDX-License-Identifier: Apache-2.0
#include "kinfocollectfunction.h"

#include <chrono>
#include <map>
#include <vector>

#include "kauth.h"
#include "kcommandline.h"
#include "kconfig.h"
#include "khardwareinfo.h"
#include "khttpclient.h"
#include "kserversettings.h"
#include "ktrace.h"
#include "kutil.h"
#include "md5.h"

namespace {

// True when the option is present with exactly one value, which is stored in value.
bool singleValue(const KCommandLine& commandLine, const std::string& name, std::string& value) {
    // An option given more than once, or given with no value, is rejected just like a missing one.
    if (!commandLine.hasOption(name)) return false;
    const std::vector<std::string> values = commandLine.getOptionValues(name);
    if (values.size() != 1) return false;
    value = values.front();
    return true;
}

std::string firstValue(const KCommandLine& commandLine, const std::string& name) {
    // Unlike singleValue, extra values are ignored, and a missing option gives an empty string.
    const std::vector<std::string> values = commandLine.getOptionValues(name);
    return values.empty() ? std::string() : values.front();
}

// Posts the record to one server and tells whether its reply says "success".
bool postTo(const char* which, const char* file, const std::string& server,
            const KHTTPClient::Params& params, const KHTTPClient::Params& headers) {
    using Clock = std::chrono::steady_clock;
    // The clock is read only when tracing, because the start time serves only the traced duration.
    const Clock::time_point start = KTrace::enabled() ? Clock::now() : Clock::time_point();
    if (KTrace::enabled()) {
        KTrace::event("attempt: the %s server, %s%s", which, server.empty() ? "unset, " : "",
                      KTrace::printable(server, server.size()).c_str());
    }
    // The URL is the server base with API_USAGE_COLLECT appended, so an unset server yields just
    // that path. The URL is read together with the given file.
    const KServerSettings settings = KServerSettings::read(file, server + API_USAGE_COLLECT);
    const std::string reply = KHTTPClient::post(settings, params, std::string(), headers);
    // Success is a substring test: any reply body containing "success" anywhere counts, and an
    // empty reply counts as failure.
    const bool success = reply.find("success") != std::string::npos;
    if (KTrace::enabled()) {
        const long long took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        KTrace::event("verdict after %lld ms: %s", took,
                      KTrace::dryRun() ? "dry run, nothing sent"
                      : success        ? "\"success\" found in the reply"
                      : reply.empty()  ? "no reply body (failed attempt or empty reply)"
                                       : "no \"success\" in the reply");
    }
    return success;
}

}  // namespace

std::string KInfoCollectFunction::function() { return "ic"; }

// Only quote, backslash and bytes below 0x20 change. For example, a tab becomes \t and "a\"b"
// keeps its quote as an escaped quote.
std::string KInfoCollectFunction::jsonEscape(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20) {
                    static const char HEX_DIGITS[] = "0123456789abcdef";
                    out += "\\u00";
                    out += HEX_DIGITS[byte >> 4];
                    out += HEX_DIGITS[byte & 15];
                } else {
                    out += c;  // bytes from 0x80 up pass unchanged: no charset conversion
                }
        }
    }
    return out;
}

// Every value goes through jsonEscape, so a quote inside a value cannot end its string early.
std::string KInfoCollectFunction::record(const std::string& vertype, const std::string& username) {
    // Fields are computed in record order, once each.
    std::string json = "{\"version\":\"" + jsonEscape(version());
    json += "\",\"hid\":\"" + jsonEscape(hid());
    const std::string code = sn();
    json += "\",\"sn\":\"";
    // The code is a licence secret: the trace shows the record with the code's description.
    const size_t codeAt = json.size();
    json += jsonEscape(code);
    const size_t codeEnd = json.size();
    json += "\",\"distnum\":\"" + jsonEscape(distnum());
    json += "\",\"vertype\":\"" + jsonEscape(vertype);
    json += "\",\"mac\":\"" + jsonEscape(mac());
    json += "\",\"platform\":\"" + jsonEscape(platform());
    json += "\",\"username\":\"" + jsonEscape(username);
    json += "\"}";
    if (KTrace::enabled()) {
        // The returned record keeps the real code; only the traced copy carries
        // KTrace::redacted(code).
        const std::string shown = json.substr(0, codeAt) + jsonEscape(KTrace::redacted(code)) +
                                  json.substr(codeEnd);
        KTrace::event("record %s", shown.c_str());
    }
    return json;
}

int KInfoCollectFunction::run(const KCommandLine& commandLine) {
    std::string name;
    std::string vertype;
    // Both -f and -v must appear exactly once, and -f must name this function. Any other shape
    // returns -1 before any value is read or anything is posted.
    if (!singleValue(commandLine, "f", name) || name != function() ||
        !singleValue(commandLine, VERTYPE_OPTION, vertype)) {
        KTrace::event("ic: the command line needs -f ic and one -v TYPE");
        return -1;
    }
    // The username is optional; without it, the record's username field is empty.
    const std::string username = firstValue(commandLine, USERNAME_OPTION);
    if (KTrace::enabled()) {
        const std::string directory = KUtil::getAppDir();
        KTrace::event("executable's directory: %s", directory.empty()
                                                        ? "unknown, so no files and no library"
                                                        : directory.c_str());
    }

    // The record is Base64-encoded before it becomes the "info" parameter.
    const KHTTPClient::Params params = {
        {"info", KUtil::base64Encode(record(vertype, username))},
        {"encode", "E1"},
    };
    const KHTTPClient::Params headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    // The custom server from OEM_FILE is tried first, even when unset. Only when its reply lacks
    // "success" is the standard server from COMMON_CONFIG_FILE tried, with the same parameters and
    // headers.
    if (postTo("custom", OEM_FILE, customICServer(), params, headers)) return 0;
    KTrace::event("falling back to the standard server");
    // The standard server's verdict is ignored; run returns 0 either way.
    postTo("standard", COMMON_CONFIG_FILE, icServer(), params, headers);
    // The upload was attempted; what the servers made of it is not the caller's concern.
    return 0;
}

std::string KInfoCollectFunction::version() {
    return KConfig(COMMON_CONFIG_FILE).value("Product", "Version", "0.0.0.0");
}

// Derived from the same KHardwareInfo::mac() call whose result mac() returns directly.
std::string KInfoCollectFunction::hid() { return md5(KHardwareInfo::mac()); }

std::string KInfoCollectFunction::sn() { return KAuth::instance().codes(); }

std::string KInfoCollectFunction::distnum() {
    return KConfig(OEM_FILE).value("Product", "DistNumber", "1.1");
}

std::string KInfoCollectFunction::mac() { return KHardwareInfo::mac(); }

std::string KInfoCollectFunction::platform() { return "linux"; }

std::string KInfoCollectFunction::icServer() {
    return KConfig(COMMON_CONFIG_FILE).value("Server", "ICServer");
}

std::string KInfoCollectFunction::customICServer() {
    return KConfig(OEM_FILE).value("Server", "CustomICServer");
}
