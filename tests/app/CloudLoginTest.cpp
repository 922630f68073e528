// Retailer login against real HTTP servers on loopback: the request as it
// reaches the server, every kind of answer, the queues the handler and the
// completion run on, and a machine that is not connected to any network.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "CloudTestSupport.h"

namespace tallyra::app {
namespace {

using test::Identity;
using test::Outcome;

// The four values differ from one another and from those in kBefore, so a property filled from the
// wrong member, or not filled at all, shows up in the comparison.
const char kFullResult[] =
    R"({"result":{"key":"key-1","name":"Shop One","retailer_id":"ret-1","session":"sess-1"}})";

// What every login case starts from, so that "unchanged" and "absent" differ.
const Identity kBefore{"old-session",       "old-key",       "old-id",
                       "old-name",          "old-device-id", "old-device-name",
                       "old-device-session"};

// kResult means that the completion gets the parsed body and no error, which includes an error
// object sent with status 400 or 401. kCloudError means that it gets cloudClientError() and no
// result.
enum class Expect { kResult, kCloudError };

// One server answer and its outcome. expect is stated per row because status alone does not decide
// it: a 400 with a JSON object is kResult, a 400 with an HTML page is kCloudError. Rows that leave
// out retailer get four empty optionals.
struct LoginCase {
    const char* what;
    int status;
    std::string contentType;
    std::string body;
    Expect expect;
    // Retailer properties afterwards (key, name, id, session); ignored for
    // kCloudError, where all seven must be unchanged.
    std::array<std::optional<std::string>, 4> retailer{};
};
void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.what; }

class CloudLoginAnswers : public test::CloudClientTest,
                          public ::testing::WithParamInterface<LoginCase> {};

TEST_P(CloudLoginAnswers, CompletionAndPropertiesFollowTheAnswer) {
    const LoginCase& c = GetParam();
    test::LoopbackServer server;
    server.routes().Get("/retailers/login", [&](const httplib::Request&, httplib::Response& res) {
        res.status = c.status;
        if (c.status == 302) res.set_header("Location", "/elsewhere");
        res.set_content(c.body, c.contentType);
    });
    // This target answers with a complete login result, so following the redirect would change the
    // outcome as well as the request count.
    server.routes().Get("/elsewhere", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kFullResult, "application/json");
    });
    server.start();

    test::LogCapture log;
    auto client = clientFor(server.origin());
    kBefore.applyTo(*client);
    auto outcome = std::make_shared<Outcome>();
    client->loginWithName("shop@example.test", "secret-pw", recordInto(outcome));
    ASSERT_TRUE(waitForCompletion(outcome));

    EXPECT_EQ(outcome->calls, 1);
    EXPECT_EQ(outcome->thread, std::this_thread::get_id());
    EXPECT_EQ(server.countTo("/retailers/login"), 1u);
    EXPECT_EQ(server.countTo("/elsewhere"), 0u) << "a redirect of the login is never followed";
    EXPECT_TRUE(log.lines().empty()) << "login writes no log line";

    if (c.expect == Expect::kCloudError) {
        EXPECT_FALSE(outcome->result.has_value());
        ASSERT_TRUE(outcome->error.has_value());
        EXPECT_EQ(*outcome->error, TallyraManager::cloudClientError());
        EXPECT_EQ(Identity::of(*client), kBefore);
    } else {
        EXPECT_FALSE(outcome->error.has_value());
        ASSERT_TRUE(outcome->result.has_value());
        // The completion receives the whole body, not just its result member.
        EXPECT_EQ(*outcome->result, json::Value::parse(c.body));
        // An accepted answer overwrites the four retailer properties, clearing those it has no
        // string for, while the three device properties keep their kBefore values. The indexes
        // follow the order key, name, id, session, which is not the order used to fill kBefore.
        Identity expected = kBefore;
        expected.retailerKey = c.retailer[0];
        expected.retailerName = c.retailer[1];
        expected.retailerId = c.retailer[2];
        expected.retailerSession = c.retailer[3];
        EXPECT_EQ(Identity::of(*client), expected);
    }
}

