// A receipt's numbers go out as they were written: the upload pass, run in
// this process, against a loopback server that records each body, and
// against the real stand-in, which names each receipt by its number.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "Http.h"
#include "PercentEncoding.h"
#include "PrinterRecord.h"
#include "Programs.h"
#include "ReceiptScanner.h"
#include "TallyraManager.h"
#include "TestSupport.h"
#include "UploadServer.h"

namespace tallyra::ferryd {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;

// The two readings of the pass: a plain receipt text (the fast one takes
// what it can of it), and one with an escape in its content, which only the
// full reading takes.
enum class Reading { kPlain, kEscaped };

struct NumberCase {
    std::string name;
    std::string number;  // the receipt_id as the file writes it
    Reading reading;
    bool scanned;  // taken by the fast reading
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.number; }

std::vector<NumberCase> numberCases() {
    // The fast reading leaves numbers beyond 64 bits or a double to the
    // full one.
    const struct {
        const char* name;
        const char* number;
        bool scannable;
    } numbers[] = {
        {"Beyond64Bits", "18446744073709551617", false},
        {"ThirtyDigits", "123456789012345678901234567890", false},
        {"MinusZero", "-0", true},
        {"BeyondADouble", "1E+400", false},
        {"Integer", "123", true},
        {"Negative", "-5", true},
        {"Exponent", "1.5e3", true},
        {"Fraction", "0.1", true},
    };
    std::vector<NumberCase> cases;
    for (const auto& n : numbers) {
        cases.push_back({std::string(n.name) + "Plain", n.number, Reading::kPlain, n.scannable});
        cases.push_back({std::string(n.name) + "Escaped", n.number, Reading::kEscaped, false});
    }
    return cases;
}

// The pass of one queue, Q1, against the recording server.
class ReceiptPass : public ::testing::Test {
  protected:
    ReceiptPass() : installation_(test::installationUnder(dir_.path())) {
        installation_.config.deviceApiOrigin = server_.origin();
        json::Value account = json::Value::object();
        account["Q1"] = test::printerRecord({{"retailer_key", "K-1"},
                                             {"retailer_id", 42},
                                             {"device_id", "D-100"},
                                             {"device_session", "S-100"}});
        test::writeAccountFile(installation_.paths.accountFile, account);
    }

    test::TempDir dir_;
    test::UploadServer server_;
    Installation installation_;
    test::LogCapture log_;
};

class ReceiptNumbers : public ReceiptPass, public ::testing::WithParamInterface<NumberCase> {};

TEST_P(ReceiptNumbers, TheReceiptIdGoesOutAsWritten) {
    const NumberCase& c = GetParam();
    const std::string content = c.reading == Reading::kPlain ? "AAAA" : "AA\\/AA";
    const std::string text =
        "{\"Q1\": {\"content\": \"" + content + "\", \"receipt_id\": " + c.number + "}}\n";
    // Which reading takes it.
    const std::string padded = text + std::string(ReceiptScanner::kPadding, ' ');
    ReceiptScanner scanner(512);
    const auto scanned = scanner.scanReceipt(std::string_view(padded.data(), text.size()));
    ASSERT_EQ(scanned.has_value(), c.scanned);
    if (scanned) {
        EXPECT_TRUE(scanned->receiptIdIsNumber);
        EXPECT_EQ(scanned->receiptId, c.number);
    }
    const std::string path = installation_.paths.spoolDirectory + "r.json";
    test::writeFile(path, text);

    TallyraManager(installation_).uploadImage();

    EXPECT_THAT(log_.system(), IsEmpty());
    ASSERT_EQ(server_.count(), 1u);
    const std::string sentContent = c.reading == Reading::kPlain ? "AAAA" : "AA/AA";
    EXPECT_EQ(server_.uploads().back().body,
              R"({"Key":"K-1","RetailerId":42,"DeviceId":"D-100","Session":"S-100","Content":")" +
                  sentContent + "\",\"FileName\":" + c.number + "}");
    EXPECT_FALSE(test::fileExists(path));
}

