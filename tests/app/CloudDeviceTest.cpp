// Device creation and device connection against real HTTP servers on
// loopback: preconditions, the request as it reaches the server, every kind
// of answer, redirects, the queues the handler and the completion run on, and
// TLS with the configuration's CA file.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "CloudTestSupport.h"

namespace tallyra::app {
namespace {

using test::Identity;
using test::Outcome;

using CloudDevice = test::CloudClientTest;

// Lets one test body cover both device calls; start() and pathOf() turn the value into the member
// to call and the path to expect.
enum class Call { kCreation, kConnection };

// The completion is moved on, so each call of start() needs a fresh one, usually from
// recordInto().
void start(TallyraManager& client, Call call, CloudCompletion completion) {
    if (call == Call::kCreation) {
        client.creationAndConnectionWithCompletion(std::move(completion));
    } else {
        client.connectionWithCompletion(std::move(completion));
    }
}

// Serves as the route to register, the path the request must arrive at and the trace label, so the
// three cannot drift apart.
const char* pathOf(Call call) { return call == Call::kCreation ? "/devices" : "/devices/connect"; }

// A logged-in client that also holds a device, so that "unchanged" and
// "absent" differ after a call.
const Identity kBefore{"old-session",       "old-key",       "old-id",
                       "old-name",          "old-device-id", "old-device-name",
                       "old-device-session"};

// Every member differs from the matching device value in kBefore, so an assignment that did not
// happen shows up.
const char kCreated[] =
    R"({"result":{"device_id":"dev-1","name":"Counter 1","session":"dsess-1"}})";
// The device_id differs from both "old-device-id" and "dev-1": a connection that took over the
// answer's id would end with "dev-other" and fail the comparison.
const char kConnected[] =
    R"({"result":{"device_id":"dev-other","name":"Counter 1","session":"dsess-2"}})";

// ---- preconditions ---------------------------------------------------------

struct PreconditionCase {
    // Also the test's name through the generator at the end of the table, so it must be unique
    // there and hold only letters, digits or underscores.
    const char* what;
    Call call;
    // A pointer to the Identity member that is cleared before the call; all the others keep their
    // kBefore values, so each case tests one missing value.
    std::optional<std::string> Identity::*missing;
    // The complete log output expected: this line once and nothing else.
    const char* logLine;
};
// gtest finds this by argument-dependent lookup and prints the case's name instead of the struct's
// raw bytes.
void PrintTo(const PreconditionCase& c, std::ostream* os) { *os << c.what; }

// Combines the client fixture, with its run loop, and the table parameter; TEST_P needs both in
// one class.
class CloudDevicePrecondition : public test::CloudClientTest,
                                public ::testing::WithParamInterface<PreconditionCase> {};

TEST_P(CloudDevicePrecondition, LogsOneLineSendsNothingAndNeverCompletes) {
    const PreconditionCase& c = GetParam();
    test::LoopbackServer server;
    // The server would answer any POST with a good result, so a request that slipped out would be
    // seen in the request list and could also change the client's device values.
    server.routes().Post(".*", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kCreated, "application/json");
    });
    server.start();

    Identity before = kBefore;
    // Member access binds tighter than the pointer-to-member operator, so this reads as
    // before.*(c.missing).
    before.*c.missing = std::nullopt;
    auto client = clientFor(server.origin());
    before.applyTo(*client);
    test::LogCapture log;
    auto outcome = std::make_shared<Outcome>();
    start(*client, c.call, recordInto(outcome));
    // That something does not happen cannot be waited for, so the loop runs for a fixed time in
    // which a stray completion or request could still turn up.
    loop_.runFor(std::chrono::milliseconds(300));

    EXPECT_EQ(log.lines(), std::vector<std::string>{c.logLine});
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(outcome->calls, 0);
    // Compares every recorded value, including the cleared one, which must still be absent.
    EXPECT_EQ(Identity::of(*client), before);
}

