// The whole-request limit of the cloud client's three calls against a
// loopback server that announces a large answer and then drips it a byte at
// a time: never idle long enough for the idle timeout, so only the limit on
// the whole request can end the wait. The limit is made short through the
// client's test seam; what the flows see must be the transport's timeout.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "CloudTestSupport.h"

namespace tallyra::app {
namespace {

using namespace std::chrono_literals;
using test::Identity;
using test::Outcome;

enum class Call { kLogin, kCreation, kConnection };

struct TimeLimitCase {
    const char* name;
    Call call;
};
void PrintTo(const TimeLimitCase& c, std::ostream* os) { *os << c.name; }

// A logged-in client that also holds a device, so that "unchanged" shows.
const Identity kBefore{"old-session",       "old-key",       "old-id",
                       "old-name",          "old-device-id", "old-device-name",
                       "old-device-session"};

class CloudTimeLimit : public test::CloudClientTest,
                       public ::testing::WithParamInterface<TimeLimitCase> {
  protected:
    void TearDown() override {
        TallyraManager::setTotalTimeoutForTesting(std::nullopt);
        test::CloudClientTest::TearDown();
    }
};

// Answers 200 with a body of 100,000 bytes announced, then sends one byte of
// it every 100 ms until the client goes or the server stops.
test::LoopbackServer::Script dripFeed(std::atomic<int>& bytesSent) {
    return [&bytesSent](int fd, const std::atomic<bool>& stopping) {
        test::readHead(fd);
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
            "Content-Length: 100000\r\n\r\n";
        if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(head.size())) {
            return;
        }
        while (!stopping) {
            if (::send(fd, " ", 1, MSG_NOSIGNAL) != 1) return;
            ++bytesSent;
            for (int i = 0; i < 20 && !stopping; ++i) std::this_thread::sleep_for(5ms);
        }
    };
}

TEST_P(CloudTimeLimit, DrippingAnswerEndsAsTimeoutAtTheLimit) {
    const TimeLimitCase& c = GetParam();
    std::atomic<int> bytesSent{0};
    test::LoopbackServer server(test::LoopbackServer::Raw{dripFeed(bytesSent)});
    server.start();
    TallyraManager::setTotalTimeoutForTesting(1500ms);

    auto client = clientFor(server.origin());
    kBefore.applyTo(*client);
    auto outcome = std::make_shared<Outcome>();
    switch (c.call) {
        case Call::kLogin:
            client->loginWithName("shop@example.test", "pw", recordInto(outcome));
            break;
        case Call::kCreation:
            ASSERT_TRUE(client->creationAndConnectionWithCompletion(recordInto(outcome)));
            break;
        case Call::kConnection:
            ASSERT_TRUE(client->connectionWithCompletion(recordInto(outcome)));
            break;
    }
    // Well past the test's limit, far short of the drip's 10,000 s.
    ASSERT_TRUE(waitForCompletion(outcome, 15s)) << "still waiting for the dripping answer";

    EXPECT_EQ(outcome->calls, 1);
    EXPECT_FALSE(outcome->result.has_value());
    ASSERT_TRUE(outcome->error.has_value());
    EXPECT_TRUE(outcome->error->is(kURLErrorDomain, kURLErrorTimedOut))
        << test::describe(outcome->error);
    EXPECT_EQ(Identity::of(*client), kBefore);
    EXPECT_EQ(server.count(), 1u);
    // The bytes kept moving: it was the whole-request limit, not the idle
    // timeout, that ended the request.
    EXPECT_GE(bytesSent.load(), 5);
}

INSTANTIATE_TEST_SUITE_P(Table, CloudTimeLimit,
                         ::testing::Values(TimeLimitCase{"Login", Call::kLogin},
                                           TimeLimitCase{"Creation", Call::kCreation},
                                           TimeLimitCase{"Connection", Call::kConnection}),
                         test::CaseName{});

}  // namespace
}  // namespace tallyra::app