INSTANTIATE_TEST_SUITE_P(Table, ReceiptNumbers, ::testing::ValuesIn(numberCases()),
                         test::CaseName());

// The fast reading finds a number receipt ID wherever the receipt object
// has it, with the same rules as the full reading: the last of a name given
// twice, the last object of a printer ID given twice.
struct ScannedCase {
    std::string name;
    std::string text;
    std::string content;   // as sent, with quotes
    std::string fileName;  // as sent
};

void PrintTo(const ScannedCase& c, std::ostream* os) { *os << c.text; }

class ScannedNumbers : public ReceiptPass, public ::testing::WithParamInterface<ScannedCase> {};

TEST_P(ScannedNumbers, TheNumberOfTheReceiptObjectGoesOut) {
    const ScannedCase& c = GetParam();
    const std::string padded = c.text + std::string(ReceiptScanner::kPadding, ' ');
    ReceiptScanner scanner(512);
    ASSERT_TRUE(scanner.scanReceipt(std::string_view(padded.data(), c.text.size())));
    const std::string path = installation_.paths.spoolDirectory + "r.json";
    test::writeFile(path, c.text);

    TallyraManager(installation_).uploadImage();

    EXPECT_THAT(log_.system(), IsEmpty());
    ASSERT_EQ(server_.count(), 1u);
    EXPECT_EQ(server_.uploads().back().body,
              R"({"Key":"K-1","RetailerId":42,"DeviceId":"D-100","Session":"S-100","Content":)" +
                  c.content + ",\"FileName\":" + c.fileName + "}");
    EXPECT_FALSE(test::fileExists(path));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScannedNumbers,
    ::testing::Values(
        ScannedCase{"BeforeTheContent", R"({"Q1":{"receipt_id":7,"content":"AAAA"}})", R"("AAAA")",
                    "7"},
        ScannedCase{"WhiteSpaceAndDeeperNames",
                    " {\n \"Q1\" : { \"content\" : \"AAAA\" ,\t\"receipt_id\" :  -0.5e-3 ,"
                    " \"n\" : [1, {\"receipt_id\": 2}] } } \r\n",
                    R"("AAAA")", "-0.5e-3"},
        ScannedCase{"NamedTwice", R"({"Q1":{"content":"AAAA","receipt_id":1,"receipt_id":2.50}})",
                    R"("AAAA")", "2.50"},
        ScannedCase{"AStringThenANumber",
                    R"({"Q1":{"content":"AAAA","receipt_id":"x","receipt_id":10}})", R"("AAAA")",
                    "10"},
        ScannedCase{"ANumberThenAString",
                    R"({"Q1":{"content":"AAAA","receipt_id":10,"receipt_id":"x"}})", R"("AAAA")",
                    R"("x")"},
        ScannedCase{"ThePrinterNamedTwice",
                    R"({"Q1":{"content":"A","receipt_id":1},"Q2":{"receipt_id":3},)"
                    R"("Q1":{"content":"B","receipt_id":4E2}})",
                    R"("B")", "4E2"},
        ScannedCase{"BracketsInStringsBeforeIt",
                    R"({"Q1":{"meta":{"a":"}{][,","b":[{},[]]},"content":"AAAA","receipt_id":0}})",
                    R"("AAAA")", "0"}),
    test::CaseName());