// The two calls need different values: creation needs the retailer's name and session, connection
// needs the retailer's id and session and the device id. Their messages differ too, so a check
// made in the wrong call fails on the log line.
INSTANTIATE_TEST_SUITE_P(
    Table, CloudDevicePrecondition,
    ::testing::Values(PreconditionCase{"creationWithoutRetailerName", Call::kCreation,
                                       &Identity::retailerName, "Not logined"},
                      PreconditionCase{"creationWithoutRetailerSession", Call::kCreation,
                                       &Identity::retailerSession, "Not logined"},
                      PreconditionCase{"connectionWithoutRetailerId", Call::kConnection,
                                       &Identity::retailerId, "param is nil."},
                      PreconditionCase{"connectionWithoutRetailerSession", Call::kConnection,
                                       &Identity::retailerSession, "param is nil."},
                      PreconditionCase{"connectionWithoutDeviceId", Call::kConnection,
                                       &Identity::deviceId, "param is nil."}),
    [](const ::testing::TestParamInfo<PreconditionCase>& info) { return info.param.what; });

// A session without a key: nothing half-formed goes out, and the caller hears
// the cloud client error (not silence).
TEST_F(CloudDevice, DeviceCallWithoutRetailerKeySendsNothingAndReportsTheCloudError) {
    // One server serves both passes of the loop; the check after the loop therefore covers
    // creation and connection together.
    test::LoopbackServer server;
    server.routes().Post(".*", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kCreated, "application/json");
    });
    server.start();
    for (Call call : {Call::kCreation, Call::kConnection}) {
        SCOPED_TRACE(pathOf(call));
        Identity before = kBefore;
        before.retailerKey = std::nullopt;
        auto client = clientFor(server.origin());
        before.applyTo(*client);
        test::LogCapture log;
        auto outcome = std::make_shared<Outcome>();
        start(*client, call, recordInto(outcome));
        // Checked before the loop gets to run: even an error known at once must be delivered
        // later, never from inside the call that the caller is still in.
        EXPECT_EQ(outcome->calls, 0) << "the completion ran inside the call";
        ASSERT_TRUE(waitForCompletion(outcome));

        EXPECT_EQ(outcome->calls, 1);
        EXPECT_FALSE(outcome->result.has_value());
        ASSERT_TRUE(outcome->error.has_value());
        EXPECT_EQ(*outcome->error, TallyraManager::cloudClientError());
        // Only the number of lines is fixed here, not the wording.
        EXPECT_EQ(log.lines().size(), 1u);
        // The key must still be absent and the old device values must still be there: a call that
        // fails this way neither fills in nor clears anything.
        EXPECT_EQ(Identity::of(*client), before);
    }
    EXPECT_TRUE(server.requests().empty());
}

// ---- answers ---------------------------------------------------------------

enum class Expect { kResult, kCloudError };

// One row of the answer table. The trailing members have defaults, so a row without a redirect can
// stop after the expected outcome or the device values.
struct DeviceCase {
    const char* what;
    Call call;
    int status;  // of the first answer; 3xx redirects to "/moved"
    std::string body;
    // kCloudError also means that no property changes; kResult means that the parsed body is
    // handed over and the device values follow the row.
    Expect expect;
    // Device properties afterwards (id, name, session), for kResult.
    std::array<std::optional<std::string>, 3> device{};
    // Matters only for rows with a 3xx status; in the others "/moved" is registered as well but
    // must not be visited.
    int finalStatus = 200;  // of "/moved"
    std::string finalBody = "";
};
void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.what; }

class CloudDeviceAnswers : public test::CloudClientTest,
                           public ::testing::WithParamInterface<DeviceCase> {};

