// Switching the capture of real queues of the shared private scheduler: the
// PPD the scheduler keeps (its ServerRoot/ppd/Q.ppd) goes back byte for byte,
// and so do the port-monitor option and a raw queue's device URI; option
// defaults changed meanwhile stay; a queue that can take only one kind of
// capture gets that one, one that can take none is refused with its reasons;
// and tallyra-queue as an administrator sees it.
#include <InstallationConstants.h>
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CupsTestSupport.h"
#include "QueuePpd.h"
#include "QueueProducer.h"
#include "TestSupport.h"

namespace tallyra::producer {
namespace {

using test::CommandResult;
using test::runCommand;

// The raster queue of the fixtures with its driver line replaced by `line`
// (no line at all when empty).
std::string rasterPpdWith(const std::string& line) {
    std::string ppd = test::readFile(test::sourcePath("tests/fixtures/receipt-raster.ppd"));
    const std::string driver =
        "*cupsFilter: \"application/vnd.cups-raster 0 passthrough-driver\"\n";
    // The text searched for includes its newline, so an empty `line` takes the whole line out and
    // leaves no blank one. The comparison is exact: a fixture whose driver line is spelled
    // differently fails the test here instead of silently testing an unedited PPD.
    const std::size_t at = ppd.find(driver);
    if (at == std::string::npos) {
        ADD_FAILURE() << "the fixture has no driver line";
        return ppd;
    }
    ppd.replace(at, driver.size(), line);
    return ppd;
}

std::string driverLine() {
    return "*cupsFilter: \"application/vnd.cups-raster 0 passthrough-driver\"\n";
}
std::string driverPpd() {
    return rasterPpdWith("*cupsFilter: \"application/vnd.cups-raster 0 passthrough-driver\"\n");
}
std::string dashPpd() {
    return rasterPpdWith("*cupsFilter: \"application/vnd.cups-raster 0 -\"\n");
}
std::string dash2Ppd() {
    return rasterPpdWith(
        "*cupsFilter2: \"application/vnd.cups-raster application/vnd.cups-raster 0 -\"\n");
}
std::string foreignPrefilterPpd() {
    return rasterPpdWith(
        "*cupsPreFilter: \"application/vnd.cups-raster 0 rasterstamp\"\n"
        "*cupsFilter: \"application/vnd.cups-raster 0 passthrough-driver\"\n");
}
std::string noRasterPpd() { return rasterPpdWith(""); }
// A maker's port monitor of its own (for the status of a USB printer).
const std::string kMakersMonitor = "*cupsPortMonitor usb/USB status: \"usbstatus\"\n";
std::string ownMonitorPpd() { return rasterPpdWith(kMakersMonitor + driverLine()); }
// The scheduler offers tbcp for this one, through the port-monitor option.
std::string tbcpPpd() { return rasterPpdWith("*Protocols: TBCP\n" + driverLine()); }
std::string foreignPrefilterOwnMonitorPpd() {
    return rasterPpdWith(kMakersMonitor +
                         "*cupsPreFilter: \"application/vnd.cups-raster 0 rasterstamp\"\n" +
                         driverLine());
}

// Puts a CR before each LF, so "a\nb\n" becomes "a\r\nb\r\n". The input must have plain LF ends: a
// line that already ended in CR LF would get a second CR.
std::string withCrLf(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Changes the first match only and fails the test when there is none, so an expected text built
// with it cannot quietly equal the original.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no '" << from << "' in the text";
        return text;
    }
    text.replace(at, from.size(), to);
    return text;
}

class CupsQueueProducer : public ::testing::Test {
  protected:
    // A fatal failure in SetUp keeps the test body from running, so no test works on a scheduler
    // it could not reach.
    void SetUp() override { ASSERT_TRUE(cups_.connect()); }

    // A queue on file:/dev/null with the PPD text `ppd`; none: a raw queue
    // on the network's raw port (kRawQueueUri), whose jobs the receipt
    // backend can capture.
    static constexpr char kRawQueueUri[] = "socket://10.0.0.7:9100";
    ::testing::AssertionResult addQueue(const std::string& name,
                                        const std::optional<std::string>& ppd) {
        if (!ppd)
            return run({"lpadmin", "-h", cups_.address(), "-p", name, "-E", "-v", kRawQueueUri});
        const std::string file = dir_.file(name + ".ppd");
        test::writeFile(file, *ppd);
        return run({"lpadmin", "-h", cups_.address(), "-p", name, "-E", "-v", "file:/dev/null",
                    "-P", file, "-D", name + " Desk"});
    }
    ::testing::AssertionResult setDefault(const std::string& name, const std::string& option) {
        return run({"lpadmin", "-h", cups_.address(), "-p", name, "-o", option});
    }
    ::testing::AssertionResult run(const std::vector<std::string>& argv) {
        const CommandResult result = runCommand(argv);
        if (result.status == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << argv.front() << " exited with " << result.status << ": " << result.errors;
    }

    // A queue without a PPD on `uri`.
    ::testing::AssertionResult addRawQueue(const std::string& name, const std::string& uri) {
        return run({"lpadmin", "-h", cups_.address(), "-p", name, "-E", "-v", uri});
    }

    // A printer attribute of the queue as the scheduler shows it (the first
    // value), or "(none)".
    static std::string attributeOf(const std::string& name, const char* attribute) {
        struct IppDelete {
            void operator()(ipp_t* message) const { ippDelete(message); }
        };
        char uri[HTTP_MAX_URI];
        httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost",
                         ippPort(), "/printers/%s", name.c_str());
        ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                     attribute);
        const std::unique_ptr<ipp_t, IppDelete> response(
            cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/"));
        ipp_attribute_t* found = ippFindAttribute(response.get(), attribute, IPP_TAG_ZERO);
        const char* value = found ? ippGetString(found, 0, nullptr) : nullptr;
        return value ? value : "(none)";
    }
    static std::string portMonitorOf(const std::string& name) {
        return attributeOf(name, "port-monitor");
    }
    static std::string deviceUriOf(const std::string& name) {
        return attributeOf(name, "device-uri");
    }

