// A receipt goes to the service at most once per pass: the pass against a
// raw loopback service that keeps its connection alive, reads the second
// upload whole and then closes the connection without answering. The
// service may have stored that receipt, or not; the pass cannot tell, so the
// receipt stays for the next pass and this pass ends as for any transport
// failure, without sending it again.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PrinterRecord.h"
#include "ReadThenCloseServer.h"
#include "TallyraManager.h"
#include "TestSupport.h"
#include "UniqueFd.h"

namespace tallyra::ferryd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The receipt file names of the spool in the order the pass takes them.
std::vector<std::string> listingOrder(const std::string& directory) {
    std::vector<std::string> names;
    const UniqueDir d(::opendir(directory.c_str()));
    while (const dirent* e = d.valid() ? ::readdir(d.get()) : nullptr) {
        const std::string name = e->d_name;
        if (name.size() > 5 && name.ends_with(".json")) names.push_back(name);
    }
    return names;
}

// The receipt each upload body names.
std::vector<std::string> fileNamesOf(const std::vector<std::string>& bodies) {
    std::vector<std::string> names;
    for (const auto& body : bodies) {
        const auto parsed = json::parse(body);
        names.push_back(parsed && parsed->contains("FileName") && (*parsed)["FileName"].is_string()
                            ? (*parsed)["FileName"].get<std::string>()
                            : "?");
    }
    return names;
}

TEST(OneSendPerPass, AnUploadReadButNotAnsweredIsNotSentAgainAndItsReceiptStays) {
    test::TempDir dir;
    Installation installation = test::installationUnder(dir.path());
    test::ReadThenCloseServer service(1, R"({"result":"ok"})");
    installation.config.deviceApiOrigin = service.origin();
    json::Value account = json::Value::object();
    account["Q1"] = test::printerRecord({{"retailer_key", "K-1"},
                                         {"retailer_id", 42},
                                         {"device_id", "D-100"},
                                         {"device_session", "S-100"}});
    test::writeAccountFile(installation.paths.accountFile, account);
    const std::string& spool = installation.paths.spoolDirectory;
    for (const std::string name : {"a.json", "b.json", "c.json"}) {
        json::Value file = json::Value::object();
        file["Q1"] = json::Value{{"content", "AAAA"}, {"receipt_id", name}};
        test::writeFile(spool + name, file.dump());
    }
    const auto order = listingOrder(spool);
    ASSERT_EQ(order.size(), 3u);

    test::LogCapture log;
    TallyraManager(installation).uploadImage();

    // The first receipt was accepted and went; the second reached the
    // service once and stays, with the third, which waits behind it.
    EXPECT_THAT(fileNamesOf(service.bodies()), ElementsAre(order[0], order[1]));
    EXPECT_FALSE(test::fileExists(spool + order[0]));
    EXPECT_TRUE(test::fileExists(spool + order[1]));
    EXPECT_TRUE(test::fileExists(spool + order[2]));
    EXPECT_THAT(log.system(), ElementsAre(HasSubstr("The network connection was lost.")));
}

}  // namespace
}  // namespace tallyra::ferryd