// Starts from a client that already holds a device, sends one call and checks three things
// together: what the completion gets, how often each path was asked and which properties changed.
TEST_P(CloudDeviceAnswers, CompletionAndPropertiesFollowTheAnswer) {
    const DeviceCase& c = GetParam();
    test::LoopbackServer server;
    server.routes().Post(pathOf(c.call), [&](const httplib::Request&, httplib::Response& res) {
        res.status = c.status;
        // Only redirect rows carry a Location, so a client that followed it on another status
        // would have nowhere to go.
        if (c.status >= 300 && c.status < 400) res.set_header("Location", "/moved");
        res.set_content(c.body, "application/json");
    });
    auto moved = [&](const httplib::Request&, httplib::Response& res) {
        res.status = c.finalStatus;
        res.set_content(c.finalBody, "application/json");
    };
    // Registered for both methods because a client may turn a POST into a GET on 301 or 302, while
    // 307 keeps the method. Either way the row reaches the same final answer.
    server.routes().Get("/moved", moved);
    server.routes().Post("/moved", moved);
    server.start();

    auto client = clientFor(server.origin());
    kBefore.applyTo(*client);
    auto outcome = std::make_shared<Outcome>();
    start(*client, c.call, recordInto(outcome));
    ASSERT_TRUE(waitForCompletion(outcome));

    EXPECT_EQ(outcome->calls, 1);
    // The test's own thread drives the loop, so equality means that the completion was delivered
    // there and not on a worker thread.
    EXPECT_EQ(outcome->thread, std::this_thread::get_id());
    // Also shows that a failed answer, such as 500, is not tried again.
    EXPECT_EQ(server.countTo(pathOf(c.call)), 1u);
    const bool redirected = c.status >= 300 && c.status < 400;
    EXPECT_EQ(server.countTo("/moved"), redirected ? 1u : 0u) << "a redirect is followed once";

    if (c.expect == Expect::kCloudError) {
        EXPECT_FALSE(outcome->result.has_value());
        ASSERT_TRUE(outcome->error.has_value());
        EXPECT_EQ(*outcome->error, TallyraManager::cloudClientError());
        // A rejected answer leaves the previous device in place even when its body holds a
        // complete new one, as in the 201, 400 and 500 rows.
        EXPECT_EQ(Identity::of(*client), kBefore);
    } else {
        EXPECT_FALSE(outcome->error.has_value());
        ASSERT_TRUE(outcome->result.has_value());
        // The caller gets the whole document, not just its "result" member. In
        // creationBodyIsNumber that is the plain number 7.
        EXPECT_EQ(*outcome->result, json::Value::parse(redirected ? c.finalBody : c.body));
        // The retailer values stay as they were, and the three device values come from the row. An
        // empty entry means cleared, not kept: in creationMembersNotStrings the id 17 and the
        // object session leave both absent, while "Counter 1" becomes the name.
        Identity expected = kBefore;
        expected.deviceId = c.device[0];
        expected.deviceName = c.device[1];
        expected.deviceSession = c.device[2];
        EXPECT_EQ(Identity::of(*client), expected);
    }
}

// In the order id, name, session, as the test indexes them.
const std::array<std::optional<std::string>, 3> kCreatedDevice{"dev-1", "Counter 1", "dsess-1"};
// A connection never changes deviceId, whatever the answer holds.
const std::array<std::optional<std::string>, 3> kConnectedDevice{"old-device-id", "Counter 1",
                                                                 "dsess-2"};

// The first rows show that only 200 counts as success, not 201, and that the body must be valid
// UTF-8 and JSON: C3 opens a two-byte sequence that 28 cannot continue. Any JSON document with
// status 200 is then a result, even an error object or a bare number; what it lacks clears the
// device values, except the id on a connection. In the redirect rows the last answer decides:
// creationRedirectToFailure has a good body at 301 but ends in 500.
INSTANTIATE_TEST_SUITE_P(
    Table, CloudDeviceAnswers,
    ::testing::Values(
        DeviceCase{"creationStatus201", Call::kCreation, 201, kCreated, Expect::kCloudError},
        DeviceCase{"connectionStatus201", Call::kConnection, 201, kConnected, Expect::kCloudError},
        DeviceCase{"creationStatus400", Call::kCreation, 400, kCreated, Expect::kCloudError},
        DeviceCase{"connectionStatus401", Call::kConnection, 401, kConnected, Expect::kCloudError},
        DeviceCase{"creationStatus500", Call::kCreation, 500, kCreated, Expect::kCloudError},
        DeviceCase{"creationNotJson", Call::kCreation, 200, "<html>maintenance</html>",
                   Expect::kCloudError},
        DeviceCase{"connectionEmptyBody", Call::kConnection, 200, "", Expect::kCloudError},
        DeviceCase{"creationNotUtf8", Call::kCreation, 200,
                   "{\"result\":{\"device_id\":\"\xC3\x28\"}}", Expect::kCloudError},
        DeviceCase{"creationFullResult", Call::kCreation, 200, kCreated, Expect::kResult,
                   kCreatedDevice},
        DeviceCase{"connectionResultWithDeviceId", Call::kConnection, 200, kConnected,
                   Expect::kResult, kConnectedDevice},
        DeviceCase{"creationErrorWithoutResult",
                   Call::kCreation,
                   200,
                   R"({"error":{"code":403,"message":"no more devices"}})",
                   Expect::kResult,
                   {std::nullopt, std::nullopt, std::nullopt}},
        DeviceCase{"connectionErrorWithoutResult",
                   Call::kConnection,
                   200,
                   R"({"error":{"code":404}})",
                   Expect::kResult,
                   {"old-device-id", std::nullopt, std::nullopt}},
        DeviceCase{"creationMembersNotStrings",
                   Call::kCreation,
                   200,
                   R"({"result":{"device_id":17,"name":"Counter 1","session":{"s":1}}})",
                   Expect::kResult,
                   {std::nullopt, "Counter 1", std::nullopt}},
        DeviceCase{"connectionResultNotObject",
                   Call::kConnection,
                   200,
                   R"({"result":[1,2]})",
                   Expect::kResult,
                   {"old-device-id", std::nullopt, std::nullopt}},
        DeviceCase{"creationBodyIsNumber",
                   Call::kCreation,
                   200,
                   "7",
                   Expect::kResult,
                   {std::nullopt, std::nullopt, std::nullopt}},
        DeviceCase{"creationRedirect302Followed", Call::kCreation, 302, "", Expect::kResult,
                   kCreatedDevice, 200, kCreated},
        DeviceCase{"connectionRedirect307Followed", Call::kConnection, 307, "", Expect::kResult,
                   kConnectedDevice, 200, kConnected},
        DeviceCase{"creationRedirectToFailure",
                   Call::kCreation,
                   301,
                   kCreated,
                   Expect::kCloudError,
                   {},
                   500,
                   kCreated}),
    [](const ::testing::TestParamInfo<DeviceCase>& info) { return info.param.what; });