    // The PPD as the scheduler keeps it on disk.
    static std::string ppdPath(const std::string& name) {
        return std::string(TALLYRA_TEST_RUNTIME_DIR) + "/cupsd/root/ppd/" + name + ".ppd";
    }
    // Reads the file directly and not through the scheduler, which gives the exact bytes, line
    // ends included, and an independent value to hold fetchPpd() against.
    static std::string schedulerPpd(const std::string& name) {
        return test::readFile(ppdPath(name));
    }

    test::PrivateCupsServer cups_;
    test::TempDir dir_;
};

// ---- on and off again -------------------------------------------------------------

struct RoundTripCase {
    const char* name;
    // A function and not a text, so that the fixture is read while the test runs; a missing driver
    // line then fails that test instead of going wrong while the cases are registered.
    std::string (*ppd)();
};
// GoogleTest finds this by argument type and prints the case's name; without it, it would dump the
// bytes of the struct.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class CupsQueueProducerRoundTrip : public CupsQueueProducer,
                                   public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(CupsQueueProducerRoundTrip, OffAgainTheSchedulersPpdIsTheOriginalWithTheNewDefault) {
    ASSERT_TRUE(addQueue("Front", GetParam().ppd()));
    // A default set before: the edited PPD must not undo it.
    ASSERT_TRUE(setDefault("Front", "ColorModel=Mono"));
    const std::string original = schedulerPpd("Front");
    ASSERT_NE(original.find("*DefaultColorModel: Mono"), std::string::npos) << original;
    const CommandResult deviceBefore = runCommand({"lpstat", "-h", cups_.address(), "-v", "Front"});
    ASSERT_EQ(portMonitorOf("Front"), "none");

    const QueueResult on = QueueProducer::enableQueue("Front");
    ASSERT_TRUE(on.ok()) << on.error;
    EXPECT_TRUE(on.changed);
    const std::string enabled = schedulerPpd("Front");
    EXPECT_TRUE(producerIsOn(enabled)) << enabled;
    EXPECT_TRUE(monitorIsOffered(enabled)) << enabled;
    EXPECT_EQ(portMonitorOf("Front"), kReceiptMonitorName);
    EXPECT_EQ(on.state.producer, QueueState::kOn);
    EXPECT_EQ(on.state.raw, Capture::kOn) << on.state.rawReason;
    EXPECT_NE(enabled.find("*DefaultColorModel: Mono"), std::string::npos) << enabled;
    const QueuePpdFetch fetched = QueueProducer::fetchPpd("Front");
    EXPECT_EQ(fetched.outcome, QueueOutcome::kDone) << fetched.error;
    EXPECT_EQ(fetched.ppd, enabled) << "the fetch is not what the scheduler keeps";

    const QueueResult again = QueueProducer::enableQueue("Front");
    ASSERT_TRUE(again.ok()) << again.error;
    EXPECT_FALSE(again.changed);
    EXPECT_EQ(schedulerPpd("Front"), enabled);
    EXPECT_EQ(portMonitorOf("Front"), kReceiptMonitorName);

    // A default set while the producer is on stays when it goes off.
    ASSERT_TRUE(setDefault("Front", "ColorModel=RGB"));
    const QueueResult off = QueueProducer::disableQueue("Front");
    ASSERT_TRUE(off.ok()) << off.error;
    EXPECT_TRUE(off.changed);
    EXPECT_EQ(schedulerPpd("Front"),
              replaced(original, "*DefaultColorModel: Mono", "*DefaultColorModel: RGB"));
    EXPECT_EQ(portMonitorOf("Front"), "none");
    const CommandResult deviceAfter = runCommand({"lpstat", "-h", cups_.address(), "-v", "Front"});
    EXPECT_EQ(deviceAfter.output, deviceBefore.output);
    EXPECT_NE(deviceAfter.output.find("/dev/null"), std::string::npos) << deviceAfter.output;

    const QueueResult offAgain = QueueProducer::disableQueue("Front");
    ASSERT_TRUE(offAgain.ok()) << offAgain.error;
    EXPECT_FALSE(offAgain.changed);
}

// The four PPDs differ in how the raster line is written or how lines end, and each must come back
// in its own form.
INSTANTIATE_TEST_SUITE_P(Cups, CupsQueueProducerRoundTrip,
                         ::testing::Values(RoundTripCase{"DriverFilter", driverPpd},
                                           RoundTripCase{"DashCupsFilter", dashPpd},
                                           RoundTripCase{"DashCupsFilter2", dash2Ppd},
                                           RoundTripCase{"CrLfLineEnds",
                                                         [] { return withCrLf(driverPpd()); }}),
                         test::CaseName{});

// ---- queues that can take one kind of capture, or none -------------------------

struct PartialCase {
    const char* name;
    std::string (*ppd)();
    const char* portMonitor;  // set with lpadmin before, or nothing
    QueueState::Producer rendered;
    Capture raw;
    const char* reason;  // of the kind that cannot be captured
};
void PrintTo(const PartialCase& c, std::ostream* os) { *os << c.name; }

class CupsQueueProducerPartial : public CupsQueueProducer,
                                 public ::testing::WithParamInterface<PartialCase> {};

// Enable switches on what the queue can take and says why not the rest;
// disable gives the PPD and the option back as they were.
TEST_P(CupsQueueProducerPartial, EnableSwitchesOnWhatItCanAndDisableGivesAllBack) {
    const PartialCase& c = GetParam();
    ASSERT_TRUE(addQueue("Side", c.ppd()));
    if (c.portMonitor) {
        ASSERT_TRUE(setDefault("Side", std::string("port-monitor=") + c.portMonitor));
    }
    const std::string before = schedulerPpd("Side");

    const QueueResult on = QueueProducer::enableQueue("Side");
    ASSERT_TRUE(on.ok()) << on.error;
    EXPECT_TRUE(on.changed);
    EXPECT_EQ(on.state.producer, c.rendered) << on.state.reason;
    EXPECT_EQ(on.state.raw, c.raw) << on.state.rawReason;
    const std::string& why = c.rendered == QueueState::kOn ? on.state.rawReason : on.state.reason;
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    // Another monitor stays the queue's: ours never takes its place.
    EXPECT_EQ(portMonitorOf("Side"), c.raw == Capture::kOn
                                         ? kReceiptMonitorName
                                         : (c.portMonitor ? c.portMonitor : "none"));

    const QueueResult off = QueueProducer::disableQueue("Side");
    ASSERT_TRUE(off.ok()) << off.error;
    EXPECT_TRUE(off.changed);
    EXPECT_EQ(schedulerPpd("Side"), before);
    // The option as it was (the scheduler shows a value set alone once it
    // loads the PPD again, as disable did).
    EXPECT_EQ(portMonitorOf("Side"), c.portMonitor ? c.portMonitor : "none");
}

INSTANTIATE_TEST_SUITE_P(
    Cups, CupsQueueProducerPartial,
    ::testing::Values(PartialCase{"ForeignPrefilter", foreignPrefilterPpd, nullptr,
                                  QueueState::kCannotCapture, Capture::kOn,
                                  kForeignPrefilterReason},
                      PartialCase{"NoRasterFilter", noRasterPpd, nullptr,
                                  QueueState::kCannotCapture, Capture::kOn, kNoRasterFilterReason},
                      PartialCase{"PortMonitorOfItsOwn", ownMonitorPpd, nullptr, QueueState::kOn,
                                  Capture::kCannotCapture, kForeignPortMonitorReason},
                      PartialCase{"AnotherPortMonitorSet", tbcpPpd, "tbcp", QueueState::kOn,
                                  Capture::kCannotCapture, "the port monitor 'tbcp'"},
                      // Offered, though not set: it may be at any time.
                      PartialCase{"AnotherPortMonitorOffered", tbcpPpd, nullptr, QueueState::kOn,
                                  Capture::kCannotCapture, "the port monitor 'tbcp'"}),
    test::CaseName{});

TEST_F(CupsQueueProducer, AQueueThatCanTakeNeitherIsRefusedWithBothReasons) {
    ASSERT_TRUE(addQueue("Side", foreignPrefilterOwnMonitorPpd()));
    const std::string before = schedulerPpd("Side");
    const QueueResult result = QueueProducer::enableQueue("Side");
    EXPECT_EQ(result.outcome, QueueOutcome::kCannotCapture) << result.error;
    EXPECT_FALSE(result.changed);
    EXPECT_NE(result.error.find("queue 'Side'"), std::string::npos) << result.error;
    EXPECT_NE(result.error.find(kForeignPrefilterReason), std::string::npos) << result.error;
    EXPECT_NE(result.error.find(kForeignPortMonitorReason), std::string::npos) << result.error;
    EXPECT_EQ(schedulerPpd("Side"), before);
    EXPECT_EQ(portMonitorOf("Side"), "none");

    const QueueResult off = QueueProducer::disableQueue("Side");
    EXPECT_TRUE(off.ok()) << off.error;
    EXPECT_FALSE(off.changed);
}

// ---- raw queues: the device URI ------------------------------------------------

struct RawQueueCase {
    const char* name;
    const char* uri;
};
void PrintTo(const RawQueueCase& c, std::ostream* os) { *os << c.name; }

class CupsQueueProducerRawQueue : public CupsQueueProducer,
                                  public ::testing::WithParamInterface<RawQueueCase> {};

TEST_P(CupsQueueProducerRawQueue, EnableWrapsTheDeviceUriAndDisableGivesItBackExactly) {
    const std::string uri = GetParam().uri;
    ASSERT_TRUE(addRawQueue("Till", uri));
    ASSERT_EQ(deviceUriOf("Till"), uri) << "the scheduler changed the URI itself";

    const QueueResult on = QueueProducer::enableQueue("Till");
    ASSERT_TRUE(on.ok()) << on.error;
    EXPECT_TRUE(on.changed);
    EXPECT_EQ(deviceUriOf("Till"), "tallyra:" + uri);
    EXPECT_TRUE(on.state.rawQueue);
    EXPECT_EQ(on.state.raw, Capture::kOn);
    EXPECT_FALSE(test::fileExists(ppdPath("Till"))) << "the raw queue got a PPD";

    const QueueResult again = QueueProducer::enableQueue("Till");
    ASSERT_TRUE(again.ok()) << again.error;
    EXPECT_FALSE(again.changed);
    EXPECT_EQ(deviceUriOf("Till"), "tallyra:" + uri);

    const QueueResult off = QueueProducer::disableQueue("Till");
    ASSERT_TRUE(off.ok()) << off.error;
    EXPECT_TRUE(off.changed);
    EXPECT_EQ(deviceUriOf("Till"), uri);
    EXPECT_EQ(off.state.raw, Capture::kOff);
    const QueueResult offAgain = QueueProducer::disableQueue("Till");
    ASSERT_TRUE(offAgain.ok()) << offAgain.error;
    EXPECT_FALSE(offAgain.changed);
    EXPECT_EQ(deviceUriOf("Till"), uri);
}

INSTANTIATE_TEST_SUITE_P(
    Cups, CupsQueueProducerRawQueue,
    ::testing::Values(RawQueueCase{"Socket", "socket://10.0.0.5:9100"},
                      RawQueueCase{"SocketHostName", "socket://h:9100"},
                      RawQueueCase{"SocketQueryAndEscapes",
                                   "socket://h%2Dx:9100/?waitof=false&contimeout=30&x=%41%20b"},
                      RawQueueCase{"Serial", "serial:/dev/ttyS0?baud=115200"}),
    test::CaseName{});

// The scheduler shows a device URI without its user name and password: a
// URI of a backend that may carry them is never wrapped, since the wrapped
// one would print without them; nor is a file: URI, which the scheduler
// writes itself, with no backend to wrap. Enable refuses and says why,
// status says the same, and the URI stays as it was.
TEST_F(CupsQueueProducer, AUriThatCannotGoThroughTheReceiptBackendIsNotWrapped) {
    const struct {
        const char* uri;
        const char* why;
    } cases[] = {
        {"ipp://h:631/printers/till%20one?waitjob=false&x=%41%2Fb",
         "may carry a user name or password"},
        {"https://10.0.0.5/ipp/print", "may carry a user name or password"},
        {"file:/dev/null", "writes to its file: device itself"},
        {"file:/tmp/tly%20receipts", "writes to its file: device itself"},
    };
    for (const auto& c : cases) {
        const std::string uri = c.uri;
        SCOPED_TRACE(uri);
        ASSERT_TRUE(addRawQueue("Till", uri));
        const std::string shown = deviceUriOf("Till");
        const QueueResult on = QueueProducer::enableQueue("Till");
        EXPECT_EQ(on.outcome, QueueOutcome::kCannotCapture) << on.error;
        EXPECT_FALSE(on.changed);
        EXPECT_NE(on.error.find(c.why), std::string::npos) << on.error;
        EXPECT_EQ(deviceUriOf("Till"), shown);
        const QueueListing listing = QueueProducer::queueStates();
        const auto till = std::find_if(listing.queues.begin(), listing.queues.end(),
                                       [](const QueueState& q) { return q.name == "Till"; });
        ASSERT_NE(till, listing.queues.end()) << listing.error;
        EXPECT_EQ(till->raw, Capture::kCannotCapture);
        EXPECT_NE(till->rawReason.find(c.why), std::string::npos) << till->rawReason;
    }
}

TEST_F(CupsQueueProducer, AUriWrappedAlreadyIsLeftAloneAndOnlyDisableUnwrapsIt) {
    ASSERT_TRUE(addRawQueue("Till", "tallyra:socket://10.0.0.5:9100"));
    const QueueResult on = QueueProducer::enableQueue("Till");
    ASSERT_TRUE(on.ok()) << on.error;
    EXPECT_FALSE(on.changed) << "it was on";
    EXPECT_EQ(deviceUriOf("Till"), "tallyra:socket://10.0.0.5:9100");

    // A PPD queue wrapped by hand: its raw jobs go through the backend, so
    // no monitor is added; disable unwraps it all the same.
    ASSERT_TRUE(addQueue("Front", driverPpd()));
    ASSERT_TRUE(
        run({"lpadmin", "-h", cups_.address(), "-p", "Front", "-v", "tallyra:file:/dev/null"}));
    const QueueResult front = QueueProducer::enableQueue("Front");
    ASSERT_TRUE(front.ok()) << front.error;
    EXPECT_EQ(front.state.raw, Capture::kOn);
    EXPECT_FALSE(monitorIsOffered(schedulerPpd("Front")));
    ASSERT_TRUE(QueueProducer::disableQueue("Front").ok());
    EXPECT_EQ(deviceUriOf("Front"), "file:/dev/null");
}

TEST_F(CupsQueueProducer, AQueueTheSchedulerDoesNotHaveIsNamedInTheError) {
    // Enabling and disabling have the same signature, so one loop holds both to the same outcome
    // and wording.
    for (const auto& call : {QueueProducer::enableQueue, QueueProducer::disableQueue}) {
        const QueueResult result = call("Nowhere");
        EXPECT_EQ(result.outcome, QueueOutcome::kNoSuchQueue) << result.error;
        EXPECT_NE(result.error.find("'Nowhere'"), std::string::npos) << result.error;
    }
}

TEST_F(CupsQueueProducer, StatesListEveryQueueWithWhatItCanDo) {
    ASSERT_TRUE(addQueue("Counter", driverPpd()));
    ASSERT_TRUE(addQueue("Kitchen", dash2Ppd()));
    ASSERT_TRUE(addQueue("Office", std::nullopt));
    ASSERT_TRUE(addQueue("Stamp", foreignPrefilterPpd()));
    ASSERT_TRUE(addQueue("Usb", ownMonitorPpd()));
    ASSERT_TRUE(cups_.addInstance("Counter", "copies"));
    ASSERT_TRUE(QueueProducer::enableQueue("Counter").ok());

    const QueueListing listing = QueueProducer::queueStates();
    ASSERT_EQ(listing.outcome, QueueOutcome::kDone) << listing.error;
    std::vector<std::string> lines;
    for (const QueueState& state : listing.queues) {
        lines.push_back(state.name + " " + std::to_string(state.producer) + " " + state.reason +
                        " / " + std::to_string(static_cast<int>(state.raw)) + " " +
                        state.rawReason);
    }
    const std::string on = std::to_string(static_cast<int>(Capture::kOn));
    const std::string off = std::to_string(static_cast<int>(Capture::kOff));
    const std::string cannot = std::to_string(static_cast<int>(Capture::kCannotCapture));
    const std::vector<std::string> expected = {
        "Counter " + std::to_string(QueueState::kOn) + "  / " + on + " ",
        "Kitchen " + std::to_string(QueueState::kOff) + "  / " + off + " ",
        "Office " + std::to_string(QueueState::kCannotCapture) + " " + kRawQueueReason + " / " +
            off + " ",
        "Stamp " + std::to_string(QueueState::kCannotCapture) + " " + kForeignPrefilterReason +
            " / " + off + " ",
        "Usb " + std::to_string(QueueState::kOff) + "  / " + cannot + " " +
            kForeignPortMonitorReason};
    EXPECT_EQ(lines, expected) << "(the instance Counter/copies is no queue of its own)";
}

TEST(QueueProducerUnreachable, EveryCallSaysTheSchedulerCannotBeReached) {
    const test::UnusedCupsServer nobody;
    if (nobody.address().empty()) return test::skipOrFail("no loopback port could be bound");
    // The producer's calls take no address, so the server has to be chosen before the first of
    // them.
    test::useCupsServer(nobody.address());
    const QueueResult on = QueueProducer::enableQueue("Front");
    EXPECT_EQ(on.outcome, QueueOutcome::kUnreachable);
    EXPECT_NE(on.error.find(nobody.address()), std::string::npos) << on.error;
    EXPECT_EQ(QueueProducer::disableQueue("Front").outcome, QueueOutcome::kUnreachable);
    const QueueListing listing = QueueProducer::queueStates();
    EXPECT_EQ(listing.outcome, QueueOutcome::kUnreachable);
    EXPECT_NE(listing.error.find("cannot reach the CUPS scheduler"), std::string::npos)
        << listing.error;
}

// ---- tallyra-queue, as the administrator sees it ---------------------------------

// The command reads the printer records of the build's sandbox installation.
class CupsSandboxQueueCommand : public CupsQueueProducer {
  protected:
    // The base part runs first but cannot stop this function: a failed ASSERT there returns only
    // from the base SetUp. The files are then still written, the test body is skipped, and
    // TearDown removes them.
    void SetUp() override {
        CupsQueueProducer::SetUp();
        test::writeConfigurationFile(constants::kConfigFile, test::sandboxInstallation().config);
        json::Value account = json::Value::object();
        // Only two of the queues get a record. Status must therefore show upload on for Counter,
        // upload off for Kitchen and none for the others.
        account["Counter"] = {{"username", "shop@example.test"}, {"upload", 1}};
        account["Kitchen"] = {{"username", "shop@example.test"}, {"upload", 0}};
        test::writeAccountFile(constants::kAccountFile, account);
    }
    // The results of unlink are ignored on purpose of order: one test removes the configuration
    // file itself, and a file already gone is no failure here.
    void TearDown() override {
        ::unlink(constants::kAccountFile);
        ::unlink(constants::kConfigFile);
    }

