#include "Installation.h"

#include <InstallationConstants.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "Files.h"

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

// Outside text in a message: control characters as \xNN, so that a file
// cannot put line breaks or terminal sequences into the log.
std::string quoted(const std::string& v) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "'";
    for (unsigned char c : v) {
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "'";
}

// "scheme://host[:port]" and what follows it. The host is a DNS name, a
// dotted IPv4 address or a bracketed IPv6 address; no user name, no empty
// port, ports 1 to 65535.
struct Address {
    std::string scheme;
    std::string host;       // IPv6 with its brackets
    std::string authority;  // "scheme://host[:port]"
    std::string rest;
};

// Letters, digits and '-' in dot-separated labels of 1 to 63 characters.
bool isHostName(const std::string& host) {
    if (host.empty() || host.size() > 253) return false;
    std::size_t labelStart = 0;
    for (std::size_t i = 0; i <= host.size(); ++i) {
        if (i < host.size() && host[i] != '.') continue;
        const std::size_t length = i - labelStart;
        // One trailing dot (a rooted name) leaves an empty last label.
        if (length == 0 && !(i == host.size() && i > 0)) return false;
        if (length > 63) return false;
        if (length > 0 && (host[labelStart] == '-' || host[i - 1] == '-')) return false;
        labelStart = i + 1;
    }
    return true;
}

std::optional<Address> splitAddress(const std::string& v) {
    const auto sep = v.find("://");
    if (sep == std::string::npos || sep == 0) return std::nullopt;
    Address a;
    a.scheme = v.substr(0, sep);
    std::size_t i = sep + 3;
    if (i < v.size() && v[i] == '[') {
        const auto close = v.find(']', i);
        if (close == std::string::npos) return std::nullopt;
        const std::string inside = v.substr(i + 1, close - i - 1);
        // Only the characters of an IPv6 address: the address reader stops
        // at a NUL, which must not hide what follows it.
        if (inside.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos)
            return std::nullopt;
        in6_addr ignored{};
        if (::inet_pton(AF_INET6, inside.c_str(), &ignored) != 1) return std::nullopt;
        a.host = v.substr(i, close - i + 1);
        i = close + 1;
    } else {
        std::size_t end = i;
        while (end < v.size() && (std::isalnum(static_cast<unsigned char>(v[end])) ||
                                  v[end] == '.' || v[end] == '-')) {
            ++end;
        }
        a.host = v.substr(i, end - i);
        if (!isHostName(a.host)) return std::nullopt;
        i = end;
    }
    if (i < v.size() && v[i] == ':') {
        std::size_t j = i + 1;
        while (j < v.size() && j - i <= 5 && std::isdigit(static_cast<unsigned char>(v[j]))) ++j;
        if (j == i + 1) return std::nullopt;
        if (j < v.size() && std::isdigit(static_cast<unsigned char>(v[j]))) return std::nullopt;
        const long port = std::stol(v.substr(i + 1, j - i - 1));
        if (port < 1 || port > 65535) return std::nullopt;
        i = j;
    }
    a.authority = v.substr(0, i);
    a.rest = v.substr(i);
    return a;
}

bool isLoopbackHost(const std::string& host) {
    if (host.size() == 9 && ::strncasecmp(host.c_str(), "localhost", 9) == 0) return true;
    if (host.size() > 2 && host.front() == '[') {
        in6_addr a{};
        const std::string inside = host.substr(1, host.size() - 2);
        return ::inet_pton(AF_INET6, inside.c_str(), &a) == 1 && IN6_IS_ADDR_LOOPBACK(&a);
    }
    in_addr a{};
    return ::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// The scheme rule of every address the programs talk to: https, or http
// for a loopback host only (the local stand-in), since account passwords
// travel in these requests.
bool hasWebScheme(const Address& a) {
    return a.scheme == "https" || (a.scheme == "http" && isLoopbackHost(a.host));
}

std::string webSchemeRule(const std::string& key) {
    return "'" + key + "' must be an https:// address (http:// only for a loopback host)";
}

// An origin: checked whole, one trailing "/" dropped (request paths are
// appended to it). Returns the error text, empty when `value` was good.
std::string checkOrigin(const std::string& key, std::string& value) {
    const bool webScheme = value.rfind("https://", 0) == 0 || value.rfind("http://", 0) == 0;
    const auto a = splitAddress(value);
    if (!webScheme || (a && !hasWebScheme(*a))) return webSchemeRule(key);
    std::string rule = "'" + key + "' must be an origin, scheme://host[:port] and nothing after it";
    if (!a) return rule;
    if (!a->rest.empty() && a->rest != "/") return rule + " (found " + quoted(a->rest) + ")";
    value = a->authority;
    return {};
}

// A page address: its scheme and host as for an origin, then a path, query
// or fragment of its own, one word.
std::string checkPageAddress(const std::string& key, const std::string& value) {
    const bool webScheme = value.rfind("https://", 0) == 0 || value.rfind("http://", 0) == 0;
    const auto a = splitAddress(value);
    if (!webScheme || (a && !hasWebScheme(*a))) return webSchemeRule(key);
    std::string rule =
        "'" + key + "' must be a web address, scheme://host[:port] and a path, without spaces";
    if (!a) return rule;
    if (!a->rest.empty() && a->rest.find_first_of("/?#") != 0) return rule;
    for (unsigned char c : a->rest) {
        if (c <= 0x20 || c == 0x7F) return rule + " (found " + quoted(a->rest) + ")";
    }
    return {};
}

// The proxy: "scheme://host[:port]" and nothing else (no user name or
// password: they would have to live in this file), one trailing "/" dropped.
std::string checkProxy(const std::string& key, std::string& value) {
    std::string rule = "'" + key +
                       "' must be an http://, https:// or socks5:// address, "
                       "scheme://host[:port] and nothing after it";
    const auto a = splitAddress(value);
    if (!a || (a->scheme != "http" && a->scheme != "https" && a->scheme != "socks5")) return rule;
    if (!a->rest.empty() && a->rest != "/") return rule + " (found " + quoted(a->rest) + ")";
    value = a->authority;
    return {};
}

// The example configuration's placeholders (packaging/tallyra.conf.example):
// a file installed from it and not filled in must stop every program at
// once, naming the line, rather than encrypt the account under a key that
// every copy of the package knows, or send retailers' passwords to hosts
// that are not the service.
constexpr const char kPlaceholderCipher[] = "CHANGE-ME";
constexpr const char kPlaceholderDomain[] = "cloud.example";

bool isPlaceholderHost(const std::string& host) {
    const std::string domain = kPlaceholderDomain;
    std::string lower;
    for (const char c : host)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!lower.empty() && lower.back() == '.') lower.pop_back();
    return lower == domain || (lower.size() > domain.size() && lower.ends_with("." + domain));
}

