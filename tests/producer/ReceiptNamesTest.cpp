// The names of a receipt made from a print job. The service stores receipts
// by their ID, and a second receipt under an ID it holds replaces the first:
// the documents of one job, a job printed again under its ID (a restarted or
// reprinted job) and the jobs of two queues in one second must never share
// one. The ID still names the queue and the job, so that a receipt at the
// cloud leads back to its job, and the spool file has the ID's stem.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "ReceiptNames.h"
#include "ReceiptSpool.h"
#include "TestSupport.h"

namespace tallyra::producer {
namespace {

// 2024-03-01 10:15:00 UTC.
constexpr std::time_t kWhen = 1709288100;

struct NameCase {
    const char* name;
    std::string queue;
    std::string jobId;
    // The ID with "RANDOM" for its random part.
    std::string id;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class ReceiptNamesOfAJob : public ::testing::TestWithParam<NameCase> {};

TEST_P(ReceiptNamesOfAJob, NameTheTimeQueueAndJobBesideARandomPart) {
    const NameCase& c = GetParam();
    const auto names = receiptNamesForJob(c.queue, c.jobId, kWhen);
    ASSERT_TRUE(names);
    std::string pattern;
    for (const char ch : c.id) {
        if (std::string("\\^$.|?*+()[]{}").find(ch) != std::string::npos) pattern += '\\';
        pattern += ch;
    }
    pattern.replace(pattern.find("RANDOM"), 6, "[0-9a-f]{16}");
    EXPECT_TRUE(std::regex_match(names->receiptId, std::regex(pattern))) << names->receiptId;
    EXPECT_LE(names->receiptId.size(), kMaxReceiptIdBytes);
    EXPECT_EQ(names->stem + ".png", names->receiptId);
    EXPECT_EQ(spoolFileName(*names), names->stem + ".json");
}

INSTANTIATE_TEST_SUITE_P(
    , ReceiptNamesOfAJob,
    ::testing::Values(NameCase{"Plain", "Counter", "89",
                               "receipt-20240301T101500-RANDOM-Counter-job89.png"},
                      NameCase{"QueueCharactersAnIdDoesNotTake", "Front desk/2\xC3\xA9", "7",
                               "receipt-20240301T101500-RANDOM-Front_desk_2__-job7.png"},
                      NameCase{"KeptCharacters", "Till_1.a-b", "1",
                               "receipt-20240301T101500-RANDOM-Till_1.a-b-job1.png"},
                      // Queue names are at most 127 bytes, job IDs a number of a few digits;
                      // anything longer is cut, so the ID stays a file name the cloud takes.
                      NameCase{"LongQueueAndJobCut", std::string(300, 'q'), std::string(40, '9'),
                               "receipt-20240301T101500-RANDOM-" + std::string(127, 'q') + "-job" +
                                   std::string(20, '9') + ".png"}),
    test::CaseName{});

// Two documents of one job, or the job printed again under its ID within
// the same second, are receipts of their own.
TEST(ReceiptNames, NoTwoReceiptsOfOneJobShareAnId) {
    std::set<std::string> ids;
    std::set<std::string> files;
    constexpr int kReceipts = 1000;
    for (int i = 0; i < kReceipts; ++i) {
        const auto names = receiptNamesForJob("Counter", "89", kWhen);
        ASSERT_TRUE(names);
        ids.insert(names->receiptId);
        files.insert(spoolFileName(*names));
    }
    EXPECT_EQ(ids.size(), std::size_t{kReceipts});
    EXPECT_EQ(files.size(), std::size_t{kReceipts});
}

// Two queues whose names differ only in characters that an ID does not take
// print the same job number in the same second (two schedulers, or one whose
// job numbers started again).
TEST(ReceiptNames, JobsOfTwoQueuesInOneSecondDoNotShareAnId) {
    const auto first = receiptNamesForJob("Till 1", "5", kWhen);
    const auto second = receiptNamesForJob("Till_1", "5", kWhen);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->receiptId, second->receiptId);
}

}  // namespace
}  // namespace tallyra::producer
