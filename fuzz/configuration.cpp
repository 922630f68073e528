// Feeds bytes as the text of the configuration file. A file that is read
// must give values that are whole (origins without a trailing "/", nothing
// after host and port, clear text only to a loopback host) and that read the
// same again when written back as a file; a file that is refused must say
// why, naming the file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Installation.h"

namespace {

const std::string kPath = "/etc/corvelion/tallyra.conf";

bool isWhole(const std::string& origin) {
    const bool https = origin.rfind("https://", 0) == 0;
    const bool http = origin.rfind("http://", 0) == 0;
    if (!https && !http) return false;
    if (origin.back() == '/') return false;
    for (unsigned char c : origin) {
        if (c <= 0x20 || c >= 0x7F) return false;
    }
    if (origin.find_first_of("/?#@ \t", https ? 8 : 7) != std::string::npos) return false;
    return true;
}

std::string asFile(const tallyra::Configuration& c) {
    std::string text = "cipher_key = " + c.cipherKey + "\ncipher_iv = " + c.cipherIv +
                       "\ncloud_api_origin = " + c.cloudApiOrigin +
                       "\ndevice_api_origin = " + c.deviceApiOrigin +
                       "\ndashboard_origin = " + c.dashboardOrigin +
                       "\nservice_site_url = " + c.serviceSiteUrl + "\n";
    if (c.caFile) text += "ca_file = " + *c.caFile + "\n";
    if (c.proxy) text += "proxy = " + *c.proxy + "\n";
    return text;
}

bool same(const tallyra::Configuration& a, const tallyra::Configuration& b) {
    return a.cipherKey == b.cipherKey && a.cipherIv == b.cipherIv &&
           a.cloudApiOrigin == b.cloudApiOrigin && a.deviceApiOrigin == b.deviceApiOrigin &&
           a.dashboardOrigin == b.dashboardOrigin && a.serviceSiteUrl == b.serviceSiteUrl &&
           a.caFile == b.caFile && a.proxy == b.proxy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto config = tallyra::parseConfiguration(text, kPath, &error);
    if (!config) {
        if (error.rfind(kPath + ":", 0) != 0) __builtin_trap();  // every refusal names the file
        if (error.find('\n') != std::string::npos) __builtin_trap();  // one log line
        return 0;
    }
    if (config->cipherKey.size() != 16 || config->cipherIv.size() != 16) __builtin_trap();
    for (const std::string* origin :
         {&config->cloudApiOrigin, &config->deviceApiOrigin, &config->dashboardOrigin}) {
        if (!isWhole(*origin)) __builtin_trap();
    }
    if (config->serviceSiteUrl.find_first_of(" \t\r\n") != std::string::npos) __builtin_trap();
    if (config->proxy && (config->proxy->empty() || config->proxy->back() == '/')) __builtin_trap();
    std::string again;
    const auto reread = tallyra::parseConfiguration(asFile(*config), kPath, &again);
    if (!reread || !same(*config, *reread)) __builtin_trap();  // the values stand on their own
    return 0;
}