// Why `value` of `key` is still the example's, empty when it is not.
std::string placeholderProblem(const std::string& key, const std::string& value) {
    if (key == "cipher_key" || key == "cipher_iv") {
        if (value.find(kPlaceholderCipher) == std::string::npos) return {};
        return "'" + key +
               "' still holds the placeholder of the example; make a value of its own (openssl "
               "rand -hex 8 gives 16 characters)";
    }
    if (key == "ca_file") return {};
    const auto a = splitAddress(value);
    if (!a || !isPlaceholderHost(a->host)) return {};
    return "'" + key + "' still names the example's placeholder host " + quoted(a->host) +
           "; set the service's own address";
}

}  // namespace

std::optional<Configuration> parseConfiguration(const std::string& text, const std::string& path,
                                                std::string* error) {
    auto fail = [&](int line, const std::string& what) -> std::optional<Configuration> {
        if (error) {
            *error =
                line > 0 ? path + ":" + std::to_string(line) + ": " + what : path + ": " + what;
        }
        return std::nullopt;
    };
    static const std::set<std::string> kRequired = {"cipher_key",       "cipher_iv",
                                                    "cloud_api_origin", "device_api_origin",
                                                    "dashboard_origin", "service_site_url"};
    static const std::set<std::string> kOptional = {"ca_file", "proxy"};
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
        std::string value = trim(line.substr(eq + 1));
        if (key.empty()) return fail(lineNo, "malformed line (no key before '=')");
        if (!kRequired.count(key) && !kOptional.count(key))
            return fail(lineNo, "unknown key " + quoted(key));
        if (values.count(key)) return fail(lineNo, "duplicate key '" + key + "'");
        if (value.empty()) return fail(lineNo, "empty value for '" + key + "'");
        std::string wrong;
        if (key == "cipher_key" || key == "cipher_iv") {
            if (!isAscii16(value))
                wrong = "'" + key + "' must be exactly 16 printable ASCII characters";
        } else if (key == "service_site_url") {
            wrong = checkPageAddress(key, value);
        } else if (key == "proxy") {
            wrong = checkProxy(key, value);
        } else if (key == "ca_file") {
            // Handed to the TLS library as a C string: a path of its own,
            // not one relative to whatever directory a program runs in.
            const bool control = std::any_of(value.begin(), value.end(),
                                             [](unsigned char c) { return c < 0x20 || c == 0x7F; });
            if (value[0] != '/' || control) {
                wrong = "'" + key + "' must be an absolute path without control characters";
            }
        } else {
            wrong = checkOrigin(key, value);
        }
        if (wrong.empty()) wrong = placeholderProblem(key, value);
        if (!wrong.empty()) return fail(lineNo, wrong);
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
    if (values.count("proxy")) c.proxy = values["proxy"];
    return c;
}

std::optional<Configuration> readConfiguration(const std::string& path, std::string* error) {
    std::string why;
    const auto content = readRegularFile(path, kMaxConfigurationBytes, &why);
    if (!content) {
        if (error) *error = path + ": cannot read configuration file: " + why;
        return std::nullopt;
    }
    return parseConfiguration(*content, path, error);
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
