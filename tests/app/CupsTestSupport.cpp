/*
 * Drives the CUPS command-line tools for tests against a scheduler whose address comes from a file
 * named in the environment. connect() comes first: it stores the address that the queue commands
 * pass with -h, points libcups and this process's environment at it, and empties the scheduler of
 * queues. The queue operations then build an argument list and go through run(), which turns an
 * exit status of 0 into a gtest success and anything else into a failure quoting the command and
 * its output. Separately, an address at which nothing listens can be had for tests of an
 * unreachable scheduler.
 */
#include "CupsTestSupport.h"

#include <arpa/inet.h>
#include <cups/cups.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "ChildProcess.h"
#include "TestSupport.h"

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

// A name with a slash is taken as it is. Otherwise the first executable match wins, so "lpadmin"
// becomes "/usr/sbin/lpadmin" where that exists, even if the caller's PATH has no sbin
// directories. With no match the bare name is returned.
std::string toolPath(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        std::string candidate = dir + name;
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

// Copies the fixture line by line and replaces only lines that begin with "*NickName:", so one
// printer description can stand for different models.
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
    // The code below needs at least argv[0], so an empty command returns the untouched result.
    if (argv.empty()) return result;
    // env gives the command the C locale and looks a bare name up on PATH.
    std::vector<std::string> command{toolPath("env"), "-u",       "LANG",           "-u",
                                     "LANGUAGE",      "LC_ALL=C", toolPath(argv[0])};
    command.insert(command.end(), argv.begin() + 1, argv.end());

    // Declared before the child, so the directory with its output files is removed only after the
    // child object is gone.
    const TempDir streams;
    const ChildProcess::Options options{streams.file("stdout"), streams.file("stderr")};
    ChildProcess child(command, options);
    if (!child.started()) {
        // This branch is about env itself failing to start. A tool that env cannot find shows up
        // below as exit status 127 with env's message in the errors.
        result.errors = "cannot run " + command.front();
        return result;
    }
    // A command still running at the limit is killed when `child` goes.
    const std::optional<int> status = child.wait(kCommandTimeout);
    result.output = readFile(options.stdoutPath);
    result.errors = readFile(options.stderrPath);
    if (!status) {
        result.errors += "\n(killed after " + std::to_string(kCommandTimeout.count()) + " s)";
    } else if (WIFEXITED(*status)) {
        // Only a normal exit sets the status; after a signal or the time limit it keeps its
        // initial value.
        result.status = WEXITSTATUS(*status);
    }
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
    // Instances saved by an earlier test would otherwise still be listed beside the new server's
    // queues.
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
    // The file may end in a newline, which must not become part of the -h argument:
    // "localhost:8631\n" is cut to "localhost:8631".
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
    // The place of -E matters: after -p it enables the queue and lets it accept jobs, while before
    // -p lpadmin reads it as a request for encryption.
    std::vector<std::string> argv{"lpadmin", "-h", address_,         "-p", name,
                                  "-E",      "-v", "file:/dev/null", "-P", ppd};
    if (description) argv.insert(argv.end(), {"-D", *description});
    // The result is held so that the PPD is removed on failure too, and only once lpadmin has
    // finished reading it.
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
    // Storing an option for "name/instance" is what creates the instance. lpoptions writes it to
    // the local lpoptions file, not to the scheduler.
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
        // Stops at the first queue that cannot be deleted and returns that failure.
        if (auto deleted = deleteQueue(destination); !deleted) return deleted;
    }
    return ::testing::AssertionSuccess();
}

// Gives nullopt when lpstat fails, which callers must tell apart from an empty list. Each
// non-empty output line is one name, with instances written as "queue/instance".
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

// Binds a loopback port but never listens on it, so connections are refused, and holding the
// socket keeps other programs from taking the port. If a step fails, address_ is left unset here.
UnusedCupsServer::UnusedCupsServer() {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd_.valid()) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    address_ = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

UnusedCupsServer::~UnusedCupsServer() = default;

}  // namespace tallyra::test
