#include "CupsTestSupport.h"

#include <arpa/inet.h>
#include <cups/cups.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "TestSupport.h"

extern char** environ;

namespace tallyra::test {
namespace {

constexpr auto kCommandTimeout = std::chrono::seconds(30);

// HOME and CUPS_SERVERROOT of this process, made once and removed at exit.
// libcups reads both only when a thread first uses it, so they must stay
// the same for the life of the process.
const TempDir& processCupsDir() {
    static const TempDir dir;
    return dir;
}

std::string toolPath(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        const std::string candidate = dir + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return name;
}

std::string describe(const std::vector<std::string>& argv, const CommandResult& result) {
    std::ostringstream text;
    for (const auto& arg : argv) text << arg << ' ';
    text << "exited with " << result.status << ": " << result.output << result.errors;
    return text.str();
}

// Pipe ends closed on every path.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

std::string makePpd(const std::string& makeAndModel) {
    std::istringstream fixture(readFile(sourcePath("tests/fixtures/receipt-printer.ppd")));
    std::ostringstream out;
    for (std::string line; std::getline(fixture, line);) {
        if (line.rfind("*NickName:", 0) == 0) {
            out << "*NickName: \"" << makeAndModel << "\"\n";
        } else {
            out << line << '\n';
        }
    }
    return out.str();
}

}  // namespace

CommandResult runCommand(const std::vector<std::string>& argv) {
    CommandResult result;
    if (argv.empty()) return result;
    const std::string program = toolPath(argv[0]);

    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        if (text.starts_with("LC_ALL=") || text.starts_with("LANG=") ||
            text.starts_with("LANGUAGE="))
            continue;
        environment.emplace_back(text);
    }
    environment.emplace_back("LC_ALL=C");
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return result;
    Fd outRead{outPipe[0]}, outWrite{outPipe[1]};
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return result;
    Fd errRead{errPipe[0]}, errWrite{errPipe[1]};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outWrite.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, errWrite.fd, 2);
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    outWrite.reset();
    errWrite.reset();
    if (spawned != 0) {
        result.errors = "cannot run " + program + ": " + std::strerror(spawned);
        return result;
    }

    const auto deadline = std::chrono::steady_clock::now() + kCommandTimeout;
    bool killed = false;
    while (outRead.fd >= 0 || errRead.fd >= 0) {
        pollfd fds[2] = {{outRead.fd, POLLIN, 0}, {errRead.fd, POLLIN, 0}};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
        Fd* ends[2] = {&outRead, &errRead};
        std::string* sinks[2] = {&result.output, &result.errors};
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ends[i]->reset();
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = (!killed && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    if (killed)
        result.errors += "\n(killed after " + std::to_string(kCommandTimeout.count()) + " s)";
    return result;
}

void useCupsServer(const std::string& address) {
    const TempDir& dir = processCupsDir();
    const std::string home = dir.file("home");
    const std::string serverRoot = dir.file("serverroot");
    makeDirectories(home);
    makeDirectories(serverRoot);
    // Root keeps its instances under CUPS_SERVERROOT, everyone else under HOME.
    removeTree(home + "/.cups");
    removeTree(serverRoot + "/lpoptions");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("CUPS_SERVERROOT", serverRoot.c_str(), 1);
    ::setenv("CUPS_SERVER", address.c_str(), 1);
    ::cupsSetServer(address.c_str());
}

::testing::AssertionResult PrivateCupsServer::connect() {
    const char* file = std::getenv("TALLYRA_TEST_CUPS_ADDRESS_FILE");
    if (!file || !*file)
        return ::testing::AssertionFailure()
               << "TALLYRA_TEST_CUPS_ADDRESS_FILE is not set (run through ctest)";
    std::string address = readFile(file);
    while (!address.empty() && (address.back() == '\n' || address.back() == ' '))
        address.pop_back();
    if (address.empty())
        return ::testing::AssertionFailure()
               << "no scheduler address in " << file << " (is the private_cupsd fixture running?)";
    address_ = address;
    useCupsServer(address_);
    return deleteAllQueues();
}

::testing::AssertionResult PrivateCupsServer::run(const std::vector<std::string>& argv) const {
    const CommandResult result = runCommand(argv);
    if (result.status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << describe(argv, result);
}

::testing::AssertionResult PrivateCupsServer::addQueue(
    const std::string& name, const std::string& makeAndModel,
    const std::optional<std::string>& description) {
    const std::string ppd = processCupsDir().file("queue-" + std::to_string(::getpid()) + ".ppd");
    writeFile(ppd, makePpd(makeAndModel));
    std::vector<std::string> argv{"lpadmin", "-h", address_,         "-p", name,
                                  "-E",      "-v", "file:/dev/null", "-P", ppd};
    if (description) argv.insert(argv.end(), {"-D", *description});
    auto result = run(argv);
    removeTree(ppd);
    return result;
}

::testing::AssertionResult PrivateCupsServer::addRawQueue(
    const std::string& name, const std::optional<std::string>& description) {
    std::vector<std::string> argv{"lpadmin", "-h", address_, "-p",
                                  name,      "-E", "-v",     "file:/dev/null"};
    if (description) argv.insert(argv.end(), {"-D", *description});
    return run(argv);
}

::testing::AssertionResult PrivateCupsServer::addInstance(const std::string& name,
                                                          const std::string& instance) {
    return run({"lpoptions", "-h", address_, "-p", name + "/" + instance, "-o", "copies=2"});
}

::testing::AssertionResult PrivateCupsServer::deleteQueue(const std::string& name) {
    return run({"lpadmin", "-h", address_, "-x", name});
}

::testing::AssertionResult PrivateCupsServer::deleteAllQueues() {
    const auto listed = destinations();
    if (!listed) return ::testing::AssertionFailure() << "cannot list the queues of " << address_;
    for (const auto& destination : *listed) {
        if (destination.find('/') != std::string::npos)
            continue;  // an instance goes with its queue
        if (auto deleted = deleteQueue(destination); !deleted) return deleted;
    }
    return ::testing::AssertionSuccess();
}

std::optional<std::vector<std::string>> PrivateCupsServer::destinations() const {
    const CommandResult result = runCommand({"lpstat", "-h", address_, "-e"});
    if (result.status != 0) return std::nullopt;
    std::vector<std::string> names;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) names.push_back(line);
    }
    return names;
}

UnusedCupsServer::UnusedCupsServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    address_ = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

UnusedCupsServer::~UnusedCupsServer() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace tallyra::test
