// The three cloud calls against the real corvel-cloud-standin of this build:
// login with a password that holds "&", "=", "+" and "%", device creation,
// device connection, then an upload built as the daemon builds it, with the
// values the calls returned.
#include <gtest/gtest.h>
#include <signal.h>

#include "ChildProcess.h"
#include "CloudTestSupport.h"
#include "Http.h"

namespace tallyra {
namespace {

using namespace std::chrono_literals;
using test::Outcome;

// The password as the retailer types it: every character that would cut,
// extend or change a query if it went out unescaped.
const char kPassword[] = "p&ss=w+rd 100%";
const bool kPasswordNeverLogged = test::forbidInLogs(kPassword);

// A running stand-in; ended with SIGTERM when the object goes.
class Standin {
  public:
    Standin(const std::string& inbox, const std::string& retailer)
        : output_(dir_.file("stdout")),
          process_({test::buildPath("src/tools/corvel-cloud-standin"), "--listen", "127.0.0.1:0",
                    "--inbox", inbox, "--retailer", retailer},
                   test::ChildProcess::Options{.stdoutPath = output_}) {
        if (!process_.started()) return;
        // The first line of its output names the bound address.
        test::waitFor(
            [&] {
                return test::readFile(output_).find('\n') != std::string::npos ||
                       !process_.running();
            },
            10s);
        const std::string line = test::readFile(output_);
        const std::string prefix = "listening on ";
        if (line.rfind(prefix, 0) == 0 && line.find('\n') != std::string::npos) {
            origin_ = line.substr(prefix.size(), line.find('\n') - prefix.size());
        }
    }
    ~Standin() {
        if (process_.signal(SIGTERM)) process_.wait(10s);
    }
    Standin(const Standin&) = delete;
    Standin& operator=(const Standin&) = delete;

    const std::string& origin() const { return origin_; }

  private:
    test::TempDir dir_;
    std::string output_;
    test::ChildProcess process_;
    std::string origin_;
};

using CloudStandin = test::CloudClientTest;

TEST_F(CloudStandin, LoginCreationConnectionThenAnAcceptedUpload) {
    test::TempDir inbox;
    Standin standin(inbox.path(), std::string("shop@example.test:") + kPassword + ":Standin Shop");
    ASSERT_FALSE(standin.origin().empty()) << "the stand-in did not start";

    // A wrong password is a refusal in the body, not an error.
    {
        auto client = clientFor(standin.origin());
        auto outcome = std::make_shared<Outcome>();
        client->loginWithName("shop@example.test", "p&ss=w+rd", recordInto(outcome));
        ASSERT_TRUE(waitForCompletion(outcome));
        ASSERT_TRUE(outcome->result.has_value());
        const json::Value& body = *outcome->result;
        ASSERT_TRUE(body.contains("error") && body["error"].is_object()) << body.dump();
        EXPECT_EQ(body["error"].value("code", 0), 401);
        EXPECT_FALSE(client->retailerSession().has_value());
    }

    auto client = clientFor(standin.origin());
    auto login = std::make_shared<Outcome>();
    client->loginWithName("shop@example.test", kPassword, recordInto(login));
    ASSERT_TRUE(waitForCompletion(login));
    ASSERT_TRUE(login->result.has_value()) << test::describe(login->error);
    ASSERT_FALSE(login->result->contains("error")) << login->result->dump();
    ASSERT_TRUE(client->retailerKey() && client->retailerSession() && client->retailerId());
    EXPECT_EQ(client->retailerName(), "Standin Shop");

    auto created = std::make_shared<Outcome>();
    client->creationAndConnectionWithCompletion(recordInto(created));
    ASSERT_TRUE(waitForCompletion(created));
    ASSERT_TRUE(created->result.has_value()) << test::describe(created->error);
    ASSERT_FALSE(created->result->contains("error")) << created->result->dump();
    ASSERT_TRUE(client->deviceId() && client->deviceName() && client->deviceSession());
    const std::string firstSession = *client->deviceSession();

    // Re-login's road: a fresh client, logged in, given the stored device ID.
    auto again = clientFor(standin.origin());
    auto relogin = std::make_shared<Outcome>();
    again->loginWithName("shop@example.test", kPassword, recordInto(relogin));
    ASSERT_TRUE(waitForCompletion(relogin));
    ASSERT_TRUE(again->retailerSession().has_value());
    again->setDeviceId(client->deviceId());
    auto connected = std::make_shared<Outcome>();
    again->connectionWithCompletion(recordInto(connected));
    ASSERT_TRUE(waitForCompletion(connected));
    ASSERT_TRUE(connected->result.has_value()) << test::describe(connected->error);
    ASSERT_FALSE(connected->result->contains("error")) << connected->result->dump();
    EXPECT_EQ(again->deviceId(), client->deviceId());
    ASSERT_TRUE(again->deviceSession().has_value());
    EXPECT_NE(*again->deviceSession(), firstSession);

    // The upload as the daemon sends it: compact JSON with the six members,
    // exactly the two headers.
    auto upload = [&](const std::string& session, const std::string& fileName) {
        json::Value body = {{"Key", *again->retailerKey()},   {"RetailerId", *again->retailerId()},
                            {"DeviceId", *again->deviceId()}, {"Session", session},
                            {"Content", "iVBORw0KGgo="},      {"FileName", fileName}};
        HttpRequest request;
        request.method = "POST";
        request.url = standin.origin() + "/Service1.svc/UploadPngFile001";
        request.body = *json::compact(body);
        request.setHeaders({{"Content-Type", "application/json"},
                            {"Content-Length", std::to_string(request.body.size())}});
        request.idleTimeout = 30s;
        HttpClient http;
        return http.send(request);
    };

    const HttpResult accepted = upload(*again->deviceSession(), "receipt-1");
    ASSERT_TRUE(accepted.ok()) << accepted.error().description;
    const auto answer = json::parse(accepted.response().body);
    ASSERT_TRUE(answer && answer->is_object()) << accepted.response().body;
    EXPECT_FALSE(answer->contains("error")) << accepted.response().body;
    EXPECT_EQ(test::readFile(inbox.file("receipt-1")), "iVBORw0KGgo=");

    // The session the connection replaced is no longer good for uploads.
    const HttpResult stale = upload(firstSession, "receipt-2");
    ASSERT_TRUE(stale.ok());
    const auto refusal = json::parse(stale.response().body);
    ASSERT_TRUE(refusal && refusal->is_object()) << stale.response().body;
    EXPECT_TRUE(refusal->contains("error")) << stale.response().body;
    EXPECT_FALSE(test::fileExists(inbox.file("receipt-2")));
}

}  // namespace
}  // namespace tallyra
