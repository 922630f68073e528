// tallyra-spool-receipt as a process, writing into this build's sandboxed
// spool directory and posting into its notify directory: the file it leaves,
// its errors, the notification, and the real ferryd uploading what it spooled.
#include <InstallationConstants.h>
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Base64.h"
#include "ChildProcess.h"
#include "Installation.h"
#include "Json.h"
#include "Notify.h"
#include "Programs.h"
#include "ReceiptSpool.h"
#include "TestSupport.h"
#include "UniqueFd.h"
#include "UnixSocket.h"
#include "UploadServer.h"

extern char** environ;

namespace tallyra {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr auto kRunTimeout = 20s;
// The largest image the tool takes, as its help states it.
constexpr std::size_t kLargestImage = 12000000;

using test::ProgramRun;

// The search resumes behind the inserted text, so a replacement that itself contains `from` is not
// expanded again. `from` must not be empty: an empty string is found at each position and the loop
// would not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The cast matters where char is signed: a byte such as 0xC3 would be negative there, and would
// pass as less than 0x80.
bool isAscii(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A plain datagram socket bound where the upload daemon registers: it stands
// in for the daemon as the receiver of the notification.
class NotificationReceiver {
  public:
    // The notify directory is created here because SetUp leaves it removed. A constructor cannot
    // use the ASSERT macros, so a failure in any of the steps ends up in `bound_`, which tests
    // must check before they run the tool. Binding fails if the path already exists, so two
    // receivers cannot be alive on one path.
    explicit NotificationReceiver(const std::string& path) : path_(path) {
        test::makeDirectories(constants::kNotifyDirectory);
        fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        bound_ = fd_.valid() && unixSocketAddress(path, address) &&
                 ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    // Closing a Unix socket does not remove its name from the file system, so without this unlink
    // the path would still look like a registered daemon.
    ~NotificationReceiver() { ::unlink(path_.c_str()); }
    bool bound() const { return bound_; }
    // The datagrams received so far.
    int take() {
        // One byte is enough: receiving from a datagram socket takes the whole datagram and drops
        // what does not fit. A return of 0 is an empty datagram and counts too; -1, when nothing
        // is waiting, ends the loop.
        char byte;
        while (::recv(fd_.get(), &byte, 1, MSG_DONTWAIT) >= 0) ++received_;
        // This is the total since construction, not the number found by this call, so a test can
        // poll for a count and call it again in a failure message without losing any.
        return received_;
    }

  private:
    std::string path_;
    UniqueFd fd_;
    bool bound_ = false;
    int received_ = 0;
};

// The spool and notify directories are build constants and not temporary paths, so tests built on
// this fixture share them. Two running at the same time would delete each other's files.
class SandboxSpoolReceipt : public ::testing::Test {
  protected:
    // Clearing first as well as last covers a previous run that died before TearDown. The spool is
    // created anew, but the notify directory stays absent, so a test that binds no receiver starts
    // with nobody registered.
    void SetUp() override {
        test::removeTree(spoolRoot_);
        test::makeDirectories(spoolRoot_);
        test::removeTree(constants::kNotifyDirectory);
        test::writeFile(imagePath_, image_);
    }
    void TearDown() override {
        test::removeTree(spoolRoot_);
        test::removeTree(constants::kNotifyDirectory);
    }

    ProgramRun run(const std::vector<std::string>& args) {
        return test::runProgram(test::buildPath("src/tools/tallyra-spool-receipt"), args, out_,
                                kRunTimeout);
    }

    // Every name in the spool directory, temporary ones included.
    std::vector<std::string> spoolNames() const {
        std::vector<std::string> names;
        const UniqueDir dir(::opendir(spool_.c_str()));
        // A directory that cannot be opened gives the same empty list as an empty one. A test that
        // expects no files and must tell the two apart has to look at the path itself.
        if (!dir.valid()) return names;
        while (const dirent* entry = ::readdir(dir.get())) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        // readdir gives no particular order; sorting makes the list comparable and its printout
        // stable.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Checks that `path` is a receipt file of the tool for `queue` holding
    // the fixture image; returns its receipt ID.
    std::string receiptIdIn(const std::string& path, const std::string& queue) {
        const std::string text = test::readFile(path);
        EXPECT_TRUE(isAscii(text)) << path;
        const auto parsed = json::parse(text);
        // Exactly one member is required, so a file that held a second queue's receipt would fail
        // here. A function that returns a value cannot use the fatal ASSERT macros, hence the
        // recorded failure and the empty ID, which then also fails the caller's comparison.
        if (!parsed || !parsed->is_object() || parsed->size() != 1 || !parsed->contains(queue)) {
            ADD_FAILURE() << "not a receipt file for " << queue << ": " << text;
            return {};
        }
        const json::Value& receipt = (*parsed)[queue];
        EXPECT_EQ(receipt.size(), 2u) << text;
        // The null default makes a missing member look like one of the wrong type, so both are
        // reported here, before the conversions to string below.
        if (!receipt.value("receipt_id", json::Value()).is_string() ||
            !receipt.value("content", json::Value()).is_string()) {
            ADD_FAILURE() << "receipt members missing or not strings: " << text;
            return {};
        }
        const auto content = receipt["content"].get<std::string>();
        const auto decoded = base64::decode(content);
        // The decoded bytes are compared with the fixture whole, so a truncated image or one
        // altered by text handling fails.
        EXPECT_EQ(std::string(decoded.begin(), decoded.end()), image_);
        // One unbroken line of Base64.
        EXPECT_EQ(content.find_first_of("\r\n"), std::string::npos);
        return receipt["receipt_id"].get<std::string>();
    }

    std::string notifySocket() const {
        return notifySocketPath(constants::kNotifyDirectory, constants::kNotificationName);
    }

    // Ends in a slash, which the tests rely on when they append a file name directly. The members
    // below are initialised in the order of declaration: `spoolRoot_` needs this one, and
    // `imagePath_` needs `files_`.
    const std::string spool_ = constants::kSpoolDirectory;
    const std::string spoolRoot_ = spool_.substr(0, spool_.size() - 1);  // without the slash
    const std::string image_ = test::readFile(test::sourcePath("tests/fixtures/receipt.png"));
    test::TempDir out_;
    test::TempDir files_;
    const std::string imagePath_ = files_.file("receipt.png");
};

TEST_F(SandboxSpoolReceipt, WritesOneCompleteReceiptFileAndPosts) {
    ASSERT_GT(image_.size(), 64u);  // long enough for the encoder to break lines
    NotificationReceiver receiver(notifySocket());
    ASSERT_TRUE(receiver.bound());
    // A queue name that JSON must escape.
    const std::string queue = "Front \"desk\" \\1";

    const ProgramRun result = run({queue, imagePath_, "--receipt-id", "r-1_a.png"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const auto names = spoolNames();
    // The listing includes temporary names, so a count of one also shows that the tool left no
    // working file behind.
    ASSERT_EQ(names.size(), 1u) << ::testing::PrintToString(names);
    EXPECT_TRUE(names[0].ends_with(".json") && names[0][0] != '.') << names[0];
    EXPECT_EQ(result.out, spool_ + names[0] + "\n");
    EXPECT_EQ(receiptIdIn(spool_ + names[0], queue), "r-1_a.png");
    // The datagram is polled for up to 5 seconds. Since `take` keeps a running total, a second
    // datagram already queued would make it 2 and the condition would not hold.
    EXPECT_TRUE(test::waitFor([&] { return receiver.take() == 1; }, 5s)) << receiver.take();
}

// The largest image the tool takes still makes a receipt file that the
// daemon reads: a larger one would stay in the spool for good, and end
// every pass that reaches it.
TEST_F(SandboxSpoolReceipt, TheLargestImageMakesAReceiptFileTheDaemonReads) {
    const std::string big = files_.file("largest.png");
    test::writeFile(big, "");
    // Extending the empty file yields 12,000,000 zero bytes without writing them. Base64 turns
    // each 3 bytes into 4 characters, so the content alone takes 16,000,000 bytes in the receipt
    // file.
    ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kLargestImage)), 0);
    NotificationReceiver receiver(notifySocket());
    ASSERT_TRUE(receiver.bound());
    // An ID of 255 bytes is the longest accepted, as the error case with 256 shows, so the JSON
    // around the image is near its largest as well.
    const ProgramRun result = run({"Q1", big, "--receipt-id", std::string(255, 'r')});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    struct stat st {};
    ASSERT_EQ(::stat(spool_.c_str(), &st), 0);
    const auto names = spoolNames();
    ASSERT_EQ(names.size(), 1u);
    ASSERT_EQ(::stat((spool_ + names.front()).c_str(), &st), 0);
    EXPECT_LE(static_cast<std::size_t>(st.st_size), kMaxReceiptFileBytes);
}

TEST_F(SandboxSpoolReceipt, EachRunWithoutAnIdGetsAFreshIdAndFile) {
    NotificationReceiver receiver(notifySocket());
    ASSERT_TRUE(receiver.bound());
    // regex_match has to cover the whole ID, so anything before `receipt-` or after `.png` fails.
    // The 16 hexadecimal digits leave room for two runs to differ even if the digits before them
    // are the same.
    const std::regex idFormat("receipt-[0-9]{8}T[0-9]{6}-[0-9a-f]{16}\\.png");
    std::vector<std::string> paths, ids;
    for (int round = 0; round < 2; ++round) {
        const ProgramRun result = run({"Q1", imagePath_});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        ASSERT_TRUE(result.out.ends_with("\n"));
        // Standard output is the path and a newline; cutting the last character gives the path
        // that can be opened.
        paths.push_back(result.out.substr(0, result.out.size() - 1));
        ids.push_back(receiptIdIn(paths.back(), "Q1"));
        EXPECT_TRUE(std::regex_match(ids.back(), idFormat)) << ids.back();
    }
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(paths[0], paths[1]);
    EXPECT_EQ(spoolNames().size(), 2u) << ::testing::PrintToString(spoolNames());
}

// No receiver is bound here. The path is still printed although the status is 1, so a caller can
// find the receipt that was written; the status reports the missing notification and not a lost
// receipt.
TEST_F(SandboxSpoolReceipt, NobodyRegisteredKeepsTheReceiptAndExitsOne) {
    const ProgramRun result = run({"Q1", imagePath_, "--receipt-id=kept.png"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_THAT(result.err, HasSubstr("nobody is registered for '" +
                                      std::string(constants::kNotificationName) + "'"));
    EXPECT_THAT(result.err, HasSubstr(notifySocket()));
    EXPECT_THAT(result.err, HasSubstr("stays in the spool"));
    const auto names = spoolNames();
    ASSERT_EQ(names.size(), 1u) << ::testing::PrintToString(names);
    EXPECT_EQ(result.out, spool_ + names[0] + "\n");
    EXPECT_EQ(receiptIdIn(spool_ + names[0], "Q1"), "kept.png");
}

TEST_F(SandboxSpoolReceipt, FerrydUploadsTheSpooledReceipt) {
    // The server comes first because its origin has to go into the configuration before the daemon
    // starts. Being declared before the daemon, it is also destroyed after it.
    test::UploadServer server;
    Installation installation = test::sandboxInstallation();
    installation.config.deviceApiOrigin = server.origin();
    test::writeConfigurationFile(constants::kConfigFile, installation.config);
    json::Value account = json::Value::object();
    // The key has to be the queue name given to the tool below, since the receipt file is keyed by
    // that name.
    account["Q1"] = {
        {"retailer_key", "K"}, {"retailer_id", "R"}, {"device_id", "D"}, {"device_session", "S"}};
    test::writeAccountFile(installation.paths.accountFile, account);

    test::TempDir daemonDir;
    test::ChildProcess daemon(
        {test::buildPath("src/ferryd/ferryd/ferryd")},
        {.stdoutPath = daemonDir.file("out"), .stderrPath = daemonDir.file("err")});
    ASSERT_GT(daemon.pid(), 0);
    // The socket file appears when the daemon binds it. Running the tool earlier could find nobody
    // registered and exit 1, which would fail the status check below.
    ASSERT_TRUE(test::waitFor([&] { return test::fileExists(notifySocket()); }))
        << test::readFile(daemonDir.file("err"));

    const ProgramRun result = run({"Q1", imagePath_, "--receipt-id", "upload-1.png"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // An empty spool is taken as the sign that the daemon has finished with the receipt, so the
    // recorded uploads are read after this wait and not before.
    EXPECT_TRUE(test::waitFor([&] { return spoolNames().empty(); }))
        << test::readFile(daemonDir.file("err"));
    const auto uploads = server.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    const auto body = json::parse(uploads[0].body);
    ASSERT_TRUE(body && body->is_object()) << uploads[0].body;
    EXPECT_EQ(body->value("FileName", ""), "upload-1.png");
    const auto decoded = base64::decode(body->value("Content", ""));
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), image_);

    ::kill(daemon.pid(), SIGTERM);
    EXPECT_TRUE(daemon.wait(kRunTimeout)) << "ferryd did not end on SIGTERM";
}

// What stands at the spool path when the tool starts: the usual directory, nothing, or a regular
// file.
enum class SpoolState { kDirectory, kMissing, kFile };

struct ErrorCase {
    const char* name;
    // "{image}" the fixture image, "{dir}" a directory, "{missing}" a path
    // where nothing is, "{empty}" an empty file, "{big}" a file one byte
    // past the size limit, "{spool}" the spool directory.
    std::vector<std::string> args;
    SpoolState spool;
    int exitCode;
    // A part of the expected standard error, not the whole of it. Placeholders are expanded here
    // just as in the arguments.
    std::string message;
};

// Status 2 is for bad arguments, 3 for the image and 4 for the spool directory. Bytes outside
// printable ASCII are expected in escaped form: a tab between Q and 1 appears as the characters
// `Q\x091`, that is `\x09` followed by the 1. The doubled backslashes keep the C++ compiler from
// reading those escapes itself.
const ErrorCase kErrorCases[] = {
    {"NoArguments",
     {},
     SpoolState::kDirectory,
     2,
     "expected a queue name and an image file, got 0 arguments"},
    {"ExtraArgument", {"Q1", "{image}", "more"}, SpoolState::kDirectory, 2, "got 3 arguments"},
    {"UnknownOption",
     {"--bogus", "Q1", "{image}"},
     SpoolState::kDirectory,
     2,
     "unknown option '--bogus'"},
    {"ReceiptIdWithoutValue",
     {"Q1", "{image}", "--receipt-id"},
     SpoolState::kDirectory,
     2,
     "option '--receipt-id' needs a value"},
    {"NonAsciiQueue",
     {"Kass\xC3\xA9", "{image}"},
     SpoolState::kDirectory,
     2,
     "queue name 'Kass\\xC3\\xA9' is not printable ASCII"},
    {"ControlCharacterInQueue",
     {"Q\t1", "{image}"},
     SpoolState::kDirectory,
     2,
     "queue name 'Q\\x091' is not printable ASCII"},
    {"EmptyQueue", {"", "{image}"}, SpoolState::kDirectory, 2, "the queue name is empty"},
    {"ReceiptIdClimbingOut",
     {"Q1", "{image}", "--receipt-id", "../x"},
     SpoolState::kDirectory,
     2,
     "receipt ID '../x' is not a plain file name"},
    {"ReceiptIdWithSlash",
     {"Q1", "{image}", "--receipt-id", "a/b.png"},
     SpoolState::kDirectory,
     2,
     "it holds '/'"},
    {"ReceiptIdTooLong",
     {"Q1", "{image}", "--receipt-id", std::string(256, 'r')},
     SpoolState::kDirectory,
     2,
     "it is longer than 255 bytes"},
    {"MissingImage",
     {"Q1", "{missing}"},
     SpoolState::kDirectory,
     3,
     "cannot open image '{missing}': No such file or directory"},
    {"ImageIsADirectory",
     {"Q1", "{dir}"},
     SpoolState::kDirectory,
     3,
     "image '{dir}' is a directory"},
    {"EmptyImage", {"Q1", "{empty}"}, SpoolState::kDirectory, 3, "image '{empty}' is empty"},
    {"OversizedImage",
     {"Q1", "{big}"},
     SpoolState::kDirectory,
     3,
     "image '{big}' is larger than the limit of 12000000 bytes"},
    {"SpoolDirectoryMissing",
     {"Q1", "{image}"},
     SpoolState::kMissing,
     4,
     "the spool directory {spool} does not exist"},
    {"SpoolDirectoryIsAFile",
     {"Q1", "{image}"},
     SpoolState::kFile,
     4,
     "the spool directory {spool} is not a directory"},
};

// GoogleTest finds this by the argument's type, so it has to stay in the namespace of ErrorCase.
// Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

// The base fixture already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class SandboxSpoolReceiptErrors : public SandboxSpoolReceipt,
                                  public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(SandboxSpoolReceiptErrors, ExitsWithItsStatusAndLeavesNoFile) {
    const ErrorCase& c = GetParam();
    test::writeFile(files_.file("empty.png"), "");
    test::writeFile(files_.file("big.png"), "");
    // One byte past the limit, 12,000,001 in all, while the test of the largest image uses exactly
    // 12,000,000: together they pin the boundary from both sides.
    ASSERT_EQ(::truncate(files_.file("big.png").c_str(), static_cast<off_t>(kLargestImage + 1)), 0);
    test::makeDirectories(files_.file("dir"));
    const auto expand = [&](std::string text) {
        text = replaceAll(text, "{image}", imagePath_);
        text = replaceAll(text, "{dir}", files_.file("dir"));
        text = replaceAll(text, "{missing}", files_.file("missing.png"));
        text = replaceAll(text, "{empty}", files_.file("empty.png"));
        text = replaceAll(text, "{big}", files_.file("big.png"));
        // `spool_` keeps its slash, so the messages about the spool directory are expected to show
        // the path with it.
        return replaceAll(text, "{spool}", spool_);
    };
    // The directory SetUp made has to go in both of the other states, since a file cannot be
    // written at a path that is still a directory.
    if (c.spool != SpoolState::kDirectory) test::removeTree(spoolRoot_);
    if (c.spool == SpoolState::kFile) test::writeFile(spoolRoot_, "not a directory");
    // A receiver is bound in the error cases too, so that a count of zero means the tool did not
    // post, and not that there was nowhere to post to.
    NotificationReceiver receiver(notifySocket());
    ASSERT_TRUE(receiver.bound());

    std::vector<std::string> args;
    for (const auto& arg : c.args) args.push_back(expand(arg));
    const ProgramRun result = run(args);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    EXPECT_THAT(result.err, HasSubstr(expand(c.message)));
    EXPECT_EQ(result.out, "");
    // No wait is needed: a datagram sent on a local socket is in the receiver's queue once the
    // send returns, and the tool has already ended.
    EXPECT_EQ(receiver.take(), 0);
    // `spoolNames` would return an empty list in all three states, so the other two are checked at
    // the path itself: still absent, or still the file with its old text.
    switch (c.spool) {
        case SpoolState::kDirectory:
            EXPECT_EQ(spoolNames(), std::vector<std::string>{});
            break;
        case SpoolState::kMissing:
            EXPECT_FALSE(test::fileExists(spoolRoot_));
            break;
        case SpoolState::kFile:
            EXPECT_EQ(test::readFile(spoolRoot_), "not a directory");
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Sandbox, SandboxSpoolReceiptErrors, ::testing::ValuesIn(kErrorCases),
                         test::CaseName{});

// ---- how the receipt file comes to be, seen from the calls the tool makes ----

#ifndef TALLYRA_TEST_SPOOL_CALL_SHIM
#error "TALLYRA_TEST_SPOOL_CALL_SHIM must name the spool call shim (tests/CMakeLists.txt)"
#endif

// The AddressSanitizer runtime that this process runs with, if it does: in a
// sanitized program a preload library may not come before it, so it is
// preloaded first.
std::string sanitizerRuntime() {
    // Each line of the map that belongs to a file ends in its path, so the text from the first
    // slash is the path. The last component is matched by prefix, which accepts a versioned name
    // such as `libasan.so.8`. An empty result means no such library is loaded, and nothing is put
    // before the shim.
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const auto at = line.find('/');
        if (at == std::string::npos) continue;
        std::string path = line.substr(at);
        if (path.substr(path.rfind('/') + 1).rfind("libasan.so", 0) == 0) return path;
    }
    return {};
}

// One call that the shim recorded (tests/shim/SpoolCallShim.cpp).
struct SpoolCall {
    std::string call;
    std::string path;
    std::string detail;  // the result of a write, the inode of a sync, the target of a move
};

class SandboxSpoolReceiptCalls : public SandboxSpoolReceipt {
  protected:
    // Runs tallyra-spool-receipt with `args` under the shim, which watches
    // the spool directory; with `fullAfter`, the spool's file system is full
    // once that many bytes were written into it.
    ProgramRun runUnderShim(const std::vector<std::string>& args,
                            std::optional<std::size_t> fullAfter = std::nullopt) {
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e) {
            const std::string_view entry = *e;
            // Inherited values are dropped, not just followed by new ones: with two entries of one
            // name a lookup commonly returns the first. A leftover TALLYRA_SHIM_FULL_AFTER would
            // also limit a run that asked for no limit. The test's own environment is not changed.
            if (!entry.starts_with("LD_PRELOAD=") && !entry.starts_with("TALLYRA_SHIM_"))
                environment.emplace_back(entry);
        }
        const std::string runtime = sanitizerRuntime();
        environment.push_back("LD_PRELOAD=" + (runtime.empty() ? "" : runtime + ":") +
                              TALLYRA_TEST_SPOOL_CALL_SHIM);
        environment.push_back("TALLYRA_SHIM_DIRECTORY=" + spoolRoot_);
        environment.push_back("TALLYRA_SHIM_LOG=" + callLog_);
        // This tests whether a limit was given, not its value: 0 is a real limit, used by the case
        // where nothing fits, and is passed on.
        if (fullAfter)
            environment.push_back("TALLYRA_SHIM_FULL_AFTER=" + std::to_string(*fullAfter));
        std::vector<std::string> argv{test::buildPath("src/tools/tallyra-spool-receipt")};
        argv.insert(argv.end(), args.begin(), args.end());
        // These arrays point into the strings of `argv` and `environment`, which must not change
        // or grow until the spawn is done. Both arrays must end in a null pointer.
        std::vector<char*> argp, envp;
        for (auto& a : argv) argp.push_back(a.data());
        argp.push_back(nullptr);
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_.file("out").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, out_.file("err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ProgramRun run;
        // posix_spawn returns the error number itself, so it is that value and not errno which is
        // turned into text.
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
            return run;
        }
        int status = 0;
        // The first successful waitpid reaps the child, after which the pid must not be waited for
        // again. So the kill and the blocking wait below are for the timeout, where the child has
        // not been reaped yet.
        const bool ended =
            test::waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, kRunTimeout);
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        // A real exit status lies between 0 and 255, so -1000 cannot match any expected one. It
        // stands for a timeout as well as for death by a signal.
        run.exitCode = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
        run.out = test::readFile(out_.file("out"));
        run.err = test::readFile(out_.file("err"));
        test::expectNoSecretInOutput(argv[0], run.out);
        test::expectNoSecretInOutput(argv[0], run.err);
        return run;
    }

    // What the shim recorded, in order.
    std::vector<SpoolCall> calls() const {
        // Each log line holds three fields separated by tabs, and the last takes the rest of the
        // line. A write that failed with error 28 thus comes back with `write` as its call and
        // `-28` as its detail.
        std::vector<SpoolCall> recorded;
        std::istringstream log(test::readFile(callLog_));
        for (std::string line; std::getline(log, line);) {
            SpoolCall call;
            std::istringstream fields(line);
            std::getline(fields, call.call, '\t');
            std::getline(fields, call.path, '\t');
            std::getline(fields, call.detail);
            recorded.push_back(call);
        }
        return recorded;
    }

    // The log has a directory of its own, so that it does not show up among the names in the
    // spool.
    test::TempDir shimDir_;
    const std::string callLog_ = shimDir_.file("calls");
};

// A reader of the spool (ferryd takes every ".json" name) must see either no
// receipt or the whole of it, also after a crash: the text goes to a name
// without that ending, is flushed to disk, and only then is renamed into
// place, and the directory is flushed so that the new name itself lasts.
TEST_F(SandboxSpoolReceiptCalls, WritesUnderATemporaryNameFlushesRenamesAndFlushesTheDirectory) {
    NotificationReceiver receiver(notifySocket());
    ASSERT_TRUE(receiver.bound());
    const ProgramRun result = runUnderShim({"Q1", imagePath_, "--receipt-id", "calls.png"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto names = spoolNames();
    ASSERT_EQ(names.size(), 1u) << ::testing::PrintToString(names);
    const std::string receipt = spool_ + names[0];
    EXPECT_EQ(receiptIdIn(receipt, "Q1"), "calls.png");
    struct stat st {};
    // A rename or a hard link keeps the inode, so the number read from the final file also
    // identifies the temporary one in the recorded fsync.
    ASSERT_EQ(::stat(receipt.c_str(), &st), 0);

    const auto recorded = calls();
    std::string shown;
    for (const auto& c : recorded) shown += c.call + " " + c.path + " " + c.detail + "\n";
    SCOPED_TRACE("the calls on the spool:\n" + shown);
    // With an empty log the loop below would pass without having checked anything.
    ASSERT_FALSE(recorded.empty()) << "the shim saw no call on the spool";
    for (const auto& c : recorded) {
        EXPECT_FALSE(c.call == "write" && c.path.ends_with(".json"))
            << "written under a name that the upload daemon reads: " << c.path;
    }
    // Either call can give the finished file its final name, so both are accepted; the detail has
    // to be exactly the path found in the spool.
    const auto moved = std::find_if(recorded.begin(), recorded.end(), [&](const SpoolCall& c) {
        return (c.call == "rename" || c.call == "link") && c.detail == receipt;
    });
    ASSERT_NE(moved, recorded.end()) << "the receipt file was not renamed into place";
    const std::string temporary = moved->path;
    EXPECT_TRUE(temporary.starts_with(spool_) && !temporary.ends_with(".json")) << temporary;

    // Every byte went to the temporary file, and the flush of that file came
    // after its last write and before the rename.
    std::size_t written = 0;
    auto lastWrite = recorded.end();
    for (auto c = recorded.begin(); c != moved; ++c) {
        if (c->call == "write" && c->path == temporary) {
            // The result of each write is added, not the size asked for, so short writes sum up
            // correctly: 100 bytes written as 60 and 40 still count as 100.
            written += std::stoul(c->detail);
            lastWrite = c;
        }
    }
    EXPECT_EQ(written, static_cast<std::size_t>(st.st_size));
    // This finds the first matching flush before the move, or `moved` if there is none. As the
    // first one has to follow the last write, a flush in the middle of the writing fails the check
    // even if another comes later.
    const auto flushed = std::find_if(recorded.begin(), moved, [&](const SpoolCall& c) {
        return c.call == "fsync" && c.path == temporary && c.detail == std::to_string(st.st_ino);
    });
    EXPECT_NE(flushed, moved) << "the receipt file was not flushed before its rename";
    // With no write to the temporary name `lastWrite` stays at the end and this check passes; the
    // byte count above is what fails then.
    EXPECT_TRUE(lastWrite == recorded.end() || flushed > lastWrite)
        << "the receipt file was written after its flush";
    EXPECT_TRUE(std::none_of(moved, recorded.end(), [&](const SpoolCall& c) {
        return c.call == "write";
    })) << "written after the rename";
    EXPECT_TRUE(std::any_of(moved, recorded.end(), [&](const SpoolCall& c) {
        return c.call == "fsync" && c.path == spoolRoot_;
    })) << "the spool directory was not flushed after the rename";
}

struct FullCase {
    const char* name;
    // How many bytes of a receipt file of `size` bytes fit on the file system.
    std::size_t (*fits)(std::size_t size);
};

void PrintTo(const FullCase& c, std::ostream* os) { *os << c.name; }

// Combines the run under the shim with a parameter, again through the interface class because the
// fixture is already a Test.
class SandboxSpoolReceiptFull : public SandboxSpoolReceiptCalls,
                                public ::testing::WithParamInterface<FullCase> {};

// The spool's file system runs full part-way through the receipt: the tool
// says so and exits 4, no ".json" name holds part of a receipt (nor is a
// temporary file left), and the daemon is not woken.
TEST_P(SandboxSpoolReceiptFull, LeavesNoPartOfTheReceiptAndSaysWhy) {
    const FullCase& c = GetParam();
    const std::vector<std::uint8_t> bytes(image_.begin(), image_.end());
    // The queue, the ID and the image must be the ones given to the run below, because the limits
    // are computed from the length of this text.
    const std::size_t size = receiptSpoolText("Q1", "full.png", bytes).size();
    NotificationReceiver receiver(notifySocket());
    ASSERT_TRUE(receiver.bound());

    const ProgramRun result =
        runUnderShim({"Q1", imagePath_, "--receipt-id", "full.png"}, c.fits(size));
    EXPECT_EQ(result.exitCode, 4) << result.err;
    EXPECT_THAT(result.err, HasSubstr("cannot write the receipt file in the spool directory " +
                                      spool_ + ": No space left on device"));
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(spoolNames(), std::vector<std::string>{});
    EXPECT_EQ(receiver.take(), 0);
    const auto recorded = calls();
    // 28 is ENOSPC on Linux. This shows that the simulated limit was really reached, so the status
    // and the empty spool are not the result of some other failure.
    EXPECT_TRUE(std::any_of(recorded.begin(), recorded.end(), [](const SpoolCall& call) {
        return call.call == "write" && call.detail == "-28";
    })) << "no write ran into the full file system";
}

// The limits run from 0 to one byte short of the whole file. The last is the hardest to notice: a
// tool that ignored a short final write would publish a receipt lacking a single byte.
INSTANTIATE_TEST_SUITE_P(
    Sandbox, SandboxSpoolReceiptFull,
    ::testing::Values(FullCase{"NothingFits", [](std::size_t) -> std::size_t { return 0; }},
                      FullCase{"TheFirstByteFits", [](std::size_t) -> std::size_t { return 1; }},
                      FullCase{"HalfFits", [](std::size_t size) { return size / 2; }},
                      FullCase{"AllButTheLastByteFits", [](std::size_t size) { return size - 1; }}),
    test::CaseName{});

TEST(SpoolReceiptHelp, PrintsUsageSpoolDirectoryAndExitStatuses) {
    for (const char* flag : {"--help", "-h"}) {
        SCOPED_TRACE(flag);
        test::TempDir dir;
        test::ChildProcess child({test::buildPath("src/tools/tallyra-spool-receipt"), flag},
                                 {.stdoutPath = dir.file("out")});
        const auto status = child.wait(kRunTimeout);
        // The status is empty if the child did not end within the timeout, so it is tested before
        // it is dereferenced.
        ASSERT_TRUE(status && WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 0);
        const std::string out = test::readFile(dir.file("out"));
        EXPECT_THAT(out, HasSubstr("Usage: tallyra-spool-receipt QUEUE IMAGE [--receipt-id ID]"));
        EXPECT_THAT(out, HasSubstr(constants::kSpoolDirectory));
        EXPECT_THAT(out, HasSubstr("12000000 bytes"));
        for (const char* line :
             {"0  the receipt was written and the daemon notified",
              "1  the receipt was written, but the daemon could not", "2  usage error",
              "3  the image cannot be read", "4  the spool directory cannot be written"}) {
            EXPECT_THAT(out, HasSubstr(line));
        }
    }
}

}  // namespace
}  // namespace tallyra
