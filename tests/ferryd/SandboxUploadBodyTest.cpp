// The upload request as the real ferryd process sends it: each receipt goes
// with the record of its own queue, in one compact JSON object of exactly
// six members (Key, RetailerId, DeviceId, Session from the record; Content
// and FileName from the receipt), each value as the files hold it.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "SandboxDaemon.h"
#include "UploadServer.h"

namespace tallyra {
namespace {

using namespace std::chrono_literals;
using test::exitCode;
using test::kExitTimeout;

class SandboxUploadBody : public test::SandboxDaemonTest {};

TEST_F(SandboxUploadBody, EachReceiptGoesWithItsOwnQueuesRecordInSixMembers) {
    test::UploadServer server;
    setDeviceOrigin(server.origin());
    // Two queues whose records differ in every value the upload takes; the
    // retailer ID of one is a number, as the service may hand it out.
    json::Value account = json::Value::object();
    account["Q1"] = test::printerRecord({{"retailer_key", "first-retailer-key"},
                                         {"retailer_id", "R-first"},
                                         {"device_id", "D-first"},
                                         {"device_session", "first-device-session"}});
    account["Q2"] = test::printerRecord({{"retailer_key", "second-retailer-key"},
                                         {"retailer_id", 4711},
                                         {"device_id", "D-second"},
                                         {"device_session", "second-device-session"}});
    for (const char* secret : {"first-retailer-key", "first-device-session", "second-retailer-key",
                               "second-device-session"}) {
        test::forbidInLogs(secret);
    }
    test::writeAccountFile(installation_.paths.accountFile, account);
    test::writeFile(
        spool("a.json"),
        json::Value{{"Q2", {{"content", "U0VDT05E"}, {"receipt_id", "second-1"}}}}.dump());
    test::writeFile(
        spool("b.json"),
        json::Value{{"Q1", {{"content", "RklSU1Q="}, {"receipt_id", "first-1"}}}}.dump());

    test::ChildProcess daemon = startFerryd();
    ASSERT_TRUE(waitUntilIdle(daemon)) << errors();
    ASSERT_EQ(post(), kNotifyStatusOK);
    EXPECT_TRUE(test::waitFor([&] {
        return !test::fileExists(spool("a.json")) && !test::fileExists(spool("b.json"));
    })) << errors();
    ::kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(exitCode(daemon.wait(kExitTimeout)), 0) << errors();

    const std::map<std::string, json::Value> expected = {
        {"second-1",
         {{"Key", "second-retailer-key"},
          {"RetailerId", 4711},
          {"DeviceId", "D-second"},
          {"Session", "second-device-session"},
          {"Content", "U0VDT05E"},
          {"FileName", "second-1"}}},
        {"first-1",
         {{"Key", "first-retailer-key"},
          {"RetailerId", "R-first"},
          {"DeviceId", "D-first"},
          {"Session", "first-device-session"},
          {"Content", "RklSU1Q="},
          {"FileName", "first-1"}}},
    };
    const auto uploads = server.uploads();
    ASSERT_EQ(uploads.size(), 2u) << errors();
    for (const auto& upload : uploads) {
        SCOPED_TRACE(upload.body);
        EXPECT_EQ(upload.method, "POST");
        EXPECT_EQ(upload.header("Content-Type"), "application/json");
        const auto body = json::parse(upload.body);
        ASSERT_TRUE(body && body->is_object());
        EXPECT_EQ(upload.body, body->dump()) << "the body is not compact";
        ASSERT_TRUE(body->contains("FileName") && (*body)["FileName"].is_string());
        const auto want = expected.find((*body)["FileName"].get<std::string>());
        ASSERT_NE(want, expected.end());
        // The same six names in the API's order, each value of the same type.
        EXPECT_EQ(*body, want->second);
    }
}

// Every queue name that CUPS accepts is a printer ID: one with bytes beyond
// ASCII (which the receipt filter writes as \u escapes, the spool being
// 7-bit text) and one with a percent sign find their records as they stand.
TEST_F(SandboxUploadBody, QueuesNamedBeyondAsciiOrWithAPercentSignUploadWithTheirRecords) {
    test::UploadServer server;
    setDeviceOrigin(server.origin());
    json::Value account = json::Value::object();
    account["Kass\xC3\xA9"] = test::printerRecord({{"device_id", "D-kasse"}});
    account["Pct%41"] = test::printerRecord({{"device_id", "D-percent"}});
    test::writeAccountFile(installation_.paths.accountFile, account);
    test::writeFile(spool("a.json"), R"({"Kass\u00e9":{"receipt_id":"kasse-1","content":"QUFB"}})");
    test::writeFile(spool("b.json"), R"({"Pct%41":{"receipt_id":"percent-1","content":"QkJC"}})");

    test::ChildProcess daemon = startFerryd();
    ASSERT_TRUE(waitUntilIdle(daemon)) << errors();
    ASSERT_EQ(post(), kNotifyStatusOK);
    EXPECT_TRUE(test::waitFor([&] {
        return !test::fileExists(spool("a.json")) && !test::fileExists(spool("b.json"));
    })) << errors();
    ::kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(exitCode(daemon.wait(kExitTimeout)), 0) << errors();

    std::map<std::string, std::string> deviceOfReceipt;
    for (const auto& upload : server.uploads()) {
        const auto body = json::parse(upload.body);
        ASSERT_TRUE(body && body->is_object()) << upload.body;
        deviceOfReceipt[(*body)["FileName"].get<std::string>()] =
            (*body)["DeviceId"].get<std::string>();
    }
    EXPECT_EQ(deviceOfReceipt, (std::map<std::string, std::string>{{"kasse-1", "D-kasse"},
                                                                   {"percent-1", "D-percent"}}))
        << errors();
}

}  // namespace
}  // namespace tallyra