// ---- requests ----------------------------------------------------------------

TEST_F(CloudDevice, RequestsCarryTheRetailerValuesMethodAndLimits) {
    // What one call must send; declared inside the test because nothing else uses it.
    struct Case {
        Call call;
        std::map<std::string, std::string> params;
        // The idle limit is the one that differs between the calls: 30 s for creation, 10 s for
        // connection. The total limit of 60 s is the same and is checked directly.
        std::chrono::milliseconds idle;
    };
    // The values hold characters with a meaning in a query. Sent unescaped, "k&1+2=3" would arrive
    // as key "k" plus a second parameter, so equality after the server's decoding proves the
    // escaping. Only the connection sends device_id.
    const Case cases[] = {
        {Call::kCreation, {{"key", "k&1+2=3"}, {"session", "s 1%"}}, std::chrono::seconds(30)},
        {Call::kConnection,
         {{"key", "k&1+2=3"}, {"session", "s 1%"}, {"device_id", "dev/7"}},
         std::chrono::seconds(10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(pathOf(c.call));
        // A new server for each pass, so that exactly one recorded request belongs to the call
        // under test.
        test::LoopbackServer server;
        server.routes().Post(pathOf(c.call), [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kCreated, "application/json");
        });
        server.start();
        std::vector<HttpRequest> sent;
        // Limits and the redirect setting never reach the server, so the observer's first callback
        // copies the request as it is handed to the HTTP layer.
        setHttpAsyncObserver({[&](const HttpRequest& r) { sent.push_back(r); }, {}, {}});

        auto client = clientFor(server.origin());
        Identity before = kBefore;
        before.retailerKey = "k&1+2=3";
        before.retailerSession = "s 1%";
        before.deviceId = "dev/7";
        before.applyTo(*client);
        auto outcome = std::make_shared<Outcome>();
        start(*client, c.call, recordInto(outcome));
        ASSERT_TRUE(waitForCompletion(outcome));
        ASSERT_FALSE(outcome->error.has_value()) << outcome->error->description;

        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        const auto& r = requests[0];
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, pathOf(c.call));
        // With an empty body the parameters can only have come from the query, although the method
        // is POST.
        EXPECT_TRUE(r.body.empty());
        const std::map<std::string, std::string> received(r.params.begin(), r.params.end());
        // Compares the full set, so an extra parameter fails as well as a missing or badly escaped
        // one.
        EXPECT_EQ(received, c.params);
        EXPECT_NE(r.header("User-Agent"), "CorvelCloud") << "the login's headers are not added";
        EXPECT_NE(r.header("Content-Type"), "application/json");
        // The retailer properties are only read.
        EXPECT_EQ(client->retailerKey(), before.retailerKey);
        EXPECT_EQ(client->retailerSession(), before.retailerSession);
        EXPECT_EQ(client->retailerId(), before.retailerId);
        EXPECT_EQ(client->retailerName(), before.retailerName);

        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].idleTimeout, c.idle);
        EXPECT_EQ(sent[0].totalTimeout, std::chrono::seconds(60));
        EXPECT_TRUE(sent[0].followRedirects);
        // Detaches the observer before `sent`, which its callback holds by reference, ends with
        // this pass.
        setHttpAsyncObserver({});
    }
}

