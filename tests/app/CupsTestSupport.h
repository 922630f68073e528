// CupsTestSupport: what a test needs to work against a real CUPS scheduler.
// The Cups* suites share the private scheduler that the private_cupsd CTest
// fixture starts (scripts/private-cupsd); PrivateCupsServer connects this
// process to it and makes and removes its queues with lpadmin and lpoptions.
// Tests that must see no scheduler at all use UnusedCupsServer.
//
//   tallyra::test::PrivateCupsServer cups;
//   ASSERT_TRUE(cups.connect());                       // no queues left
//   ASSERT_TRUE(cups.addQueue("Front", "Corvel RC-80 Receipt", "Front Desk"));
//   ... PrinterManager::sharedManager().printerIDs() ...
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "UniqueFd.h"

namespace tallyra::test {

// The make-and-model text of the fixture PPD (tests/fixtures/receipt-printer.ppd).
inline constexpr const char kFixtureMakeAndModel[] = "Corvel RC-80 Receipt";

// Exit status (-1 when it could not start or did not exit, as when it was
// killed; 127 when the program was not found) and what a command wrote,
// standard output and standard error apart.
struct CommandResult {
    int status = -1;
    std::string output;
    std::string errors;
};

// Runs argv[0] (looked up in /usr/sbin, /usr/bin, /sbin, /bin, then PATH)
// with exactly these arguments, no shell, in the C locale; kills it after
// 30 seconds. Only the command itself is waited for, not what it leaves
// running in the background.
CommandResult runCommand(const std::vector<std::string>& argv);

// Points libcups of this process (cupsSetServer) and every command it runs
// (CUPS_SERVER) at `address`, with a HOME and a CUPS_SERVERROOT of this
// process's own, so that neither the user's nor the machine's lpoptions and
// client.conf take part. Removes the user instances made earlier in this
// process. Call it before any other libcups call of the thread.
void useCupsServer(const std::string& address);

// The private scheduler of the test run.
class PrivateCupsServer {
  public:
    // Reads the address from the file named by TALLYRA_TEST_CUPS_ADDRESS_FILE,
    // calls useCupsServer and deletes every queue of the scheduler.
    ::testing::AssertionResult connect();

    const std::string& address() const { return address_; }

    // A queue on file:/dev/null whose PPD gives `makeAndModel`; with
    // `description` its printer-info (lpadmin -D), without one CUPS uses the
    // queue name.
    ::testing::AssertionResult addQueue(
        const std::string& name, const std::string& makeAndModel,
        const std::optional<std::string>& description = std::nullopt);
    // A queue without a PPD ("Local Raw Printer").
    ::testing::AssertionResult addRawQueue(
        const std::string& name, const std::optional<std::string>& description = std::nullopt);
    // A user instance NAME/INSTANCE (copies=2) in this process's lpoptions.
    ::testing::AssertionResult addInstance(const std::string& name, const std::string& instance);
    ::testing::AssertionResult deleteQueue(const std::string& name);
    ::testing::AssertionResult deleteAllQueues();

    // The destinations as CUPS lists them to a user (lpstat -e), in its
    // order: "NAME" for a queue, "NAME/INSTANCE" for a user instance.
    std::optional<std::vector<std::string>> destinations() const;

  private:
    ::testing::AssertionResult run(const std::vector<std::string>& argv) const;

    std::string address_;
};

// A loopback address where nothing answers: the port is bound by this object
// and never listened on, so every connection is refused until it is
// destroyed. useCupsServer(address()) makes libcups see no scheduler.
class UnusedCupsServer {
  public:
    UnusedCupsServer();
    ~UnusedCupsServer();
    UnusedCupsServer(const UnusedCupsServer&) = delete;
    UnusedCupsServer& operator=(const UnusedCupsServer&) = delete;

    // Empty when no port could be bound.
    const std::string& address() const { return address_; }

  private:
    UniqueFd fd_;
    std::string address_;
};

}  // namespace tallyra::test
