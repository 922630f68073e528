#include "BenchSupport.h"

#include <InstallationConstants.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "CipherManager.h"

extern char** environ;

namespace bench {

namespace fs = std::filesystem;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void fail(const std::string& what) { throw Failure(what); }

int runBenchmark(const std::function<int()>& body) {
    // Catching here makes the stack unwind, so destructors inside the body run before the status
    // is returned; an exception nobody catches may end the program without them.
    try {
        return body();
    } catch (const Failure& failure) {
        std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, failure.what());
        return 1;
    }
}

void writeFile(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
    if (!f) fail("cannot write " + path);
}

// A file that cannot be opened gives an empty string, not a Failure, so callers that need content
// check for it themselves.
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

pid_t spawn(const std::vector<std::string>& args, const std::string& outPath,
            const std::string& errPath, const std::vector<std::string>& environment) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // The empty mask set above takes effect only with this flag; without it the child would
    // inherit the caller's blocked signals.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    // The pointers borrow from `args`, which outlives the posix_spawnp call; the null pushed last
    // marks the end of the list.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns its error number, so the message is made from `rc` and not from errno.
    if (rc != 0) fail("cannot start " + args[0] + ": " + std::strerror(rc));
    return pid;
}

int waitExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        // A signal handler can interrupt the wait while the child still runs, so only other errors
        // give up.
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void runOrFail(const std::vector<std::string>& args, const std::string& outPath) {
    const int status = waitExit(spawn(args, outPath));
    if (status != 0) fail(args[0] + " failed with status " + std::to_string(status));
}

double median(std::vector<double> values) {
    if (values.empty()) fail("no measurements");
    std::sort(values.begin(), values.end());
    // With 15 values this is index 7, the middle one; with 4 it is index 2, the upper of the two
    // middle values, not their mean.
    return values[values.size() / 2];
}

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

}  // namespace

int unusedLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose at bind; getsockname then writes the chosen port back into
    // `address`.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        fail("cannot find an unused loopback port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

bool waitForListener(int port, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // The deadline is checked before each attempt, so a limit of zero returns false without trying
    // to connect.
    while (Clock::now() < deadline) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = loopback(port);
        const bool up =
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (up) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

std::string randomText(std::size_t length) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += kAlphabet[pick(random)];
    return text;
}

void writeSandboxInstallation(const std::string& origin, const tallyra::json::Value& account) {
    const std::string key = randomText(16);
    const std::string iv = randomText(16);
    writeFile(tallyra::constants::kConfigFile,
              "cipher_key = " + key + "\ncipher_iv = " + iv + "\ncloud_api_origin = " + origin +
                  "\ndevice_api_origin = " + origin +
                  "\ndashboard_origin = https://dashboard.corvel-cloud.example\n"
                  "service_site_url = https://www.corvel-cloud.example/\n");
    ::chmod(tallyra::constants::kConfigFile, 0640);
    const std::string plain = account.dump(2);
    const auto encrypted =
        tallyra::CipherManager(key.c_str(), iv.c_str())
            .crypto(tallyra::Bytes(plain.begin(), plain.end()), tallyra::CipherManager::kEncrypt);
    if (!encrypted) fail("cannot encrypt the account file");
    writeFile(tallyra::constants::kAccountFile, std::string(encrypted->begin(), encrypted->end()));
    ::chmod(tallyra::constants::kAccountFile, 0640);

    const std::string spool = tallyra::constants::kSpoolDirectory;
    std::filesystem::create_directories(spool);
    const group* spooler = ::getgrnam(tallyra::constants::kSpoolerUser);
    if (!spooler || ::chown(spool.c_str(), 0, spooler->gr_gid) != 0 ||
        ::chmod(spool.c_str(), 01770) != 0) {
        fail("cannot give " + spool + " to group " + tallyra::constants::kSpoolerUser);
    }
}

}  // namespace bench
