// Saving through the file-writing helper, seen from the helper's side of the
// socket: a stand-in helper in the test listens on a real UNIX socket and
// keeps what arrives; the write step can be replaced to see every write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CipherManager.h"
#include "DiagnosticLog.h"
#include "IndependentCipher.h"
#include "PrinterRecord.h"
#include "SaveAnswer.h"
#include "TallyraManager.h"
#include "TestSupport.h"
#include "UniqueFd.h"
#include "UnixSocket.h"

namespace tallyra::app {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kPause(50);

std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// A dictionary whose pretty JSON text (two-space indents) is exactly `size`
// bytes long: a way to aim at block boundaries, not what the checks compare.
json::Value dictionaryOfTextSize(std::size_t size) {
    json::Value d = json::Value::object();
    d["p"] = "";
    const std::size_t base = d.dump(2).size();
    EXPECT_GE(size, base);
    d["p"] = std::string(size - base, 'x');
    EXPECT_EQ(d.dump(2).size(), size);
    return d;
}

json::Value printerRecord(const std::string& user) {
    return test::printerRecord({{"username", user}});
}

// Stands in for the file-writing helper: accepts one connection on a real
// UNIX socket and reads until the client closes, then sends `answer` (the
// helper's "saved" by default; nothing, as a helper from before the answer
// did) and closes; or it reads only `readLimit` bytes and then closes early.
// With `holdOpen` it sends nothing and keeps the connection until it goes.
class HelperStandIn {
  public:
    explicit HelperStandIn(const std::string& path,
                           std::size_t readLimit = std::numeric_limits<std::size_t>::max(),
                           std::string answer = std::string(1, save_answer::kSaved),
                           bool holdOpen = false)
        : readLimit_(readLimit), answer_(std::move(answer)), holdOpen_(holdOpen) {
        listenFd_.reset(::socket(AF_UNIX, SOCK_STREAM, 0));
        struct sockaddr_un address;
        if (!unixSocketAddress(path, address) ||
            ::bind(listenFd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listenFd_.get(), 4) != 0) {
            ADD_FAILURE() << "cannot listen on " << path << ": " << std::strerror(errno);
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~HelperStandIn() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    // Waits until the connection has ended (ends one that is held open) and
    // returns what arrived.
    Bytes received() {
        if (holdOpen_) stop_ = true;
        if (thread_.joinable()) thread_.join();
        return received_;
    }
    int connections() const { return connections_; }

  private:
    void serve() {
        struct pollfd p = {listenFd_.get(), POLLIN, 0};
        while (!stop_) {
            if (::poll(&p, 1, 20) == 1) break;
        }
        if (stop_) return;
        const UniqueFd connection(::accept(listenFd_.get(), nullptr, nullptr));
        if (!connection.valid()) return;
        ++connections_;
        std::uint8_t chunk[65536];
        while (received_.size() < readLimit_) {
            const std::size_t want = std::min(sizeof chunk, readLimit_ - received_.size());
            const ssize_t n = ::read(connection.get(), chunk, want);
            if (n < 0) return;
            if (n == 0) {
                if (!answer_.empty()) {
                    (void)::send(connection.get(), answer_.data(), answer_.size(), MSG_NOSIGNAL);
                }
                while (holdOpen_ && !stop_) std::this_thread::sleep_for(milliseconds(20));
                return;
            }
            received_.insert(received_.end(), chunk, chunk + n);
        }
    }

    std::size_t readLimit_;
    std::string answer_;
    bool holdOpen_;
    UniqueFd listenFd_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    Bytes received_;
    std::thread thread_;
};

// Standard error of this process, kept in a file while the capture lives.
class StderrCapture {
  public:
    StderrCapture() : file_(dir_.file("stderr")) {
        std::fflush(stderr);
        saved_.reset(::dup(STDERR_FILENO));
        const UniqueFd file(::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        ::dup2(file.get(), STDERR_FILENO);
    }
    ~StderrCapture() { restore(); }
    std::string text() {
        restore();
        return test::readFile(file_);
    }

  private:
    void restore() {
        if (!saved_.valid()) return;
        std::fflush(stderr);
        ::dup2(saved_.get(), STDERR_FILENO);
        saved_.reset();
    }
    test::TempDir dir_;
    std::string file_;
    UniqueFd saved_;
};

using LogRecorder = test::LogCapture;

// The replaced write step: records each call, passes at most `maxPerCall`
// bytes on to the real socket, and fails at call `failAtCall` with
// `failResult`.
struct RecordedWrite {
    Bytes data;  // what the step was asked to send
    Clock::time_point at;
};
struct WriteStep {
    std::size_t maxPerCall = std::numeric_limits<std::size_t>::max();
    int failAtCall = -1;
    ssize_t failResult = -1;
    std::vector<RecordedWrite> calls;
};
WriteStep gStep;

ssize_t recordingWrite(int socket, const void* data, std::size_t length) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    gStep.calls.push_back({Bytes(bytes, bytes + length), Clock::now()});
    if (static_cast<int>(gStep.calls.size()) - 1 == gStep.failAtCall) {
        errno = EIO;
        return gStep.failResult;
    }
    return ::send(socket, data, std::min(length, gStep.maxPerCall), MSG_NOSIGNAL);
}

class WriteParamTest : public ::testing::Test {
  protected:
    void SetUp() override { gStep = WriteStep{}; }
    void TearDown() override { TallyraManager::setSocketWriteForTesting(nullptr); }

    void useRecordingWrite(std::size_t maxPerCall, int failAtCall = -1, ssize_t failResult = -1) {
        gStep = WriteStep{};
        gStep.maxPerCall = maxPerCall;
        gStep.failAtCall = failAtCall;
        gStep.failResult = failResult;
        TallyraManager::setSocketWriteForTesting(&recordingWrite);
    }

    test::TempDir dir_;
    Installation installation_ = test::installationUnder(dir_.path());
};

// ---- no helper to talk to ----------------------------------------------------

struct AbsentCase {
    const char* name;
    enum { kNoSocketFile, kNobodyListening, kPathTooLong } kind;
    const char* expectedError;
    int expectedCode;
    const char* expectedDescription;  // part of what the user is told
};
void PrintTo(const AbsentCase& c, std::ostream* os) { *os << c.name; }

class WriteParamNoHelperTest : public WriteParamTest,
                               public ::testing::WithParamInterface<AbsentCase> {};

TEST_P(WriteParamNoHelperTest, ReportsConnectAndLeavesTheFileAlone) {
    const AbsentCase& c = GetParam();
    const json::Value before = {{"Q1", printerRecord("old")}};
    test::writeAccountFile(installation_.paths.accountFile, before);
    const std::string fileBefore = test::readFile(installation_.paths.accountFile);
    if (c.kind == AbsentCase::kNobodyListening) {
        // A socket left behind by a helper that is gone.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un address;
        ASSERT_TRUE(unixSocketAddress(installation_.paths.helperSocket, address));
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    } else if (c.kind == AbsentCase::kPathTooLong) {
        installation_.paths.helperSocket = dir_.path() + "/" + std::string(120, 's');
    }

    const std::size_t descriptors = openDescriptors();
    StderrCapture capture;
    Error failure;
    const bool saved =
        TallyraManager::writeParam({{"Q1", printerRecord("new")}}, installation_, &failure);
    const std::string err = capture.text();

    EXPECT_FALSE(saved);
    EXPECT_NE(err.find(std::string("connect: ") + c.expectedError), std::string::npos) << err;
    EXPECT_EQ(failure.domain, kSaveErrorDomain);
    EXPECT_EQ(failure.code, c.expectedCode) << failure.description;
    EXPECT_NE(failure.description.find(c.expectedDescription), std::string::npos)
        << failure.description;
    EXPECT_NE(failure.description.find(installation_.paths.helperSocket), std::string::npos)
        << "the socket is not named: " << failure.description;
    EXPECT_EQ(openDescriptors(), descriptors) << "the socket was not closed";
    EXPECT_EQ(test::readFile(installation_.paths.accountFile), fileBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteParamNoHelperTest,
    ::testing::Values(AbsentCase{"NoSocketFile", AbsentCase::kNoSocketFile,
                                 "No such file or directory", ENOENT,
                                 "file-writing helper (tallyra-write-file-helper) is not running"},
                      AbsentCase{"NobodyListening", AbsentCase::kNobodyListening,
                                 "Connection refused", ECONNREFUSED,
                                 "file-writing helper (tallyra-write-file-helper) is not running"},
                      AbsentCase{"PathTooLong", AbsentCase::kPathTooLong, "File name too long",
                                 ENAMETOOLONG, "is too long for a socket"}),
    test::CaseName{});

// ---- a helper that does not take the save -----------------------------------

// Listens on a real UNIX socket and never reads: it accepts and holds every
// connection, or, with `accepting` false, leaves them in its listen queue of
// `backlog`.
class StuckHelper {
  public:
    StuckHelper(const std::string& path, int backlog, bool accepting) {
        listenFd_.reset(::socket(AF_UNIX, SOCK_STREAM, 0));
        struct sockaddr_un address;
        if (!unixSocketAddress(path, address) ||
            ::bind(listenFd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listenFd_.get(), backlog) != 0) {
            ADD_FAILURE() << "cannot listen on " << path << ": " << std::strerror(errno);
        }
        if (accepting) thread_ = std::thread([this] { acceptAndHold(); });
    }
    ~StuckHelper() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int accepted() const { return accepted_; }

  private:
    void acceptAndHold() {
        struct pollfd p = {listenFd_.get(), POLLIN, 0};
        while (!stop_) {
            if (::poll(&p, 1, 20) != 1) continue;
            UniqueFd fd(::accept(listenFd_.get(), nullptr, nullptr));
            if (!fd.valid()) continue;
            held_.push_back(std::move(fd));
            ++accepted_;
        }
    }

    UniqueFd listenFd_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::vector<UniqueFd> held_;  // the thread's own until it has ended
    std::thread thread_;
};

// A client of the test's own, connected (and so queued) to `path`; -1 when
// the connection was not taken at once.
int connectWithoutWaiting(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    struct sockaddr_un address;
    if (!unixSocketAddress(path, address) ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct StuckCase {
    const char* name;
    enum { kNeverReads, kListenQueueFull } kind;
};
void PrintTo(const StuckCase& c, std::ostream* os) { *os << c.name; }

class WriteParamStuckHelperTest : public WriteParamTest,
                                  public ::testing::WithParamInterface<StuckCase> {};

// The connection and the sending together end within the save's limit of
// five seconds, whether the helper leaves the connection in its listen queue
// or takes it and never reads; the user is told the helper did not take the
// data.
TEST_P(WriteParamStuckHelperTest, GivesUpWithinTheLimitAndSaysSo) {
    const StuckCase& c = GetParam();
    const json::Value before = {{"Q1", printerRecord("old")}};
    test::writeAccountFile(installation_.paths.accountFile, before);
    const std::string fileBefore = test::readFile(installation_.paths.accountFile);
    const std::string& path = installation_.paths.helperSocket;

    const bool full = c.kind == StuckCase::kListenQueueFull;
    StuckHelper helper(path, full ? 0 : 4, !full);
    int queued = -1;
    json::Value dictionary = {{"Q1", printerRecord("new")}};
    if (full) {
        // A listen queue of 0 holds one connection; the next one waits.
        queued = connectWithoutWaiting(path);
        ASSERT_GE(queued, 0) << std::strerror(errno);
        const int probe = connectWithoutWaiting(path);
        ASSERT_LT(probe, 0) << "the listen queue is not full";
        ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
    } else {
        // Far more than the socket buffers hold.
        dictionary = dictionaryOfTextSize(std::size_t{8} * 1024 * 1024);
    }

    const std::size_t descriptors = openDescriptors();
    StderrCapture capture;
    Error failure;
    const auto start = Clock::now();
    const bool saved = TallyraManager::writeParam(dictionary, installation_, &failure);
    const auto took = Clock::now() - start;
    const std::string err = capture.text();

    EXPECT_FALSE(saved);
    EXPECT_GE(took, std::chrono::seconds(4)) << "gave up before the limit";
    EXPECT_LT(took, std::chrono::seconds(10)) << "not bounded by the limit";
    EXPECT_EQ(failure.domain, kSaveErrorDomain);
    if (full) {
        EXPECT_EQ(failure.code, EAGAIN) << failure.description;
        EXPECT_NE(err.find("connect: "), std::string::npos) << err;
        EXPECT_EQ(helper.accepted(), 0);
    } else {
        EXPECT_TRUE(failure.code == EAGAIN || failure.code == ETIMEDOUT) << failure.code;
        EXPECT_EQ(helper.accepted(), 1);
    }
    EXPECT_NE(failure.description.find(
                  "The file-writing helper did not take the account data within 5 seconds"),
              std::string::npos)
        << failure.description;
    // The stand-in still holds its end of an accepted connection.
    EXPECT_EQ(openDescriptors(), descriptors + static_cast<std::size_t>(helper.accepted()))
        << "the socket was not closed";
    EXPECT_EQ(test::readFile(installation_.paths.accountFile), fileBefore);
    if (queued >= 0) ::close(queued);
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteParamStuckHelperTest,
                         ::testing::Values(StuckCase{"NeverReads", StuckCase::kNeverReads},
                                           StuckCase{"ListenQueueFull",
                                                     StuckCase::kListenQueueFull}),
                         test::CaseName{});

// ---- what goes over the socket ---------------------------------------------

struct SizeCase {
    const char* name;
    json::Value (*make)();
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class WriteParamContentTest : public WriteParamTest,
                              public ::testing::WithParamInterface<SizeCase> {};

// Checked without the writer's cipher and printer (IndependentCipher.h):
// whole AES blocks, the padding right, the text the dictionary's.
TEST_P(WriteParamContentTest, SendsWholeBlocksThatDecryptToTheDictionary) {
    const json::Value dictionary = GetParam().make();
    HelperStandIn helper(installation_.paths.helperSocket);

    ASSERT_TRUE(TallyraManager::writeParam(dictionary, installation_));
    const Bytes received = helper.received();

    EXPECT_EQ(test::saveMismatch(received, dictionary), std::nullopt)
        << received.size() << " bytes arrived";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteParamContentTest,
    ::testing::Values(
        SizeCase{"EmptyDictionary", [] { return json::Value::object(); }},
        SizeCase{"TwoPrinterRecords",
                 [] {
                     return json::Value{{"Q1", printerRecord("a")}, {"Q2", printerRecord("b")}};
                 }},
        SizeCase{"Text100", [] { return dictionaryOfTextSize(100); }},
        SizeCase{"Text111", [] { return dictionaryOfTextSize(111); }},
        SizeCase{"Text112", [] { return dictionaryOfTextSize(112); }},
        SizeCase{"Text70000", [] { return dictionaryOfTextSize(70000); }}),
    test::CaseName{});

TEST_F(WriteParamTest, SerialisationFailureLogsAndConnectsToNobody) {
    HelperStandIn helper(installation_.paths.helperSocket);
    LogRecorder log;
    const json::Value dictionary = {{"Q1", {{"username", std::string("bad \xff byte")}}}};

    EXPECT_FALSE(TallyraManager::writeParam(dictionary, installation_));

    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(
                  "[NSJSONSerialization dataWithJSONObject:options:error: failed. error = ", 0),
              0u)
        << lines[0];
    EXPECT_GT(
        lines[0].size(),
        std::strlen("[NSJSONSerialization dataWithJSONObject:options:error: failed. error = "))
        << "the error's description is missing";
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(helper.connections(), 0);
}

// ---- the write loop ----------------------------------------------------------

struct PartialCase {
    const char* name;
    std::size_t textSize;
    std::size_t maxPerCall;
};
void PrintTo(const PartialCase& c, std::ostream* os) { *os << c.name; }

class WriteParamPartialTest : public WriteParamTest,
                              public ::testing::WithParamInterface<PartialCase> {};

TEST_P(WriteParamPartialTest, SendsTheRestFromTheFirstUnsentBytePausingAfterEachWrite) {
    const PartialCase& c = GetParam();
    const json::Value dictionary = dictionaryOfTextSize(c.textSize);
    HelperStandIn helper(installation_.paths.helperSocket);
    useRecordingWrite(c.maxPerCall);

    ASSERT_TRUE(TallyraManager::writeParam(dictionary, installation_));
    const auto returned = Clock::now();

    const Bytes expected = helper.received();
    ASSERT_EQ(test::saveMismatch(expected, dictionary), std::nullopt);
    const auto& calls = gStep.calls;
    ASSERT_EQ(calls.size(), (expected.size() + c.maxPerCall - 1) / c.maxPerCall);
    std::size_t sent = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE("write " + std::to_string(i));
        // Each write offers the whole unsent rest, starting at the first unsent byte.
        EXPECT_EQ(calls[i].data, Bytes(expected.begin() + static_cast<long>(sent), expected.end()));
        sent += std::min(c.maxPerCall, expected.size() - sent);
        const auto next = i + 1 < calls.size() ? calls[i + 1].at : returned;
        EXPECT_GE(next - calls[i].at, kPause) << "no pause after this write";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteParamPartialTest,
                         ::testing::Values(PartialCase{"OneBlockInThreeWrites", 13, 7},
                                           PartialCase{"SevenBlocksInThreeWrites", 100, 40},
                                           PartialCase{"WholeInOneWrite", 100, 1000}),
                         test::CaseName{});

struct FailureCase {
    const char* name;
    std::size_t maxPerCall;
    int failAtCall;
    ssize_t failResult;
    const char* logged;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class WriteParamFailedWriteTest : public WriteParamTest,
                                  public ::testing::WithParamInterface<FailureCase> {};

TEST_P(WriteParamFailedWriteTest, LogsStopsAndReportsFailure) {
    const FailureCase& c = GetParam();
    const json::Value dictionary = dictionaryOfTextSize(100);
    HelperStandIn helper(installation_.paths.helperSocket);
    LogRecorder log;
    useRecordingWrite(c.maxPerCall, c.failAtCall, c.failResult);
    const std::size_t descriptors = openDescriptors();

    EXPECT_FALSE(TallyraManager::writeParam(dictionary, installation_));

    EXPECT_EQ(log.lines(), std::vector<std::string>{c.logged});
    ASSERT_EQ(gStep.calls.size(), static_cast<std::size_t>(c.failAtCall) + 1)
        << "wrote on after the failure";
    // The first write is offered the whole ciphertext.
    const Bytes expected = gStep.calls.front().data;
    EXPECT_EQ(test::saveMismatch(expected, dictionary), std::nullopt);
    const std::size_t before =
        std::min(expected.size(), c.maxPerCall * static_cast<std::size_t>(c.failAtCall));
    EXPECT_EQ(helper.received(),
              Bytes(expected.begin(), expected.begin() + static_cast<long>(before)));
    EXPECT_EQ(openDescriptors(), descriptors) << "the socket was not closed";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteParamFailedWriteTest,
    ::testing::Values(FailureCase{"FirstWriteFails", 1000, 0, -1, "write returned -1"},
                      FailureCase{"FailsAfterAPartialTransfer", 48, 1, -1, "write returned -1"},
                      FailureCase{"WriteMovesNothing", 48, 1, 0, "write returned 0"}),
    test::CaseName{});

// ---- the helper's answer -------------------------------------------------------

// Only the helper's "saved" makes a save: its answer to a failed save, a
// close without an answer (a helper from before the answer, or one that
// stopped) and no answer at all fail it, each with words that fit the cause
// (a full disk is not a missing group membership).
struct AnswerCase {
    const char* name;
    std::string answer;  // empty: closes without one
    bool holdOpen;       // keeps the connection and never answers
    bool saved;
    int code;
    const char* description;  // part of what the user is told
    bool namesTheFile;
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class WriteParamAnswerTest : public WriteParamTest,
                             public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(WriteParamAnswerTest, OnlyTheSavedAnswerIsASave) {
    const AnswerCase& c = GetParam();
    const json::Value dictionary = {{"Q1", printerRecord("new")}};
    HelperStandIn helper(installation_.paths.helperSocket, std::numeric_limits<std::size_t>::max(),
                         c.answer, c.holdOpen);
    LogRecorder log;
    const std::size_t descriptors = openDescriptors();

    Error failure;
    const bool saved = TallyraManager::writeParam(dictionary, installation_, &failure);

    EXPECT_EQ(saved, c.saved) << failure.description;
    // The whole content went out before the answer was awaited.
    EXPECT_EQ(test::saveMismatch(helper.received(), dictionary), std::nullopt);
    EXPECT_EQ(openDescriptors(), descriptors) << "the socket was not closed";
    if (c.saved) {
        EXPECT_TRUE(log.lines().empty()) << log.lines().front();
        return;
    }
    EXPECT_EQ(failure.domain, kSaveErrorDomain);
    EXPECT_EQ(failure.code, c.code) << failure.description;
    EXPECT_NE(failure.description.find(c.description), std::string::npos) << failure.description;
    EXPECT_EQ(failure.description.find("members of group"), std::string::npos)
        << "blames the group membership: " << failure.description;
    EXPECT_EQ(failure.description.find(installation_.paths.accountFile) != std::string::npos,
              c.namesTheFile)
        << failure.description;
    EXPECT_EQ(log.lines().size(), 1u) << "the failure is not logged once";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteParamAnswerTest,
    ::testing::Values(
        AnswerCase{"Saved", "0", false, true, 0, "", false},
        // The byte is the answer; anything after it is not read.
        AnswerCase{"SavedAndMore", "0S", false, true, 0, "", false},
        AnswerCase{"NoSpace", "S", false, false, ENOSPC, ": No space left on device.", true},
        AnswerCase{"NotPermitted", "P", false, false, EACCES,
                   "permission denied, or a read-only file system", true},
        AnswerCase{"NoDirectory", "D", false, false, ENOTDIR,
                   "its directory is missing and cannot be made", true},
        AnswerCase{"NotAFile", "F", false, false, EISDIR, "(a directory) lies at its path", true},
        AnswerCase{"IoError", "I", false, false, EIO, ": Input/output error.", true},
        AnswerCase{"ContentRefused", "R", false, false, EBADMSG,
                   "refused the account data as incomplete or malformed", false},
        AnswerCase{"UnknownAnswer", "x", false, false, EPROTO,
                   "gave an answer that this application does not know", false},
        AnswerCase{"ClosedWithoutAnswer", "", false, false, EPROTO,
                   "closed the connection without confirming the save", false},
        // Waits for the save's limit (five seconds) and no longer.
        AnswerCase{"NeverAnswers", "", true, false, EAGAIN,
                   "did not take the account data within 5 seconds", false}),
    test::CaseName{});

// The real write step against a helper that reads a little and hangs up:
// the failed write ends the save and the process goes on.
TEST_F(WriteParamTest, HelperClosingEarlyFailsTheSaveWithoutSigpipe) {
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    struct sigaction saved {};
    ASSERT_EQ(::sigaction(SIGPIPE, &defaultAction, &saved), 0);

    // Far more than the socket buffers hold, so the client is still writing
    // when the helper hangs up.
    const json::Value dictionary = dictionaryOfTextSize(std::size_t{4} * 1024 * 1024);
    HelperStandIn helper(installation_.paths.helperSocket, 1000);
    LogRecorder log;

    Error failure;
    const bool savedOk = TallyraManager::writeParam(dictionary, installation_, &failure);
    ::sigaction(SIGPIPE, &saved, nullptr);

    EXPECT_FALSE(savedOk);
    EXPECT_EQ(helper.received().size(), 1000u);
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "write returned -1");
    // A helper that hangs up is one that refused the peer.
    EXPECT_EQ(failure.domain, kSaveErrorDomain);
    EXPECT_TRUE(failure.code == EPIPE || failure.code == ECONNRESET) << failure.code;
    EXPECT_NE(failure.description.find("The file-writing helper refused the connection"),
              std::string::npos)
        << failure.description;
    EXPECT_NE(failure.description.find("members of group lpadmin"), std::string::npos)
        << failure.description;
}

}  // namespace
}  // namespace tallyra::app