// A failure below HTTP keeps its own domain and code, unlike a bad answer, which becomes
// cloudClientError(). Callers can thus tell an unreachable server from one that answered badly.
TEST_F(CloudDevice, TransportErrorReachesTheCompletionUnchanged) {
    // Nothing listens on this port, so loopback refuses the connection at once and the test needs
    // no timeout.
    const std::string origin = "http://127.0.0.1:" + std::to_string(test::unusedLoopbackPort());
    for (Call call : {Call::kCreation, Call::kConnection}) {
        SCOPED_TRACE(pathOf(call));
        auto client = clientFor(origin);
        kBefore.applyTo(*client);
        auto outcome = std::make_shared<Outcome>();
        start(*client, call, recordInto(outcome));
        ASSERT_TRUE(waitForCompletion(outcome));
        EXPECT_FALSE(outcome->result.has_value());
        ASSERT_TRUE(outcome->error.has_value());
        EXPECT_TRUE(outcome->error->is(kURLErrorDomain, kURLErrorCannotConnectToHost))
            << outcome->error->domain << " " << outcome->error->code;
        EXPECT_EQ(Identity::of(*client), kBefore);
    }
}

// The handler runs off the main thread; the completion runs on the main
// thread, after the call has returned and never on the handler's thread, and
// sees the device properties already assigned.
TEST_F(CloudDevice, HandlerRunsOffTheMainThreadAndCompletionOnIt) {
    test::LoopbackServer server;
    server.routes().Post("/devices", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kCreated, "application/json");
    });
    server.start();

    // Guards handlerThread, which is written on the handler's thread and read by the test.
    std::mutex m;
    std::thread::id handlerThread;
    // Set by the test right after the call returns and read inside the completion; a completion
    // run from within the call would still find it false.
    std::atomic<bool> callReturned{false};
    // The second callback records the thread it is invoked on, which stands for the handler's
    // thread.
    setHttpAsyncObserver({{},
                          [&] {
                              std::lock_guard lock(m);
                              handlerThread = std::this_thread::get_id();
                          },
                          {}});
    auto client = clientFor(server.origin());
    kBefore.applyTo(*client);
    bool sawCallReturned = false;
    std::optional<std::string> deviceIdSeen;
    auto outcome = std::make_shared<Outcome>();
    auto record = recordInto(outcome);
    // Holds the client by value, so the shared pointer keeps it alive until the completion has
    // run. The locals are held by reference, which works because the test waits for the completion
    // before it returns.
    client->creationAndConnectionWithCompletion([&, client](auto result, auto error) {
        sawCallReturned = callReturned;
        // Read inside the completion, not after the wait, because the point is that the new id is
        // already assigned when the caller is told. An assignment made afterwards would show
        // "old-device-id" here.
        deviceIdSeen = client->deviceId();
        record(std::move(result), std::move(error));
    });
    callReturned = true;
    ASSERT_TRUE(waitForCompletion(outcome));

    std::lock_guard lock(m);
    // A default-constructed id stands for no thread. Without this check the next one would also
    // pass if the handler had never run.
    EXPECT_NE(handlerThread, std::thread::id()) << "the handler never ran";
    EXPECT_NE(handlerThread, std::this_thread::get_id())
        << "the device handler runs off the main thread";
    EXPECT_EQ(outcome->thread, std::this_thread::get_id());
    EXPECT_TRUE(sawCallReturned);
    EXPECT_EQ(deviceIdSeen, "dev-1");
}

// ---- TLS -------------------------------------------------------------------

