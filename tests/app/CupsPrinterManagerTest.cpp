// The printer listing against a real private CUPS scheduler, and against no
// scheduler at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "CupsTestSupport.h"
#include "PrinterManager.h"

namespace tallyra::app {
namespace {

struct Queue {
    std::string name;
    std::optional<std::string> makeAndModel;  // none: a raw queue without a PPD
    std::optional<std::string> description;   // none: no lpadmin -D
    bool listed;
    std::string displayName;
};

// Added in this order, which is not CUPS's order; names differ in letter
// case so that CUPS's order (case-insensitive) is not byte order either.
const std::vector<Queue> kQueues = {
    {"receipt_front", "Corvel RC-80 Receipt", "Front Desk", true, "Front Desk"},
    {"Bar", "Corvel", std::nullopt, true, "Bar"},
    {"vk_kitchen", "Corvel VK-2 Series", "Kitchen", false, "Kitchen"},
    {"lower_case", "corvel rc-80", std::nullopt, false, "lower_case"},
    {"Generic_Corvel", "Generic Corvel Printer", std::nullopt, false, "Generic_Corvel"},
    {"generic_text", "Generic Text", std::nullopt, false, "generic_text"},
    {"raw_queue", std::nullopt, "Raw", false, "Raw"},
    {"annex", "Corvel RC-80 Receipt", "", true, "annex"},
    {"cashier2", "Corvel TM-30 Kassenbon", "Kasse 2 \xC3\xA4", true, "Kasse 2 \xC3\xA4"},
    // A supported printer whose queue name cannot be a printer ID.
    {"C\xC3\xB6rvel_Kasse", "Corvel RC-80 Receipt", "Kasse", false, "Kasse"},
    // A make-and-model text that is not ASCII (the PPD's Latin-1 "Empf\xE4nger").
    {"latin_model", "Corvel RC-80 Empf\xE4nger", std::nullopt, false, "latin_model"},
    {"VKlike", "Corvel VK", std::nullopt, false, "VKlike"},
};

class CupsPrinterManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(cups.connect());
        for (const auto& queue : kQueues) {
            if (queue.makeAndModel) {
                ASSERT_TRUE(cups.addQueue(queue.name, *queue.makeAndModel, queue.description));
            } else {
                ASSERT_TRUE(cups.addRawQueue(queue.name, queue.description));
            }
        }
        ASSERT_TRUE(cups.addInstance("receipt_front", "second"));
    }

    // The supported queues of the table and `added`, in the order that CUPS
    // lists its destinations.
    std::vector<std::string> expectedIDs(const std::vector<std::string>& added = {}) const {
        std::vector<std::string> expected;
        const auto destinations = cups.destinations();
        if (!destinations) return expected;
        for (const auto& destination : *destinations) {
            const auto queue = std::find_if(kQueues.begin(), kQueues.end(),
                                            [&](const Queue& q) { return q.name == destination; });
            if ((queue != kQueues.end() && queue->listed) ||
                std::find(added.begin(), added.end(), destination) != added.end())
                expected.push_back(destination);
        }
        return expected;
    }

    test::PrivateCupsServer cups;
};

TEST_F(CupsPrinterManagerTest, ListsExactlyTheSupportedQueuesInCupsOrder) {
    const auto destinations = cups.destinations();
    ASSERT_TRUE(destinations);
    ASSERT_NE(std::find(destinations->begin(), destinations->end(), "receipt_front/second"),
              destinations->end())
        << "the user instance is not visible to CUPS clients";

    const std::vector<std::string> expected = expectedIDs();
    ASSERT_EQ(expected.size(),
              static_cast<std::size_t>(std::count_if(kQueues.begin(), kQueues.end(),
                                                     [](const Queue& q) { return q.listed; })));
    std::vector<std::string> byteOrder = expected;
    std::sort(byteOrder.begin(), byteOrder.end());
    ASSERT_NE(byteOrder, expected)
        << "the queue names no longer tell CUPS's order from a sorted list";

    const auto first = PrinterManager::sharedManager().printerIDs();
    EXPECT_EQ(first, expected);
    EXPECT_EQ(PrinterManager::sharedManager().printerIDs(), first);
}

TEST_F(CupsPrinterManagerTest, ListingFollowsQueueChanges) {
    ASSERT_EQ(PrinterManager::sharedManager().printerIDs(), expectedIDs());

    ASSERT_TRUE(cups.deleteQueue("Bar"));
    ASSERT_TRUE(cups.addQueue("added_later", test::kFixtureMakeAndModel));
    const auto changed = PrinterManager::sharedManager().printerIDs();
    EXPECT_EQ(std::count(changed.begin(), changed.end(), "Bar"), 0);
    EXPECT_EQ(std::count(changed.begin(), changed.end(), "added_later"), 1);
    EXPECT_EQ(changed, expectedIDs({"added_later"}));
}

// Every queue left out is named with why, in words that say the rule; no
// offered queue and no user instance is among them.
TEST_F(CupsPrinterManagerTest, SaysWhyEachOtherQueueIsLeftOut) {
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"vk_kitchen", "the Corvel VK series is not supported"},
        {"lower_case", "\"corvel rc-80\" does not begin with \"Corvel\""},
        {"Generic_Corvel", "\"Generic Corvel Printer\" does not begin with \"Corvel\""},
        {"generic_text", "\"Generic Text\" does not begin with \"Corvel\""},
        {"raw_queue", "\"Local Raw Printer\" does not begin with \"Corvel\""},
        {"C\xC3\xB6rvel_Kasse", "its name is not ASCII text"},
        {"latin_model", "is not ASCII text"},
        {"VKlike", "the Corvel VK series is not supported"},
    };
    const std::vector<SkippedQueue> skipped = PrinterManager::sharedManager().skippedQueues();
    ASSERT_EQ(skipped.size(), expected.size());
    for (const auto& [name, why] : expected) {
        const auto found = std::find_if(skipped.begin(), skipped.end(),
                                        [&](const SkippedQueue& q) { return q.name == name; });
        ASSERT_NE(found, skipped.end()) << name;
        EXPECT_NE(found->reason.find(why), std::string::npos) << name << ": " << found->reason;
    }
}

TEST_F(CupsPrinterManagerTest, DisplayNames) {
    const PrinterManager& manager = PrinterManager::sharedManager();
    for (const auto& queue : kQueues) {
        EXPECT_EQ(manager.printerNameWithPrinterID(queue.name),
                  std::optional<std::string>(queue.displayName))
            << queue.name;
    }
    for (const std::string unknown :
         {"no_such_queue", "", "receipt_front/second", "receipt_front "}) {
        EXPECT_EQ(manager.printerNameWithPrinterID(unknown), std::nullopt) << "'" << unknown << "'";
    }
    ASSERT_TRUE(cups.deleteQueue("receipt_front"));
    EXPECT_EQ(manager.printerNameWithPrinterID("receipt_front"), std::nullopt);
}

// Not a Cups* suite: it runs without the private scheduler, in parallel with
// the others.
TEST(PrinterManagerWithoutSchedulerTest, ListsNothingAndNamesNothing) {
    const test::UnusedCupsServer nobody;
    ASSERT_FALSE(nobody.address().empty());
    test::useCupsServer(nobody.address());

    const PrinterManager& manager = PrinterManager::sharedManager();
    EXPECT_TRUE(manager.printerIDs().empty());
    EXPECT_TRUE(manager.skippedQueues().empty());
    EXPECT_EQ(manager.printerNameWithPrinterID("receipt_front"), std::nullopt);
}

}  // namespace
}  // namespace tallyra::app
