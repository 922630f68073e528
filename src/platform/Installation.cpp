#include "Installation.h"

#include <InstallationConstants.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

namespace tallyra {

InstallationPaths InstallationPaths::installed() {
    return InstallationPaths{
        constants::kAccountFile,     constants::kHelperSocket, constants::kSpoolDirectory,
        constants::kNotifyDirectory, constants::kConfigFile,   constants::kNotificationName,
    };
}

namespace {

std::string trim(const std::string& s) {
    const auto begin = s.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return {};
    const auto end = s.find_last_not_of(" \t\r");
    return s.substr(begin, end - begin + 1);
}

bool isAscii16(const std::string& v) {
    if (v.size() != 16) return false;
    for (unsigned char c : v) {
        if (c < 0x21 || c > 0x7E) return false;
    }
    return true;
}

bool isHttpUrl(const std::string& v) {
    return (v.rfind("https://", 0) == 0 && v.size() > 8) ||
           (v.rfind("http://", 0) == 0 && v.size() > 7);
}

}  // namespace

std::optional<Configuration> parseConfiguration(const std::string& text, const std::string& path,
                                                std::string* error) {
    auto fail = [&](int line, const std::string& what) -> std::optional<Configuration> {
        if (error) {
            *error = line > 0 ? path + ":" + std::to_string(line) + ": " + what : path + ": " + what;
        }
        return std::nullopt;
    };
    static const std::set<std::string> kRequired = {"cipher_key",       "cipher_iv",
                                                    "cloud_api_origin", "device_api_origin",
                                                    "dashboard_origin", "service_site_url"};
    std::map<std::string, std::string> values;
    std::istringstream in(text);
    std::string raw;
    int lineNo = 0;
    while (std::getline(in, raw)) {
        ++lineNo;
        const std::string line = trim(raw);
        if (line.empty() || line[0] == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) return fail(lineNo, "malformed line (expected 'key = value')");
        const std::string key = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        if (key.empty()) return fail(lineNo, "malformed line (no key before '=')");
        if (!kRequired.count(key) && key != "ca_file") return fail(lineNo, "unknown key '" + key + "'");
        if (values.count(key)) return fail(lineNo, "duplicate key '" + key + "'");
        if (value.empty()) return fail(lineNo, "empty value for '" + key + "'");
        if ((key == "cipher_key" || key == "cipher_iv") && !isAscii16(value)) {
            return fail(lineNo, "'" + key + "' must be exactly 16 printable ASCII characters");
        }
        if (key != "cipher_key" && key != "cipher_iv" && key != "ca_file" && !isHttpUrl(value)) {
            return fail(lineNo, "'" + key + "' must be an http:// or https:// address");
        }
        values[key] = value;
    }
    for (const auto& k : kRequired) {
        if (!values.count(k)) return fail(0, "missing required key '" + k + "'");
    }
    Configuration c;
    c.cipherKey = values["cipher_key"];
    c.cipherIv = values["cipher_iv"];
    c.cloudApiOrigin = values["cloud_api_origin"];
    c.deviceApiOrigin = values["device_api_origin"];
    c.dashboardOrigin = values["dashboard_origin"];
    c.serviceSiteUrl = values["service_site_url"];
    if (values.count("ca_file")) c.caFile = values["ca_file"];
    return c;
}

std::optional<Configuration> readConfiguration(const std::string& path, std::string* error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        const int err = errno;
        if (error) *error = path + ": cannot read configuration file: " + std::strerror(err);
        return std::nullopt;
    }
    std::ostringstream content;
    content << file.rdbuf();
    if (file.bad()) {
        if (error) *error = path + ": cannot read configuration file";
        return std::nullopt;
    }
    return parseConfiguration(content.str(), path, error);
}

std::optional<Installation> Installation::installed(std::string* error) {
    Installation inst;
    inst.paths = InstallationPaths::installed();
    auto config = readConfiguration(inst.paths.configFile, error);
    if (!config) return std::nullopt;
    inst.config = *config;
    return inst;
}

namespace {
std::mutex gCurrentMutex;
bool gCurrentSet = false;
std::optional<Installation> gCurrent;
}  // namespace

void Installation::setCurrent(const Installation& installation) {
    std::lock_guard lock(gCurrentMutex);
    gCurrent = installation;
    gCurrentSet = true;
}

std::optional<Installation> Installation::current() {
    std::lock_guard lock(gCurrentMutex);
    if (!gCurrentSet) {
        gCurrent = installed(nullptr);
        gCurrentSet = true;
    }
    return gCurrent;
}

}  // namespace tallyra