const std::string kJson = "application/json";
const std::array<std::optional<std::string>, 4> kAllAbsent{};
const std::array<std::optional<std::string>, 4> kAllFromResult{"key-1", "Shop One", "ret-1",
                                                               "sess-1"};

// The rows with 201, 302, 403, 404 and 500 fail although their body is a complete result. With 200
// or 400, a body that does not parse as JSON fails too: the HTML page, the empty body, the bytes
// FF FE. A body that does parse is a result even when it is a bare string or an array. Members are
// judged one by one: in status200MembersNotStrings the key 5, the name null and the session array
// leave their properties absent, while ret-9 is still stored.
INSTANTIATE_TEST_SUITE_P(
    Table, CloudLoginAnswers,
    ::testing::Values(
        LoginCase{"status201", 201, kJson, kFullResult, Expect::kCloudError},
        LoginCase{"status302NotFollowed", 302, kJson, kFullResult, Expect::kCloudError},
        LoginCase{"status403", 403, kJson, kFullResult, Expect::kCloudError},
        LoginCase{"status404", 404, kJson, kFullResult, Expect::kCloudError},
        LoginCase{"status500", 500, kJson, kFullResult, Expect::kCloudError},
        LoginCase{"status400ErrorPage", 400, "text/html", "<html><body>Bad Request</body></html>",
                  Expect::kCloudError},
        LoginCase{"status200EmptyBody", 200, kJson, "", Expect::kCloudError},
        LoginCase{"status200NotUtf8", 200, kJson,
                  "{\"result\":{\"key\":\"\xFF\xFE\",\"name\":\"n\",\"retailer_id\":\"r\","
                  "\"session\":\"s\"}}",
                  Expect::kCloudError},
        LoginCase{"status400ErrorObject", 400, kJson,
                  R"({"error":{"code":400,"message":"missing"}})", Expect::kResult, kAllAbsent},
        LoginCase{"status401ErrorObject", 401, kJson, R"({"error":{"code":401,"message":"wrong"}})",
                  Expect::kResult, kAllAbsent},
        LoginCase{"status200WithoutResult", 200, kJson, R"({"status":"ok"})", Expect::kResult,
                  kAllAbsent},
        LoginCase{"status200FullResult", 200, kJson, kFullResult, Expect::kResult, kAllFromResult},
        LoginCase{"status200ResultLacksSession",
                  200,
                  kJson,
                  R"({"result":{"key":"key-1","name":"Shop One","retailer_id":"ret-1"}})",
                  Expect::kResult,
                  {"key-1", "Shop One", "ret-1", std::nullopt}},
        LoginCase{"status200MembersNotStrings",
                  200,
                  kJson,
                  R"({"result":{"key":5,"name":null,"retailer_id":"ret-9","session":["s"]}})",
                  Expect::kResult,
                  {std::nullopt, std::nullopt, "ret-9", std::nullopt}},
        LoginCase{"status200ResultNull", 200, kJson, R"({"result":null})", Expect::kResult,
                  kAllAbsent},
        LoginCase{"status200ResultString", 200, kJson, R"({"result":"sess-1"})", Expect::kResult,
                  kAllAbsent},
        LoginCase{"status200BodyIsString", 200, kJson, R"("just text")", Expect::kResult,
                  kAllAbsent},
        LoginCase{"status200BodyIsArray", 200, kJson, R"([{"result":{"key":"k"}}])",
                  Expect::kResult, kAllAbsent}),
    [](const ::testing::TestParamInfo<LoginCase>& info) { return info.param.what; });

using CloudLogin = test::CloudClientTest;