// Numbers as content keep their text wherever they stand in it, also where
// the objects around them grow after them.
TEST_F(ReceiptPass, NumbersInsideTheContentKeepTheirText) {
    const std::string path = installation_.paths.spoolDirectory + "r.json";
    test::writeFile(path,
                    R"({"Q1": {"printed_at": 1.0e0, "content": {"w": 384, "scale": [1.50, -0, )"
                    R"(2E-400, 1E+400], "id": 18446744073709551616}, "receipt_id": "r-1", )"
                    R"("content": {"lines": [0.10, 1e2], "n": -0.0, "a": 1, "b": 2, "c": 3.0E1}, )"
                    R"("lane": 2.0, "till": [3.0], "printed_by": 7}})");

    TallyraManager(installation_).uploadImage();

    EXPECT_THAT(log_.system(), IsEmpty());
    ASSERT_EQ(server_.count(), 1u);
    // The content named twice: its last value, at its first place.
    EXPECT_EQ(server_.uploads().back().body,
              R"({"Key":"K-1","RetailerId":42,"DeviceId":"D-100","Session":"S-100",)"
              R"("Content":{"lines":[0.10,1e2],"n":-0.0,"a":1,"b":2,"c":3.0E1},"FileName":"r-1"})");
    EXPECT_FALSE(test::fileExists(path));
}

// Against the real stand-in: two receipts whose numbers one double cannot
// tell apart are two receipts, each stored under its own number.
TEST(ReceiptNumbersStandin, BigReceiptIdsNameTheirOwnFiles) {
    test::TempDir dir;
    const std::string inbox = dir.file("inbox");
    const char kUser[] = "numbers@example.test";
    const char kPassword[] = "numbers pass";
    test::StandinProcess standin(dir, {"--listen", "127.0.0.1:0", "--inbox", inbox, "--retailer",
                                       std::string(kUser) + ":" + kPassword + ":Numbers Shop"});
    ASSERT_FALSE(standin.origin().empty()) << standin.log();

    // A device registered as the setup window registers one.
    HttpClient http;
    auto call = [&](const std::string& method, const std::string& pathAndQuery) {
        HttpRequest request;
        request.method = method;
        request.url = standin.origin() + pathAndQuery;
        request.idleTimeout = std::chrono::seconds(10);
        const HttpResult result = http.send(request);
        std::optional<json::Value> answer;
        if (result.ok()) answer = json::parse(result.response().body);
        return answer && answer->contains("result") ? (*answer)["result"] : json::Value();
    };
    const json::Value login = call("GET", "/retailers/login?user_name=" + percentEscape(kUser) +
                                              "&password=" + percentEscape(kPassword));
    ASSERT_TRUE(login.is_object()) << standin.log();
    const std::string key = login.value("key", "");
    const json::Value device =
        call("POST", "/devices?key=" + key + "&session=" + login.value("session", ""));
    ASSERT_TRUE(device.is_object()) << standin.log();

    Installation installation = test::installationUnder(dir.file("root"));
    installation.config.deviceApiOrigin = standin.origin();
    json::Value account = json::Value::object();
    account["Q1"] = test::printerRecord({{"retailer_key", key},
                                         {"retailer_id", login.value("retailer_id", "")},
                                         {"device_id", device.value("device_id", "")},
                                         {"device_session", device.value("session", "")}});
    test::writeAccountFile(installation.paths.accountFile, account);
    const std::vector<std::string> numbers = {"18446744073709551616", "18446744073709551617",
                                              "123456789012345678901234567890"};
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        test::writeFile(installation.paths.spoolDirectory + "r" + std::to_string(i) + ".json",
                        R"({"Q1":{"content":"iVBORw0KGgo=","receipt_id":)" + numbers[i] + "}}");
    }

    test::LogCapture log;
    EXPECT_TRUE(TallyraManager(installation).uploadImage());

    EXPECT_THAT(log.system(), IsEmpty());
    std::vector<std::string> stored;
    for (const auto& e : fs::directory_iterator(inbox)) stored.push_back(e.path().filename());
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, (std::vector<std::string>{"123456789012345678901234567890",
                                                "18446744073709551616", "18446744073709551617"}));
    EXPECT_TRUE(fs::is_empty(installation.paths.spoolDirectory));
}

}  // namespace
}  // namespace tallyra::ferryd
