// Installation: the fixed paths of this build and the values of the
// configuration file. Core classes take an Installation from their caller:
// the two programs pass the installed one, tests pass temporary directories.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tallyra {

struct InstallationPaths {
    std::string accountFile;
    std::string helperSocket;
    std::string spoolDirectory;  // with trailing slash
    std::string notifyDirectory;
    std::string configFile;
    std::string notificationName;

    // The compile-time constants of this build.
    static InstallationPaths installed();
};

struct Configuration {
    std::string cipherKey;
    std::string cipherIv;
    std::string cloudApiOrigin;
    std::string deviceApiOrigin;
    std::string dashboardOrigin;
    std::string serviceSiteUrl;
    std::optional<std::string> caFile;
    // The proxy for every request ("http://host:port", https:// or
    // socks5://); none: direct (the environment's proxy variables are never
    // read).
    std::optional<std::string> proxy;
};

// The largest receipt spool file the upload daemon reads: a receipt is one
// Base64 image, and a larger file stays in the spool unread. Whatever writes
// receipts keeps its images small enough to fit.
constexpr std::size_t kMaxReceiptFileBytes = std::size_t{16} << 20;

// The largest configuration file that is read: a few hundred bytes are
// enough; anything far larger is not a configuration file.
constexpr std::size_t kMaxConfigurationBytes = 64 * 1024;

// Reads a configuration file of `key = value` lines ('#' starts a comment
// line, blank lines are ignored). Only a regular file of at most
// kMaxConfigurationBytes is read, and the open never blocks. Each value is
// checked whole: origins are "scheme://host[:port]" (one trailing "/" is
// dropped), https, or http for a loopback host only. The example file's
// placeholders (a cipher value with "CHANGE-ME", a host under
// "cloud.example") are refused, so that an example installed and not filled
// in stops every program. On failure returns
// nothing and stores in `error` a message that names the file and, where
// there is one, the line: "FILE:LINE: unknown key 'x'", "FILE: missing
// required key 'cipher_iv'", "FILE: cannot read configuration file: not a
// regular file (a directory)", ...
std::optional<Configuration> readConfiguration(const std::string& path, std::string* error);

// The same, from text already in memory; `path` only names it in messages.
std::optional<Configuration> parseConfiguration(const std::string& text, const std::string& path,
                                                std::string* error);

struct Installation {
    InstallationPaths paths;
    Configuration config;

    // Paths of this build plus the configuration file they name.
    static std::optional<Installation> installed(std::string* error);

    // The installation of this process: what the shared objects
    // (CipherManager::sharedManager) are made from. The programs set it at
    // start-up from installed(); tests set it to a sandbox. When nothing was
    // set, the first call loads installed() and keeps the result (or nothing).
    static void setCurrent(const Installation& installation);
    static std::optional<Installation> current();
};

}  // namespace tallyra