TEST_F(CloudLogin, RequestCarriesTheCredentialsHeadersAndLimits) {
    test::LoopbackServer server;
    server.routes().Get(
        "/retailers/login", [](const httplib::Request& req, httplib::Response& res) {
            // The handler compares decoded parameters. On a mismatch it answers 401 with a JSON
            // object, which the client still delivers as a result, so the session check further
            // down is what proves the sign-in.
            const bool known = req.get_param_value("user_name") == "shop+1@example.test" &&
                               req.get_param_value("password") == "p&ss=w+rd 100% caf\xC3\xA9";
            res.status = known ? 200 : 401;
            res.set_content(known ? kFullResult : R"({"error":{"code":401}})", "application/json");
        });
    server.start();

    std::vector<HttpRequest> sent;
    // Only the first of the three callbacks is set; it records the request on the client's side,
    // with the limits that the server cannot see.
    setHttpAsyncObserver({[&](const HttpRequest& r) { sent.push_back(r); }, {}, {}});
    auto client = clientFor(server.origin());
    auto outcome = std::make_shared<Outcome>();
    client->loginWithName("shop+1@example.test", "p&ss=w+rd 100% caf\xC3\xA9", recordInto(outcome));
    ASSERT_TRUE(waitForCompletion(outcome));

    // The typed password arrives as typed, so the retailer signs in.
    ASSERT_TRUE(outcome->result.has_value());
    EXPECT_EQ(client->retailerSession(), "sess-1");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/retailers/login");
    EXPECT_TRUE(r.body.empty());
    // An unescaped & in the password would split it: p&ss=w+rd would arrive as password=p plus a
    // third parameter named ss.
    EXPECT_EQ(r.params.size(), 2u);
    EXPECT_NE(r.target.find("user_name=shop%2B1@example.test"), std::string::npos) << r.target;
    EXPECT_NE(r.target.find("password=p%26ss%3Dw%2Brd%20100%25%20caf%C3%A9"), std::string::npos)
        << r.target;
    EXPECT_EQ(r.header("User-Agent"), "CorvelCloud");
    EXPECT_EQ(r.header("Content-Type"), "application/json");

    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].idleTimeout, std::chrono::seconds(30));
    EXPECT_EQ(sent[0].totalTimeout, std::chrono::seconds(30));
    EXPECT_FALSE(sent[0].followRedirects);
}

TEST_F(CloudLogin, TransportErrorReachesTheCompletionUnchanged) {
    // Nothing listens on this port, so there is no HTTP answer to judge. The transport's own error
    // must come through rather than cloudClientError().
    auto client = clientFor("http://127.0.0.1:" + std::to_string(test::unusedLoopbackPort()));
    kBefore.applyTo(*client);
    auto outcome = std::make_shared<Outcome>();
    client->loginWithName("shop@example.test", "pw", recordInto(outcome));
    ASSERT_TRUE(waitForCompletion(outcome));
    EXPECT_EQ(outcome->calls, 1);
    EXPECT_FALSE(outcome->result.has_value());
    ASSERT_TRUE(outcome->error.has_value());
    EXPECT_EQ(outcome->error->domain, kURLErrorDomain);
    EXPECT_EQ(outcome->error->code, kURLErrorCannotConnectToHost);
    EXPECT_EQ(Identity::of(*client), kBefore);
}

// The handler runs on the main thread; the completion runs on a later turn
// of the main queue, after both the call and the handler have returned, and
// sees the properties already assigned.
TEST_F(CloudLogin, HandlerRunsOnTheMainThreadAndCompletionAfterIt) {
    test::LoopbackServer server;
    server.routes().Get("/retailers/login", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kFullResult, "application/json");
    });
    server.start();

    std::atomic<bool> callReturned{false}, handlerRunning{false}, handlerReturned{false};
    std::thread::id handlerThread;
    // The second and third callbacks mark the start and end of the handler, so handlerRunning is
    // true just for the time between them.
    setHttpAsyncObserver({{},
                          [&] {
                              handlerThread = std::this_thread::get_id();
                              handlerRunning = true;
                          },
                          [&] {
                              handlerRunning = false;
                              handlerReturned = true;
                          }});
    auto client = clientFor(server.origin());
    // Each starts at the value its check rejects, so a completion that never sampled the flags
    // could not pass.
    bool sawCallReturned = false, sawHandlerRunning = true, sawHandlerReturned = false;
    std::optional<std::string> sessionSeen;
    auto outcome = std::make_shared<Outcome>();
    auto record = recordInto(outcome);
    // Samples the flags at the moment the completion runs, then passes the outcome on to record.
    // The locals are captured by reference and must outlive the completion; client is captured by
    // copy.
    client->loginWithName("shop@example.test", "pw", [&, client](auto result, auto error) {
        sawCallReturned = callReturned;
        sawHandlerRunning = handlerRunning;
        sawHandlerReturned = handlerReturned;
        sessionSeen = client->retailerSession();
        record(std::move(result), std::move(error));
    });
    // Set only once loginWithName has returned: a completion run from inside the call would have
    // sampled false.
    callReturned = true;
    ASSERT_TRUE(waitForCompletion(outcome));

    EXPECT_EQ(handlerThread, std::this_thread::get_id())
        << "the login handler runs on the main thread";
    EXPECT_EQ(outcome->thread, std::this_thread::get_id());
    EXPECT_TRUE(sawCallReturned);
    EXPECT_FALSE(sawHandlerRunning) << "the completion ran inside the handler";
    EXPECT_TRUE(sawHandlerReturned);
    EXPECT_EQ(sessionSeen, "sess-1");
}

