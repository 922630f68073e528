// Setting receipts aside in a spool directory of the test's own: which
// files move, what stays, and what the listing of the set-aside directory
// says about each.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "SetAside.h"
#include "TestSupport.h"

namespace tallyra {
namespace {

std::string receipt(const std::string& queue, const std::string& id) {
    return json::Value{{queue, {{"receipt_id", id}, {"content", "AAAA"}}}}.dump();
}

struct Case {
    friend void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }
    const char* name;
    std::set<std::string> forgotten;
    std::vector<std::string> movedNames;    // sorted, as setAsideReceipts lists them
    std::vector<std::string> stayingNames;  // still in the spool
};

class SetAside : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        installation_ = test::installationUnder(dir_.path());
        const std::string spool = installation_.paths.spoolDirectory;
        test::writeFile(spool + "a-1.json", receipt("Counter", "a-1"));
        test::writeFile(spool + "a-2.json", receipt("Counter", "a-2"));
        test::writeFile(spool + "k-1.json", receipt("Kitchen", "k-1"));
        // Not receipts of a queue: a broken file, another ending, a directory.
        test::writeFile(spool + "broken.json", "{not json");
        test::writeFile(spool + "a-3.json.tmp", receipt("Counter", "a-3"));
        test::makeDirectories(spool + "d.json");
    }
    std::vector<std::string> spoolNames() const {
        std::vector<std::string> names;
        for (const char* n :
             {"a-1.json", "a-2.json", "k-1.json", "broken.json", "a-3.json.tmp", "d.json"}) {
            if (test::fileExists(installation_.paths.spoolDirectory + n)) names.push_back(n);
        }
        return names;
    }
    test::TempDir dir_;
    Installation installation_;
};

TEST_P(SetAside, MovesOnlyTheReceiptsOfTheForgottenQueues) {
    const Case& c = GetParam();
    std::string error;
    std::size_t moved = 99;
    ASSERT_TRUE(setAsideReceiptsOf(c.forgotten, installation_, &error, &moved)) << error;
    EXPECT_EQ(moved, c.movedNames.size());
    const auto aside = setAsideReceipts(installation_);
    ASSERT_TRUE(aside.has_value());
    std::vector<std::string> names;
    for (const SetAsideReceipt& r : *aside) {
        names.push_back(r.fileName);
        EXPECT_EQ(c.forgotten.count(r.printerID), 1u) << r.fileName << " of " << r.printerID;
    }
    EXPECT_EQ(names, c.movedNames);
    EXPECT_EQ(spoolNames(), c.stayingNames);
}

INSTANTIATE_TEST_SUITE_P(
    Queues, SetAside,
    ::testing::Values(
        Case{"One",
             {"Counter"},
             {"a-1.json", "a-2.json"},
             {"k-1.json", "broken.json", "a-3.json.tmp", "d.json"}},
        Case{"Both",
             {"Counter", "Kitchen"},
             {"a-1.json", "a-2.json", "k-1.json"},
             {"broken.json", "a-3.json.tmp", "d.json"}},
        Case{"NoneWithReceipts",
             {"Office"},
             {},
             {"a-1.json", "a-2.json", "k-1.json", "broken.json", "a-3.json.tmp", "d.json"}},
        Case{"Nothing",
             {},
             {},
             {"a-1.json", "a-2.json", "k-1.json", "broken.json", "a-3.json.tmp", "d.json"}}),
    test::CaseName{});

// A receipt set aside before is never replaced: the new one gets a name of
// its own.
TEST(SetAsideNames, ANameTakenAlreadyGetsANumber) {
    test::TempDir dir;
    const Installation installation = test::installationUnder(dir.path());
    const std::string spool = installation.paths.spoolDirectory;
    for (int round = 0; round < 3; ++round) {
        test::writeFile(spool + "r.json", receipt("Counter", "r" + std::to_string(round)));
        std::string error;
        ASSERT_TRUE(setAsideReceiptsOf({"Counter"}, installation, &error)) << error;
    }
    const auto aside = setAsideReceipts(installation);
    ASSERT_TRUE(aside.has_value());
    std::vector<std::string> names;
    for (const auto& r : *aside) names.push_back(r.fileName);
    EXPECT_EQ(names, (std::vector<std::string>{"r.1.json", "r.2.json", "r.json"}));
    EXPECT_EQ(test::readFile(setAsideDirectory(installation) + "r.json"), receipt("Counter", "r0"));
    EXPECT_EQ(test::readFile(setAsideDirectory(installation) + "r.2.json"),
              receipt("Counter", "r2"));
}

// Nothing set aside yet is an empty list; something in the way of the
// directory is a failure that says so, and the receipt stays.
TEST(SetAsideNames, NoDirectoryYetAndADirectoryInTheWay) {
    test::TempDir dir;
    const Installation installation = test::installationUnder(dir.path());
    const auto none = setAsideReceipts(installation);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());

    const std::string spool = installation.paths.spoolDirectory;
    test::writeFile(spool + "set-aside", "a file");
    test::writeFile(spool + "r.json", receipt("Counter", "r"));
    std::string error;
    EXPECT_FALSE(setAsideReceiptsOf({"Counter"}, installation, &error));
    EXPECT_EQ(error, spool + "set-aside/ is not a directory");
    EXPECT_TRUE(test::fileExists(spool + "r.json"));
}

}  // namespace
}  // namespace tallyra