// A self-signed certificate for 127.0.0.1, made once for the suite.
class CloudDeviceTls : public test::CloudClientTest {
  protected:
    // Only records whether the certificate could be made; SetUp() acts on it for each test, so the
    // tests report it themselves.
    static void SetUpTestSuite() {
        certDir_ = new test::TempDir;
        // The address is also given as an IP entry because a client that connects to a numeric
        // address looks for it among the certificate's alternative names.
        certMade_ = test::makeSelfSignedCertificate(
            certDir_->file("cert.pem"), certDir_->file("key.pem"), "127.0.0.1", "IP:127.0.0.1");
    }
    // Runs after the last test of the suite, when no server or client needs the certificate files
    // any more.
    static void TearDownTestSuite() {
        delete certDir_;
        certDir_ = nullptr;
    }
    void SetUp() override {
        test::CloudClientTest::SetUp();
        if (!certMade_) {
            // Returns before the server is built, so tls_ stays null; the reset in TearDown() does
            // nothing then.
            return test::skipOrFail("the openssl command could not make a test certificate");
        }
        tls_ = std::make_unique<test::LoopbackServer>(
            test::LoopbackServer::Tls{certDir_->file("cert.pem"), certDir_->file("key.pem")});
    }
    // Undoes SetUp() in reverse: the server goes first, while the base fixture is still whole.
    void TearDown() override {
        tls_.reset();
        test::CloudClientTest::TearDown();
    }
    // Separate from SetUp() so that a test can register its routes before the server starts;
    // returns the origin that clients are given.
    std::string startTls() { return tls_->start(); }
    // Builds the client from an Installation of its own because the CA file must be in the
    // configuration before create(). With `trusted` false only that setting is left out, so two
    // clients of one origin differ in nothing else.
    std::shared_ptr<TallyraManager> tlsClient(const std::string& origin, bool trusted) {
        Installation inst = test::installationUnder(dir_.path());
        inst.config.cloudApiOrigin = origin;
        if (trusted) inst.config.caFile = certDir_->file("cert.pem");
        auto client = TallyraManager::create(inst);
        kBefore.applyTo(*client);
        return client;
    }

    // Static because the suite-wide functions set them without a fixture object; inline allows the
    // definition inside the class.
    static inline test::TempDir* certDir_ = nullptr;
    static inline bool certMade_ = false;
    std::unique_ptr<test::LoopbackServer> tls_;
};

// Two clients ask the same running server, first without and then with its certificate as CA file.
// Since only that setting differs, the refusal comes from the missing trust and not from the
// server or the route.
TEST_F(CloudDeviceTls, TheConfiguredCaFileIsTrustedAndNothingElse) {
    tls_->routes().Post("/devices/connect", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kConnected, "application/json");
    });
    const std::string origin = startTls();

    auto untrusted = tlsClient(origin, false);
    auto refused = std::make_shared<Outcome>();
    untrusted->connectionWithCompletion(recordInto(refused));
    ASSERT_TRUE(waitForCompletion(refused));
    ASSERT_TRUE(refused->error.has_value());
    EXPECT_TRUE(refused->error->is(kURLErrorDomain, kURLErrorSecureConnectionFailed))
        << refused->error->code << " " << refused->error->description;

    auto trusted = tlsClient(origin, true);
    auto accepted = std::make_shared<Outcome>();
    trusted->connectionWithCompletion(recordInto(accepted));
    ASSERT_TRUE(waitForCompletion(accepted));
    ASSERT_FALSE(accepted->error.has_value()) << accepted->error->description;
    // Starts as "old-device-session", so the new value shows that the answer came through the TLS
    // connection and was applied.
    EXPECT_EQ(trusted->deviceSession(), "dsess-2");
}

// The device calls' query carries the retailer key and session: a redirect
// from https to plain http is not followed.
TEST_F(CloudDeviceTls, RedirectNeverLeavesHttps) {
    // The plain server would answer with a good device for POST and for GET, whichever method a
    // followed redirect used. Following it would therefore end in success and leave a recorded
    // request, and both are checked.
    test::LoopbackServer plain;
    plain.routes().Post("/devices", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kCreated, "application/json");
    });
    plain.routes().Get("/devices", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kCreated, "application/json");
    });
    plain.start();
    // An absolute URL, since a relative Location would stay on the https origin.
    const std::string target = plain.origin() + "/devices";
    tls_->routes().Post("/devices", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", target);
    });
    const std::string origin = startTls();

    // Trusted, so that the first request gets through TLS and the failure can only come from the
    // redirect.
    auto client = tlsClient(origin, true);
    auto outcome = std::make_shared<Outcome>();
    client->creationAndConnectionWithCompletion(recordInto(outcome));
    ASSERT_TRUE(waitForCompletion(outcome));
    EXPECT_FALSE(outcome->result.has_value());
    // Some error must arrive, but its domain and code are left open.
    ASSERT_TRUE(outcome->error.has_value());
    EXPECT_TRUE(plain.requests().empty()) << "the key and session went out in the clear";
    EXPECT_EQ(Identity::of(*client), kBefore);
}

}  // namespace
}  // namespace tallyra::app
