#include "TestSupport.h"

#include <InstallationConstants.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Crypt.h"

namespace tallyra::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    char pattern[] = "/tmp/tly-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
}

TempDir::~TempDir() { removeTree(path_); }

Configuration testConfiguration() {
    Configuration c;
    c.cipherKey = kTestCipherKey;
    c.cipherIv = kTestCipherIv;
    c.cloudApiOrigin = "http://127.0.0.1:1";
    c.deviceApiOrigin = "http://127.0.0.1:1";
    c.dashboardOrigin = "https://dashboard.example.test";
    c.serviceSiteUrl = "https://www.example.test/services";
    return c;
}

Installation installationUnder(const std::string& root) {
    Installation inst;
    inst.paths.accountFile = root + "/account/account.json";
    inst.paths.helperSocket = root + "/helper.sock";
    inst.paths.spoolDirectory = root + "/spool/";
    inst.paths.notifyDirectory = root + "/notify";
    inst.paths.configFile = root + "/tallyra.conf";
    inst.paths.notificationName = constants::kNotificationName;
    inst.config = testConfiguration();
    makeDirectories(root + "/spool");
    return inst;
}

Installation sandboxInstallation() {
    Installation inst;
    inst.paths = InstallationPaths::installed();
    inst.config = testConfiguration();
    return inst;
}

void writeConfigurationFile(const std::string& path, const Configuration& c) {
    std::ostringstream out;
    out << "# test configuration\n"
        << "cipher_key = " << c.cipherKey << "\n"
        << "cipher_iv = " << c.cipherIv << "\n"
        << "cloud_api_origin = " << c.cloudApiOrigin << "\n"
        << "device_api_origin = " << c.deviceApiOrigin << "\n"
        << "dashboard_origin = " << c.dashboardOrigin << "\n"
        << "service_site_url = " << c.serviceSiteUrl << "\n";
    if (c.caFile) out << "ca_file = " << *c.caFile << "\n";
    writeFile(path, out.str());
}

void writeEncryptedFile(const std::string& path, const std::string& plain, const char* key) {
    std::string out(plain.size() + 16, '\0');
    std::size_t moved = 0;
    const auto status = crypt::aes128CbcPkcs7(
        crypt::kEncrypt, reinterpret_cast<const std::uint8_t*>(key),
        reinterpret_cast<const std::uint8_t*>(kTestCipherIv), plain.data(), plain.size(), out.data(),
        out.size(), &moved);
    if (status != crypt::kSuccess) throw std::runtime_error("test encryption failed");
    out.resize(moved);
    writeFile(path, out);
}

void writeAccountFile(const std::string& path, const json::Value& dictionary) {
    writeEncryptedFile(path, dictionary.dump(2));
}

void writeFile(const std::string& path, const std::string& content) {
    const auto parent = fs::path(path).parent_path();
    if (!parent.empty()) fs::create_directories(parent);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f << content;
}

std::string readFile(const std::string& path) {
    // Non-blocking, so that a FIFO in a file's place reads as empty instead of hanging.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    std::string content;
    char chunk[65536];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) content.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);
    return content;
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void makeDirectories(const std::string& path) { fs::create_directories(path); }

void removeTree(const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

int unusedLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) return predicate();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string buildPath(const std::string& relative) {
    return std::string(TALLYRA_TEST_BINARY_DIR) + "/" + relative;
}

std::string sourcePath(const std::string& relative) {
    return std::string(TALLYRA_TEST_SOURCE_DIR) + "/" + relative;
}

namespace {
// Runs before main: the shared CipherManager of every test process uses the
// test key.
const bool kInstalled = [] {
    Installation inst;
    inst.paths = InstallationPaths::installed();
    inst.config = testConfiguration();
    Installation::setCurrent(inst);
    return true;
}();
}  // namespace

}  // namespace tallyra::test