// Inside a network namespace that holds only loopback, a login fails with the
// not-connected error, for a host name and for an address alike. This child
// is disabled: only the parent test below runs it, inside the namespace.
TEST_F(CloudLogin, DISABLED_ChildInsideNetworkNamespace) {
    // Running disabled tests by hand would reach this body outside the namespace, so it skips
    // unless the variable is set.
    if (!std::getenv("TALLYRA_TEST_NETNS_CHILD")) GTEST_SKIP() << "runs only inside unshare -n";
    for (const char* origin : {"https://cloud.example.test", "https://192.0.2.10"}) {
        SCOPED_TRACE(origin);
        auto client = clientFor(origin);
        auto outcome = std::make_shared<Outcome>();
        client->loginWithName("shop@example.test", "pw", recordInto(outcome));
        ASSERT_TRUE(waitForCompletion(outcome));
        EXPECT_FALSE(outcome->result.has_value());
        ASSERT_TRUE(outcome->error.has_value());
        EXPECT_EQ(outcome->error->domain, "NSURLErrorDomain");
        EXPECT_EQ(outcome->error->code, -1009) << outcome->error->description;
    }
}

// Runs a command through the shell and returns its exit code with its output. A command that exits
// with 3 gives 3; a failed popen, or a shell ended by a signal, gives -1.
std::pair<int, std::string> runShell(const std::string& command) {
    std::string output;
    // popen captures standard output only, so standard error is folded in for the callers' failure
    // messages.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return {-1, "popen failed"};
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(CloudLoginOffline, NotConnectedToTheInternetIsMinus1009) {
    // Making a network namespace needs rights that not every machine grants, so a harmless command
    // tries it first; its output becomes part of the skip or failure message.
    const auto probe = runShell("unshare -n true");
    if (probe.first != 0) {
        return test::skipOrFail("cannot make a network namespace here: " + probe.second);
    }

    char self[PATH_MAX] = {0};
    // readlink writes no terminator. The zeroed buffer and the byte held back by the minus one
    // keep self a proper C string.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // Runs this same binary again inside the namespace. The variable is inherited through unshare,
    // the flag enables the DISABLED_ test, and the filter limits the run to that one.
    const auto child = runShell(std::string("TALLYRA_TEST_NETNS_CHILD=1 unshare -n '") + self +
                                "' --gtest_also_run_disabled_tests"
                                " --gtest_filter=CloudLogin.DISABLED_ChildInsideNetworkNamespace");
    EXPECT_EQ(child.first, 0) << child.second;
    // Exit code 0 is not proof enough: a run whose filter matches nothing, or whose test was
    // skipped, also exits with 0.
    EXPECT_NE(child.second.find("[  PASSED  ] 1 test"), std::string::npos) << child.second;
    EXPECT_EQ(child.second.find("SKIPPED"), std::string::npos) << child.second;
}

}  // namespace
}  // namespace tallyra::app