    static std::string tool() { return test::buildPath("src/tools/tallyra-queue"); }
    static CommandResult queueCommand(const std::vector<std::string>& args) {
        std::vector<std::string> argv{tool()};
        argv.insert(argv.end(), args.begin(), args.end());
        return runCommand(argv);
    }

    void addTheShop() {
        ASSERT_TRUE(addQueue("Counter", driverPpd()));
        ASSERT_TRUE(addQueue("Kitchen", dashPpd()));
        ASSERT_TRUE(addQueue("Office", std::nullopt));
        ASSERT_TRUE(addQueue("Stamp", foreignPrefilterPpd()));
        ASSERT_TRUE(addQueue("Usb", ownMonitorPpd()));
    }
};

TEST_F(CupsSandboxQueueCommand, EnableStatusAndDisableAllAsTheAdministratorSeesThem) {
    addTheShop();
    std::map<std::string, std::string> ppds;
    for (const char* queue : {"Counter", "Kitchen", "Stamp", "Usb"})
        ppds[queue] = schedulerPpd(queue);

    CommandResult result = queueCommand({"status", "Office"});
    EXPECT_EQ(result.output, "Office: capture off (raw queue); printer record: none\n");
    result = queueCommand({"status", "Usb"});
    EXPECT_EQ(result.output,
              "Usb: capture off (raw jobs cannot be captured: the PPD has a port monitor of its "
              "own); printer record: none\n");

    const std::vector<std::pair<std::string, std::string>> enabled = {
        {"Counter", "Counter: capture on: rendered and raw jobs\n"},
        {"Kitchen", "Kitchen: capture on: rendered and raw jobs\n"},
        {"Office", "Office: capture on: raw jobs (raw queue)\n"},
        {"Stamp",
         "Stamp: capture on: raw jobs only (rendered: the PPD has a raster prefilter of its "
         "own)\n"},
        {"Usb",
         "Usb: capture on: rendered jobs only (raw: the PPD has a port monitor of its own)\n"},
        {"Counter", "Counter: capture on: rendered and raw jobs (it was on)\n"}};
    for (const auto& [queue, line] : enabled) {
        result = queueCommand({"enable", queue});
        EXPECT_EQ(result.status, 0) << queue << ": " << result.errors;
        EXPECT_EQ(result.output, line);
    }
    EXPECT_TRUE(producerIsOn(schedulerPpd("Kitchen")));
    EXPECT_EQ(deviceUriOf("Office"), std::string("tallyra:") + kRawQueueUri);

    result = queueCommand({"status"});
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(result.output,
              "Counter: capture on: rendered and raw jobs; printer record: upload on\n"
              "Kitchen: capture on: rendered and raw jobs; printer record: upload off\n"
              "Office: capture on: raw jobs (raw queue); printer record: none\n"
              "Stamp: capture on: raw jobs only (rendered: the PPD has a raster prefilter of its "
              "own); printer record: none\n"
              "Usb: capture on: rendered jobs only (raw: the PPD has a port monitor of its own); "
              "printer record: none\n");

    // What the package's removal runs: every queue off, each as it was.
    result = queueCommand({"disable", "--all"});
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(result.output,
              "Counter: capture off\nKitchen: capture off\nOffice: capture off\nStamp: capture "
              "off\nUsb: capture off\n");
    EXPECT_EQ(result.errors, "");
    for (const auto& [queue, ppd] : ppds) {
        EXPECT_EQ(schedulerPpd(queue), ppd) << queue;
        EXPECT_EQ(portMonitorOf(queue), "none") << queue;
    }
    EXPECT_EQ(deviceUriOf("Office"), kRawQueueUri);
    result = queueCommand({"status", "Office"});
    EXPECT_EQ(result.output, "Office: capture off (raw queue); printer record: none\n");
}

// tallyra-status counts a raw queue whose raw jobs go through the receipt
// backend as capturing: no "upload on, but ..." for it, while a raw queue
// that captures nothing still needs attention.
TEST_F(CupsSandboxQueueCommand, TheUploadStatusCountsARawQueueCapturedThroughTheBackend) {
    ASSERT_TRUE(addRawQueue("Counter", "socket://10.0.0.5:9100"));
    ASSERT_TRUE(addRawQueue("Kitchen", "socket://10.0.0.6:9100"));
    json::Value account = json::Value::object();
    account["Counter"] = {{"username", "shop@example.test"}, {"upload", 1}};
    account["Kitchen"] = {{"username", "shop@example.test"}, {"upload", 1}};
    test::writeAccountFile(constants::kAccountFile, account);
    ASSERT_EQ(queueCommand({"enable", "Counter"}).status, 0);

    const CommandResult status = runCommand({test::buildPath("src/tools/tallyra-status")});
    EXPECT_NE(status.output.find("on (raw jobs, through the receipt backend)"), std::string::npos)
        << status.output;
    EXPECT_EQ(status.output.find("Queue Counter: upload on, but"), std::string::npos)
        << status.output;
    EXPECT_NE(status.output.find("!!  Queue Kitchen: upload on, but its jobs cannot be captured: "
                                 "raw queue (no PPD)\n"),
              std::string::npos)
        << status.output;
}

TEST_F(CupsSandboxQueueCommand, StatusWithoutItsConfigurationSaysSoAndStillListsTheQueues) {
    addTheShop();
    ::unlink(constants::kConfigFile);
    const CommandResult result = queueCommand({"status"});
    EXPECT_EQ(result.status, 0) << result.errors;
    const std::string firstLine = result.output.substr(0, result.output.find('\n'));
    EXPECT_TRUE(firstLine.starts_with("The printer records cannot be read: ")) << result.output;
    EXPECT_NE(firstLine.find(constants::kConfigFile), std::string::npos) << firstLine;
    EXPECT_NE(result.output.find("\nCounter: capture off; printer record: unknown\n"),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("\nOffice: capture off (raw queue); printer record: unknown\n"),
              std::string::npos)
        << result.output;
}

struct ExitCase {
    const char* name;
    std::vector<std::string> args;
    // The cases expect 64 for a wrong command line, 1 for a queue that is missing or cannot
    // capture, 69 when the scheduler does not answer and 77 for a caller without the rights.
    int status;
    const char* error;  // a part of what standard error says
    bool asNobody;      // run as an unprivileged user without groups
    bool noScheduler;   // CUPS_SERVER names a port where nothing answers
};
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class CupsSandboxQueueCommandExit : public CupsSandboxQueueCommand,
                                    public ::testing::WithParamInterface<ExitCase> {};

TEST_P(CupsSandboxQueueCommandExit, EachCauseHasItsStatusAndSaysWhy) {
    const ExitCase& c = GetParam();
    addTheShop();
    ASSERT_TRUE(addQueue("Locked", foreignPrefilterOwnMonitorPpd()));
    const std::string counter = schedulerPpd("Counter");
    std::vector<std::string> argv;
    const test::UnusedCupsServer unused;
    if (c.noScheduler) {
        if (unused.address().empty()) return test::skipOrFail("no loopback port could be bound");
        argv = {"env", "CUPS_SERVER=" + unused.address()};
    }
    if (c.asNobody) {
        if (::geteuid() != 0) return test::skipOrFail("not root: cannot run as another user");
        argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    argv.push_back(tool());
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const CommandResult result = runCommand(argv);
    EXPECT_EQ(result.status, c.status) << result.output << result.errors;
    EXPECT_NE(result.errors.find(c.error), std::string::npos) << result.errors;
    EXPECT_EQ(schedulerPpd("Counter"), counter);
}

INSTANTIATE_TEST_SUITE_P(
    CupsSandbox, CupsSandboxQueueCommandExit,
    ::testing::Values(
        ExitCase{"NoCommand", {}, 64, "Try 'tallyra-queue --help'", false, false},
        ExitCase{
            "UnknownCommand", {"start", "Counter"}, 64, "unknown command 'start'", false, false},
        ExitCase{"EnableWithoutQueue", {"enable"}, 64, "Try 'tallyra-queue --help'", false, false},
        ExitCase{"DisableAllWithAQueue",
                 {"disable", "--all", "Counter"},
                 64,
                 "Try 'tallyra-queue --help'",
                 false,
                 false},
        ExitCase{"NeitherKindOfCapture",
                 {"enable", "Locked"},
                 1,
                 "queue 'Locked' cannot be captured: rendered jobs: the PPD has a raster "
                 "prefilter of its own; raw jobs: the PPD has a port monitor of its own",
                 false,
                 false},
        ExitCase{"NoSuchQueue", {"enable", "Nowhere"}, 1, "no queue 'Nowhere'", false, false},
        ExitCase{"NoScheduler",
                 {"enable", "Counter"},
                 69,
                 "cannot reach the CUPS scheduler",
                 false,
                 true},
        ExitCase{"NotAnAdministrator",
                 {"enable", "Counter"},
                 77,
                 "only root and members of group",
                 true,
                 false},
        ExitCase{"StatusNotAnAdministrator",
                 {"status"},
                 77,
                 "only root and members of group",
                 true,
                 false}),
    test::CaseName{});

// ---- every name the scheduler takes ---------------------------------------------

std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

struct NameCase {
    const char* name;
    std::string queue;    // as the scheduler takes it
    std::string display;  // as the tool writes it
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class CupsSandboxQueueName : public CupsSandboxQueueCommand,
                             public ::testing::WithParamInterface<NameCase> {};

// Each request about a queue must carry its name encoded exactly once: encoded
// twice, "Kassé" becomes "Kass%25C3%25A9", a queue the scheduler does not
// have, whose PPD it cannot find either. The queue starts with the producer
// on, as a registration leaves it.
TEST_P(CupsSandboxQueueName, StatusDisableAndEnableReachTheQueuesOwnPpd) {
    const NameCase& c = GetParam();
    std::string problem;
    const std::optional<std::string> on = enableProducer(driverPpd(), &problem);
    ASSERT_TRUE(on) << problem;
    ASSERT_TRUE(addQueue(c.queue, *on));

    CommandResult result = queueCommand({"status", c.queue});
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(result.output,
              c.display + ": capture on: rendered jobs only (raw: off); printer record: none\n");

    result = queueCommand({"disable", c.queue});
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(result.output, c.display + ": capture off\n");
    const std::string off = schedulerPpd(c.queue);
    EXPECT_FALSE(producerIsOn(off)) << off;
    result = queueCommand({"status", c.queue});
    EXPECT_EQ(result.output, c.display + ": capture off; printer record: none\n");

    result = queueCommand({"enable", c.queue});
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(result.output, c.display + ": capture on: rendered and raw jobs\n");
    EXPECT_TRUE(producerIsOn(schedulerPpd(c.queue))) << schedulerPpd(c.queue);
    EXPECT_EQ(portMonitorOf(c.queue), kReceiptMonitorName);
    result = queueCommand({"disable", c.queue});
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(schedulerPpd(c.queue), off);

    // What the package's removal runs.
    result = queueCommand({"enable", c.queue});
    ASSERT_EQ(result.status, 0) << result.errors;
    result = queueCommand({"disable", "--all"});
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(result.output, c.display + ": capture off\n");
    EXPECT_EQ(schedulerPpd(c.queue), off);
    EXPECT_EQ(portMonitorOf(c.queue), "none");
}

INSTANTIATE_TEST_SUITE_P(
    CupsSandbox, CupsSandboxQueueName,
    ::testing::Values(
        NameCase{"NonAscii", "Kassé", "Kassé"}, NameCase{"Latin1Byte", "Kass\xE9", "Kass\\xE9"},
        NameCase{"Percent", "Pct%41", "Pct%41"},
        NameCase{"PercentOfAnEscape", "Till%2541", "Till%2541"},
        NameCase{"PercentOfASpace", "Front%20Desk", "Front%20Desk"},
        NameCase{"Plus", "Bar+Grill", "Bar+Grill"},
        NameCase{"Ampersand", "Fish&Chips", "Fish&Chips"}, NameCase{"Brackets", "[Till]", "[Till]"},
        NameCase{"At", "Till@Front", "Till@Front"}, NameCase{"Marks", "Till!$;=", "Till!$;="},
        NameCase{"AngleBrackets", "Till<2>", "Till<2>"},
        // 127 bytes, the longest name the scheduler takes.
        NameCase{"Longest", repeated("é", 63) + "1", repeated("é", 63) + "1"}),
    test::CaseName{});

// ---- classes ----------------------------------------------------------------------

// The class K2 of the printers Lane and Till. The scheduler lists it before
// them.
class CupsSandboxQueueClass : public CupsSandboxQueueCommand {
  protected:
    void SetUp() override {
        CupsSandboxQueueCommand::SetUp();
        ASSERT_TRUE(addQueue("Lane", driverPpd()));
        ASSERT_TRUE(addQueue("Till", dashPpd()));
        for (const char* member : {"Lane", "Till"}) {
            ASSERT_TRUE(run({"lpadmin", "-h", cups_.address(), "-p", member, "-c", "K2"}));
        }
    }
};

TEST_F(CupsSandboxQueueClass, StatusNamesTheClassAndItsPrintersHaveTheirOwnState) {
    ASSERT_EQ(queueCommand({"enable", "Lane"}).status, 0);
    const CommandResult result = queueCommand({"status"});
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(result.output,
              std::string("K2: a class (printers 'Lane', 'Till'): a receipt is made on the printer "
                          "that prints the job; printer record: none\n"
                          "Lane: capture on: rendered and raw jobs; printer record: none\n"
                          "Till: capture off; printer record: none\n"));

    const QueueListing listing = QueueProducer::queueStates();
    ASSERT_EQ(listing.outcome, QueueOutcome::kDone) << listing.error;
    ASSERT_EQ(listing.queues.size(), 3U);
    EXPECT_TRUE(listing.queues[0].isClass);
    EXPECT_EQ(listing.queues[0].members, (std::vector<std::string>{"Lane", "Till"}));
    EXPECT_FALSE(listing.queues[1].isClass);
}

TEST_F(CupsSandboxQueueClass, EnableAndDisableOfTheClassSayWhatToDoInsteadAndChangeNothing) {
    ASSERT_EQ(queueCommand({"enable", "Lane"}).status, 0);
    const std::string lane = schedulerPpd("Lane");
    const std::string till = schedulerPpd("Till");
    for (const char* command : {"enable", "disable"}) {
        const CommandResult result = queueCommand({command, "K2"});
        EXPECT_EQ(result.status, 1) << command << ": " << result.output;
        EXPECT_EQ(result.output, "") << command;
        EXPECT_NE(result.errors.find("'K2' is a class (printers 'Lane', 'Till'): " +
                                     std::string(command) + " its printers instead"),
                  std::string::npos)
            << result.errors;
        EXPECT_EQ(schedulerPpd("Lane"), lane) << command;
        EXPECT_EQ(schedulerPpd("Till"), till) << command;
    }
    EXPECT_EQ(QueueProducer::enableQueue("K2").outcome, QueueOutcome::kClass);
    EXPECT_EQ(QueueProducer::disableQueue("K2").outcome, QueueOutcome::kClass);
    EXPECT_EQ(QueueProducer::fetchPpd("K2").outcome, QueueOutcome::kClass);
}

TEST_F(CupsSandboxQueueClass, DisableAllSwitchesThePrintersOffAndPassesTheClassBy) {
    const std::string lane = schedulerPpd("Lane");
    const std::string till = schedulerPpd("Till");
    ASSERT_EQ(queueCommand({"enable", "Lane"}).status, 0);
    ASSERT_EQ(queueCommand({"enable", "Till"}).status, 0);
    const CommandResult result = queueCommand({"disable", "--all"});
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(result.output, "Lane: capture off\nTill: capture off\n");
    EXPECT_EQ(result.errors, "");
    EXPECT_EQ(schedulerPpd("Lane"), lane);
    EXPECT_EQ(schedulerPpd("Till"), till);
}

// ---- disable --all checks its work --------------------------------------------

// A PPD of `bytes` or more that names the producer.
std::string oversizedProducerPpd(std::size_t bytes) {
    std::string ppd = driverPpd();
    const std::size_t firstLine = ppd.find('\n') + 1;
    std::string padding =
        std::string("*cupsPreFilter: \"") + kCupsRasterType + " 0 " + kReceiptFilterName + "\"\n";
    const std::string comment = "*% a PPD far larger than any real one\n";
    padding.reserve(bytes + comment.size());
    while (padding.size() < bytes) padding += comment;
    ppd.insert(firstLine, padding);
    return ppd;
}

TEST_F(CupsSandboxQueueCommand, DisableAllEndsByNamingEveryQueueThatMayStillRunTheProducer) {
    ASSERT_TRUE(addQueue("Counter", driverPpd()));
    const std::string counter = schedulerPpd("Counter");
    ASSERT_TRUE(QueueProducer::enableQueue("Counter").ok());
    // Edited by hand on the scheduler's disk: its first line no longer is
    // "*PPD-Adobe", so the scheduler refuses every edited copy of it.
    ASSERT_TRUE(addQueue("Odd", driverPpd()));
    ASSERT_TRUE(QueueProducer::enableQueue("Odd").ok());
    test::writeFile(ppdPath("Odd"), "\n" + schedulerPpd("Odd"));
    // Larger than the tool reads.
    ASSERT_TRUE(addQueue("Big", oversizedProducerPpd(std::size_t{17} << 20)));
    // Wrapped by hand around nothing: no URI to give back.
    ASSERT_TRUE(addRawQueue("Wrapped", "tallyra:"));

    // A PPD that cannot be read is no raw queue and no queue "that was off".
    CommandResult result = queueCommand({"disable", "Big"});
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_EQ(result.output, "");
    EXPECT_NE(result.errors.find("cannot read the PPD of queue 'Big': it is larger than"),
              std::string::npos)
        << result.errors;
    result = queueCommand({"status", "Big"});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.output.starts_with("Big: capture state unknown (cannot read the PPD"))
        << result.output;

    result = queueCommand({"disable", "--all"});
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_EQ(result.output, "Counter: capture off\n");
    EXPECT_EQ(schedulerPpd("Counter"), counter);
    EXPECT_EQ(portMonitorOf("Counter"), "none");
    EXPECT_NE(result.errors.find("the device URI of queue 'Wrapped' names the receipt backend "
                                 "and nothing else"),
              std::string::npos)
        << result.errors;
    const std::string warning =
        "tallyra-queue: WARNING: 3 queues may still use the receipt capture, and every job of "
        "such a queue stops once tallyra-receipt-filter, tallyra-receipt-monitor and the "
        "backend tallyra are gone:\n"
        "tallyra-queue:   Big: cannot tell (cannot read the PPD of queue 'Big': it is larger "
        "than 16777216 bytes)\n"
        "tallyra-queue:   Odd: its PPD still names the producer; its PPD still offers the "
        "receipt monitor; its port monitor is still the receipt monitor\n"
        "tallyra-queue:   Wrapped: its device URI still goes through the receipt backend\n";
    EXPECT_TRUE(result.errors.ends_with(warning)) << result.errors;
}

TEST_F(CupsSandboxQueueCommand, HelpSaysHowRawJobsAreCapturedAndListsTheExitStatuses) {
    const CommandResult result = queueCommand({"--help"});
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(result.output.find("never captured"), std::string::npos) << result.output;
    for (const char* part : {"raw jobs", kReceiptMonitorName, "tallyra:URI", kReceiptFilterName}) {
        EXPECT_NE(result.output.find(part), std::string::npos) << part;
    }
    for (const char* status : {"  64  ", "  69  ", "  77  "}) {
        EXPECT_NE(result.output.find(status), std::string::npos) << status;
    }
    const CommandResult version = queueCommand({"--version"});
    EXPECT_EQ(version.output, std::string("tallyra-queue ") + constants::kVersion + "\n");
}

}  // namespace
}  // namespace tallyra::producer
