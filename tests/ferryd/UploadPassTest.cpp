// The upload pass against a real HTTP server on loopback, with a real spool
// directory and a real encrypted account file.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "PrinterRecord.h"
#include "ReceiptScanner.h"
#include "TallyraManager.h"
#include "TestSupport.h"
#include "UniqueFd.h"
#include "UploadServer.h"

namespace tallyra::ferryd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The record of Q1, its retailer ID a number (the upload keeps the type).
json::Value record() {
    // The tests compare uploads with these very values (K-1, 42, D-100, S-100), so a change here
    // has to be made there as well.
    return test::printerRecord({{"retailer_key", "K-1"},
                                {"retailer_id", 42},
                                {"device_id", "D-100"},
                                {"device_session", "S-100"}});
}

// Gives for example {"Q1":{"content":"AAAA","receipt_id":"a-1"}}. Content and ID are JSON values
// rather than strings, so that a test can also pass 3.5 and 77 and check that they stay numbers.
std::string receiptText(const std::string& printerId, const json::Value& content,
                        const json::Value& receiptId) {
    json::Value file = json::Value::object();
    file[printerId] = json::Value{{"content", content}, {"receipt_id", receiptId}};
    return file.dump();
}

// The system log line of a failure that ends a pass at the receipt `path` of
// `queue` ("" when the receipt names none): the cause, then the receipt.
std::string passEnd(const std::string& cause, const std::string& path, const std::string& queue) {
    // With the cause "Failed to get account info for Q9" and the queue Q9 this gives "Failed to
    // get account info for Q9; <path> (queue Q9) and every receipt after it wait for the next
    // pass". An empty queue becomes "unknown".
    return cause + "; " + path + " (queue " + (queue.empty() ? "unknown" : queue) +
           ") and every receipt after it wait for the next pass";
}

// The ".json" entries of `directory` in the order the directory lists them.
std::vector<std::string> listingOrder(const std::string& directory) {
    // Nothing is sorted, because the pass too goes by the order of the directory. Call it before
    // the pass, which deletes what it uploads. The type of an entry is not looked at, so a
    // directory or link named .json would be included.
    std::vector<std::string> paths;
    const UniqueDir d(::opendir(directory.c_str()));
    // A directory that cannot be opened ends the loop at once and gives an empty list.
    while (const dirent* e = d.valid() ? ::readdir(d.get()) : nullptr) {
        const std::string name = e->d_name;
        // The length check leaves out a file named just ".json". The path is joined without a
        // separator, so `directory` has to end in a slash.
        if (name.size() > 5 && name.ends_with(".json")) paths.push_back(directory + name);
    }
    return paths;
}

// Gives a string ID without its quotes and any other value as JSON text, so the number 77 becomes
// "77". A body that is not JSON or has no FileName gives "?", which matches no receipt of these
// tests.
std::string fileNameOf(const test::RecordedRequest& upload) {
    const auto body = json::parse(upload.body);
    if (!body || !body->contains("FileName")) return "?";
    const auto& name = (*body)["FileName"];
    return name.is_string() ? name.get<std::string>() : name.dump();
}

// Every test gets its own directory, server and log. The usual course is to write receipts into
// the spool, call runPass(), then look at three things: what the server recorded, which files are
// left, and what went to the system and the diagnostic log.
class UploadPassTest : public ::testing::Test {
  protected:
    UploadPassTest() : installation_(test::installationUnder(dir_.path())) {
        installation_.config.deviceApiOrigin = server_.origin();
    }
    // Only Q1 has a record. A test that needs other queues or a damaged record writes the account
    // file anew before its pass.
    void SetUp() override {
        json::Value account = json::Value::object();
        account["Q1"] = record();
        test::writeAccountFile(installation_.paths.accountFile, account);
    }

    // The spool directory's path ends in a slash, so spool("") is the directory itself; the
    // inotify watch further down uses it that way.
    std::string spool(const std::string& name) const {
        return installation_.paths.spoolDirectory + name;
    }
    void writeReceipt(const std::string& name, const std::string& text) {
        test::writeFile(spool(name), text);
    }
    // A case of a table starts with an empty spool and an empty log.
    void startCase() {
        // The whole tree goes, since a refused receipt, a FIFO or a sparse file may be left from
        // the case before. The account file and the server's count stay, which is why the tables
        // compare the count with its value before the pass.
        test::removeTree(installation_.paths.spoolDirectory);
        test::makeDirectories(installation_.paths.spoolDirectory);
        log_.clear();
    }
    // Each pass gets a new TallyraManager, so a change a test makes to installation_ counts from
    // the next call, and nothing kept in the object can carry over from one pass to another.
    void runPass() { TallyraManager(installation_).uploadImage(); }

    // The order of these members matters: installation_ is built from the path of dir_, and the
    // constructor then takes the origin from server_, so both have to exist before it.
    test::TempDir dir_;
    test::UploadServer server_;
    Installation installation_;
    test::LogCapture log_;
};

// The status is part of the input only. The expected outcome follows from the body, which is why
// rows pair a failing status with acceptance and a good one with refusal.
struct ResponseCase {
    const char* label;
    int status;
    std::string body;
    bool accepted;
    std::string report;  // the whole system log message when rejected
    bool exact;          // report is the whole message, else a part of it
};

// Two receipts per case make the outcome visible in the count: an accepted answer lets both go, a
// refused one ends the pass after a single request. The presence of "error" decides, not its
// value, so null and false refuse the receipt too.
TEST_F(UploadPassTest, OnlyAnObjectWithoutErrorMemberAcceptsTheReceipt) {
    const std::vector<ResponseCase> cases = {
        {"object without error, status 500", 500, R"({"result":"stored"})", true, "", true},
        {"empty object", 200, "{}", true, "", true},
        {"error null", 200, R"({"error": null})", false, R"({"error":null})", true},
        {"error object", 200, R"({"error": {"code": 7, "message": "unknown session"}})", false,
         R"({"error":{"code":7,"message":"unknown session"}})", true},
        {"error with other members", 201, R"({"result":"ok","error":false})", false,
         R"({"result":"ok","error":false})", true},
        {"not JSON", 502, "<html>Bad Gateway</html>", false,
         R"(not JSON (HTTP 502): "<html>Bad Gateway</html>")", false},
        {"empty body", 200, "", false, "Empty response to the upload (HTTP 200)", false},
        {"array", 200, "[1,2]", false, "not a JSON object (HTTP 200): [1,2]", false},
        {"string fragment", 200, R"("ok")", false, R"(not a JSON object (HTTP 200): "ok")", false},
        {"white space after the object", 200, "{\"result\":\"stored\"} \r\n\t", true, "", true},
        {"an escaped error member", 200, R"({"\u0065rror":1})", false, R"({"error":1})", true},
        {"an escape elsewhere", 200, R"({"result":"stored\/ok"})", true, "", true},
        {"text beyond 7 bits", 200, "{\"result\":\"caf\xC3\xA9\"}", true, "", true},
        {"bytes after the object", 200, R"({"result":"stored"} trailing)", false,
         "not JSON (HTTP 200)", false},
        {"an error object after a NUL byte", 200,
         std::string("{\"result\":\"stored\"}\0{\"error\":1}", 29), false, "not JSON (HTTP 200)",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        startCase();
        writeReceipt("a.json", receiptText("Q1", "AAAA", "a-1"));
        writeReceipt("b.json", receiptText("Q1", "BBBB", "b-1"));
        // The responder refers to the row at hand, so each case has to install its own before its
        // pass.
        server_.setResponder([&c](const test::RecordedRequest&, httplib::Response& res) {
            res.status = c.status;
            res.set_content(c.body, "application/json");
        });
        // The server counts over the whole test and is not reset by startCase().
        const std::size_t before = server_.count();
        runPass();
        if (c.accepted) {
            EXPECT_EQ(server_.count() - before, 2u);
            EXPECT_FALSE(test::fileExists(spool("a.json")));
            EXPECT_FALSE(test::fileExists(spool("b.json")));
            EXPECT_THAT(log_.system(), IsEmpty());
        } else {
            // The first refusal ends the pass: nothing is deleted, nothing more is sent.
            EXPECT_EQ(server_.count() - before, 1u);
            EXPECT_TRUE(test::fileExists(spool("a.json")));
            EXPECT_TRUE(test::fileExists(spool("b.json")));
            const auto system = log_.system();
            ASSERT_EQ(system.size(), 1u);
            if (c.exact) {
                EXPECT_EQ(system[0], passEnd(c.report, spool("a.json"), "Q1"));
            } else {
                EXPECT_THAT(system[0], HasSubstr(c.report));
            }
        }
    }
}

TEST_F(UploadPassTest, TransportErrorIsReportedAndTheReceiptKept) {
    // Replaces the origin set by the constructor. Nothing is expected to listen on port 1, so the
    // connection is refused before any request is sent.
    installation_.config.deviceApiOrigin = "http://127.0.0.1:1";
    writeReceipt("a.json", receiptText("Q1", "AAAA", "a-1"));
    writeReceipt("b.json", receiptText("Q1", "BBBB", "b-1"));
    runPass();
    const auto system = log_.system();
    // One line for two receipts shows that the pass gave up at the first failure instead of trying
    // the second receipt as well.
    ASSERT_EQ(system.size(), 1u);
    EXPECT_THAT(system[0], HasSubstr("Could not connect to the server."));
    EXPECT_TRUE(test::fileExists(spool("a.json")));
    EXPECT_TRUE(test::fileExists(spool("b.json")));
}

TEST_F(UploadPassTest, RequestCarriesTheSixValuesWithTheirTypesAndItsExactLength) {
    // Content and file name in forms other than strings, and an escape that
    // becomes two UTF-8 bytes in the body: the length counts bytes.
    const json::Value content = {{"png", "iVBORw0KGgo="}, {"width", 384}, {"caption", "caf\u00e9"}};
    writeReceipt("object.json", R"({"Q1":{"receipt_id":"r-1","content":)" +
                                    content.dump(-1, ' ', true) +
                                    R"(,"printed_at":"2024-01-01"}})");
    writeReceipt("number.json", receiptText("Q1", 3.5, 77));
    runPass();
    EXPECT_THAT(log_.system(), IsEmpty());

    const auto uploads = server_.uploads();
    ASSERT_EQ(uploads.size(), 2u);
    // Collected rather than compared in turn, because the order of the two uploads follows the
    // directory.
    std::vector<json::Value> fileNames;
    for (const auto& upload : uploads) {
        SCOPED_TRACE(upload.body);
        EXPECT_EQ(upload.method, "POST");
        EXPECT_EQ(upload.path, "/Service1.svc/UploadPngFile001");
        EXPECT_EQ(upload.header("Content-Type"), "application/json");
        const auto body = json::parse(upload.body);
        ASSERT_TRUE(body && body->is_object());
        // Writing the parsed body again gives the compact form, so any white space in the request
        // would show up as a difference.
        EXPECT_EQ(upload.body, body->dump()) << "body is not compact";
        EXPECT_EQ(upload.header("Content-Length"), std::to_string(body->dump().size()));
        EXPECT_EQ(body->size(), 6u);
        EXPECT_EQ((*body)["Key"], "K-1");
        // The type needs its own check: a comparison of JSON numbers takes 42 and 42.0 as equal,
        // and a retailer ID sent as a float would go unnoticed.
        EXPECT_TRUE((*body)["RetailerId"].is_number_integer());
        EXPECT_EQ((*body)["RetailerId"], 42);
        EXPECT_EQ((*body)["DeviceId"], "D-100");
        EXPECT_EQ((*body)["Session"], "S-100");
        fileNames.push_back((*body)["FileName"]);
        if ((*body)["FileName"] == "r-1") {
            EXPECT_EQ((*body)["Content"], content);
        } else {
            EXPECT_TRUE((*body)["FileName"].is_number_integer());
            EXPECT_EQ((*body)["FileName"], 77);
            EXPECT_TRUE((*body)["Content"].is_number_float());
            EXPECT_EQ((*body)["Content"], 3.5);
        }
    }
    // One upload of each receipt.
    EXPECT_THAT(fileNames, ::testing::UnorderedElementsAre(json::Value("r-1"), json::Value(77)));
    EXPECT_FALSE(test::fileExists(spool("object.json")));
    EXPECT_FALSE(test::fileExists(spool("number.json")));
}

// The pass scans a plain receipt and reads any other in full; either way the
// body carries the values of the full reading, byte for byte as the JSON
// writer puts them, with their types.
TEST_F(UploadPassTest, ScannedAndFullyReadReceiptsSendTheSameBodies) {
    struct Case {
        const char* label;
        std::string text;
        bool scanned;  // the text takes the fast reading
    };
    // Plain strings take the fast reading, even with a DEL character, white space or unused
    // members around them. An escape in a name or value that is needed, or a value that is not a
    // string, sends the receipt to the full reading. Of names given twice the last value counts:
    // "first" then "second" sends "second". The DEL literal is split in two because B is a
    // hexadecimal digit and would otherwise become part of the \x7F escape.
    const std::vector<Case> cases = {
        {"plain", R"({"Q1":{"content":"iVBORw0KGgo+/=","receipt_id":"r-1"}})", true},
        {"white space and other members",
         " {\n \"Q1\" : { \"printed_at\" : \"2024-01-01\", \"content\" : \"AAAA\" ,\t"
         "\"n\" : [1, {\"a\": null}, -0.5e3], \"receipt_id\" : \"r-2\" } } \r\n",
         true},
        {"a DEL character in the content",
         "{\"Q1\":{\"content\":\"A\x7F"
         "B\",\"receipt_id\":\"r-3\"}}",
         true},
        {"the printer named twice: its last value",
         R"({"Q1":{"content":"old","receipt_id":"r-0"},"Q2":1,"Q1":{"content":"new","receipt_id":"r-4"}})",
         true},
        {"a member named twice: its last value",
         R"({"Q1":{"content":"first","receipt_id":"r-5","content":"second"}})", true},
        {"escapes in the values", R"({"Q1":{"content":"a\/b\u0041","receipt_id":"r\u002d6"}})",
         false},
        {"an escaped member name", R"({"Q1":{"con\u0074ent":"AAAA","receipt_id":"r-7"}})", false},
        {"an escaped printer ID", R"({"\u00511":{"content":"AAAA","receipt_id":"r-8"}})", false},
        {"numbers", R"({"Q1":{"content":3.50,"receipt_id":77}})", false},
        {"an integer beyond 64 bits",
         R"({"Q1":{"content":"AAAA","receipt_id":123456789012345678901234567890}})", false},
        {"exponents and minus zero", R"({"Q1":{"content":1E+2,"receipt_id":-0}})", false},
        {"an object, null and true",
         R"({"Q1":{"content":{"png":"AAAA","w":384,"ok":true},"receipt_id":null}})", false},
    };
    // This scanner only tells which reading a text takes. The pass run further down does its own
    // reading, and its result is compared separately.
    ReceiptScanner scanner(512);
    const json::Value rec = record();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string padded = c.text;
        // The padding lies in the buffer behind the receipt, while the view passed on ends at the
        // length of the text itself, so the added spaces do not count as part of the receipt.
        padded.append(ReceiptScanner::kPadding, ' ');
        EXPECT_EQ(scanner.scanReceipt(std::string_view(padded.data(), c.text.size())).has_value(),
                  c.scanned);

        // The receipt's numbers go out as they were written.
        const auto document = json::parseDocument(c.text);
        ASSERT_TRUE(document);
        const json::Value* parsed = &document->value();
        // The first member is taken below through begin(), which needs an object with at least one
        // member.
        ASSERT_TRUE(parsed->is_object() && !parsed->empty());
        const auto expected =
            TallyraManager(installation_)
                .HTTPRequestWithReceipt(&parsed->begin().value(), &rec, &*document);
        ASSERT_TRUE(expected);

        startCase();
        writeReceipt("r.json", c.text);
        const std::size_t before = server_.count();
        runPass();
        EXPECT_THAT(log_.system(), IsEmpty());
        ASSERT_EQ(server_.count(), before + 1);
        const auto upload = server_.uploads().back();
        // The expected body comes from the full reading of the text. For rows marked as scanned,
        // equal bytes therefore show that the fast reading changes nothing in what is sent.
        EXPECT_EQ(upload.body, expected->body);
        EXPECT_EQ(upload.header("Content-Length"), std::to_string(expected->body.size()));
        const auto body = json::parse(upload.body);
        ASSERT_TRUE(body);
        // The expected body was made by the same method the pass uses. Comparing the values with
        // the receipt itself also catches a mistake both would share.
        EXPECT_EQ((*body)["Content"], parsed->begin().value()["content"]);
        EXPECT_EQ((*body)["FileName"], parsed->begin().value()["receipt_id"]);
        EXPECT_FALSE(test::fileExists(spool("r.json")));
    }
}

TEST_F(UploadPassTest, UploadRequestHasExactlyTwoHeadersAndThirtySecondIdleTime) {
    // The request is only built here, not sent, so its settings can be read directly. ElementsAre
    // also fails on a third header or on another order.
    TallyraManager worker(installation_);
    const json::Value receipt = {{"content", "AAAA"}, {"receipt_id", "r-1"}};
    const json::Value rec = record();
    const auto request = worker.HTTPRequestWithReceipt(&receipt, &rec);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method, "POST");
    EXPECT_EQ(request->url, server_.origin() + "/Service1.svc/UploadPngFile001");
    EXPECT_EQ(request->idleTimeout, std::chrono::seconds(30));
    // A redirect answer is not followed, so the key and the session in the body go to the
    // configured origin only.
    EXPECT_FALSE(request->followRedirects);
    EXPECT_THAT(request->headers,
                ElementsAre(std::pair<std::string, std::string>("Content-Type", "application/json"),
                            std::pair<std::string, std::string>(
                                "Content-Length", std::to_string(request->body.size()))));

    // This receipt lacks receipt_id. A missing receipt, a missing record or a missing member each
    // gives no request at all, never one with a gap in it.
    const json::Value incomplete = {{"content", "AAAA"}};
    EXPECT_FALSE(worker.HTTPRequestWithReceipt(nullptr, &rec));
    EXPECT_FALSE(worker.HTTPRequestWithReceipt(&receipt, nullptr));
    EXPECT_FALSE(worker.HTTPRequestWithReceipt(&incomplete, &rec));
}

TEST_F(UploadPassTest, UploadsOfOnePassShareOneConnection) {
    for (const char* name : {"a.json", "b.json", "c.json"}) {
        writeReceipt(name, receiptText("Q1", "AAAA", name));
    }
    runPass();
    const auto uploads = server_.uploads();
    ASSERT_EQ(uploads.size(), 3u);
    // Connections open side by side or one after the other normally have different client ports,
    // so an equal remote port stands for the same connection being kept open between uploads.
    EXPECT_EQ(uploads[1].remotePort, uploads[0].remotePort);
    EXPECT_EQ(uploads[2].remotePort, uploads[0].remotePort);
}

TEST_F(UploadPassTest, RecordWithUploadSwitchedOffIsStillUploaded) {
    json::Value account = json::Value::object();
    account["Q1"] = record();
    // The pass does not act on this member of the record: the receipt is sent and removed as if
    // the upload were on.
    account["Q1"]["upload"] = 0;
    test::writeAccountFile(installation_.paths.accountFile, account);
    writeReceipt("a.json", receiptText("Q1", "AAAA", "a-1"));
    runPass();
    EXPECT_EQ(server_.count(), 1u);
    EXPECT_FALSE(test::fileExists(spool("a.json")));
}

TEST_F(UploadPassTest, WithoutAccountSettingsThePassEndsBeforeListing) {
    // The cases build on each other: the first removes the account file, the next two write it
    // again. The receipt is written once, before the loop, and has to outlast all three passes.
    const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> cases = {
        {"no account file", [](const std::string& p) { ::unlink(p.c_str()); }},
        {"empty account file", [](const std::string& p) { test::writeFile(p, ""); }},
        {"damaged account file",
         [](const std::string& p) { test::writeFile(p, std::string(32, '\x5a')); }},
    };
    writeReceipt("a.json", receiptText("Q1", "AAAA", "a-1"));
    for (const auto& [label, damage] : cases) {
        SCOPED_TRACE(label);
        log_.clear();
        damage(installation_.paths.accountFile);
        runPass();
        EXPECT_THAT(log_.system(), ElementsAre("Failed to load account settings."));
        // Even an empty spool is logged as "[]", so a diagnostic log without any line shows that
        // the pass ended before it listed the directory.
        EXPECT_THAT(log_.diagnostic(), IsEmpty()) << "the spool directory was listed";
        EXPECT_EQ(server_.count(), 0u);
        EXPECT_TRUE(test::fileExists(spool("a.json")));
    }
}

TEST_F(UploadPassTest, EmptyOrMissingSpoolDirectory) {
    runPass();
    EXPECT_THAT(log_.diagnostic(), ElementsAre("[]"));
    EXPECT_THAT(log_.system(), IsEmpty());

    log_.clear();
    // A directory that is missing differs from one that is empty: there is no listing line at all,
    // and it is not reported as a failure either.
    test::removeTree(installation_.paths.spoolDirectory);
    runPass();
    EXPECT_THAT(log_.diagnostic(), IsEmpty());
    EXPECT_THAT(log_.system(), IsEmpty());
    EXPECT_EQ(server_.count(), 0u);
}

TEST_F(UploadPassTest, OnlyJsonFilesAreListedNotDirectoriesOrOtherSuffixes) {
    writeReceipt("a.json", receiptText("Q1", "AAAA", "a-1"));
    writeReceipt("x.JSON", receiptText("Q1", "XXXX", "x-1"));
    writeReceipt("notes.txt", receiptText("Q1", "NNNN", "n-1"));
    // Makes d.json a directory with a receipt in it. Neither may be taken: not the directory for
    // its name, nor the inner file by descending into it.
    test::writeFile(spool("d.json/inner.json"), receiptText("Q1", "DDDD", "d-1"));
    // The link points to a directory, yet it is reported as a link like any other, since its
    // target is not looked at.
    ASSERT_EQ(::symlink(spool("d.json").c_str(), spool("l.json").c_str()), 0);
    runPass();
    // The line about the link comes before the listing, and the listing holds only what will be
    // read. Other suffixes and directories are left out without a line.
    EXPECT_THAT(log_.diagnostic(), ElementsAre(spool("l.json") + " is a symbolic link; skipped",
                                               json::Value::array({spool("a.json")}).dump()));
    EXPECT_THAT(log_.system(), IsEmpty());
    const auto uploads = server_.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(fileNameOf(uploads[0]), "a-1");
    EXPECT_TRUE(test::fileExists(spool("x.JSON")));
    EXPECT_TRUE(test::fileExists(spool("d.json/inner.json")));
    EXPECT_TRUE(test::fileExists(spool("l.json")));
}

// A row makes r.json in one of three ways: a FIFO when fifo is set, an empty file stretched to
// sparseSize when that is above zero, otherwise a file with `content`. The report is the cause
// alone; the test adds the rest of the line.
struct UnreadableCase {
    const char* label;
    std::string content;  // file content; "" with fifo=true makes a FIFO instead
    bool fifo;
    std::string report;
    off_t sparseSize = 0;  // when set: an empty file of this size, with no blocks
};

TEST_F(UploadPassTest, ReceiptWithoutPrinterRecordEndsThePassAndStays) {
    // Brackets 100000 levels deep: a parser that calls itself for each level could run out of
    // stack here, so the nesting has to be refused before that.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The reports fall into three groups. A receipt that cannot be parsed names no queue and gives
    // "(none)". One above 16777216 bytes (16 << 20) is not read, and the row with one byte more
    // marks the edge. A readable one names a queue without a record; a line feed in that name is
    // logged as \x0A, which keeps the message on one line.
    const std::vector<UnreadableCase> cases = {
        {"one non-ASCII character", "{\"Q1\":{\"content\":\"caf\xC3\xA9\",\"receipt_id\":\"r\"}}",
         false, "Failed to get account info for (none)"},
        {"invalid UTF-8", "{\"Q1\":{\"content\":\"\xFF\",\"receipt_id\":\"r\"}}", false,
         "Failed to get account info for (none)"},
        {"not JSON", R"({"Q1":{"content":)", false, "Failed to get account info for (none)"},
        {"empty file", "", false, "Failed to get account info for (none)"},
        {"top level is an array", R"([{"Q1":{"content":"A","receipt_id":"r"}}])", false,
         "Failed to get account info for (none)"},
        {"empty object", "{}", false, "Failed to get account info for (none)"},
        {"nested deeper than a receipt can be",
         "{\"Q1\":{\"content\":" + deep + ",\"receipt_id\":1}}", false,
         "Failed to get account info for (none)"},
        {"a FIFO in place of a file", "", true, "Failed to get account info for (none)"},
        {"bytes after the receipt", receiptText("Q1", "A", "r") + " x", false,
         "Failed to get account info for (none)"},
        {"a second object after a NUL byte",
         receiptText("Q1", "A", "r") + std::string(1, '\0') + receiptText("Q1", "B", "s"), false,
         "Failed to get account info for (none)"},
        {"sparse file of 1 GiB", "", false,
         "Cannot read " + spool("r.json") + ": it is larger than 16777216 bytes", off_t{1} << 30},
        {"sparse file of 1 TiB", "", false,
         "Cannot read " + spool("r.json") + ": it is larger than 16777216 bytes", off_t{1} << 40},
        {"one byte over the limit", "", false,
         "Cannot read " + spool("r.json") + ": it is larger than 16777216 bytes",
         (off_t{16} << 20) + 1},
        {"printer without record", receiptText("Q9", "A", "r"), false,
         "Failed to get account info for Q9"},
        {"printer ID compared case-sensitively", receiptText("q1", "A", "r"), false,
         "Failed to get account info for q1"},
        {"control character in the printer ID", receiptText("Q\n1", "A", "r"), false,
         "Failed to get account info for Q\\x0A1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        startCase();
        // Opening a FIFO for reading normally blocks until a writer comes, and none ever does
        // here. A pass that opened it like a plain file would hang instead of reporting.
        if (c.fifo) {
            ASSERT_EQ(::mkfifo(spool("r.json").c_str(), 0600), 0);
        } else if (c.sparseSize > 0) {
            writeReceipt("r.json", "");
            // Sets the size without writing data, so that a terabyte takes no space. A file system
            // with a lower size limit refuses it; the case is then recorded as failed and the rest
            // of the table still runs.
            if (::truncate(spool("r.json").c_str(), c.sparseSize) != 0) {
                ADD_FAILURE() << "this file system cannot hold a sparse file of that size";
                continue;
            }
        } else {
            writeReceipt("r.json", c.content);
        }
        runPass();
        // The queue the receipt names, where it could be read.
        const std::string named = c.report.starts_with("Failed to get account info for (none)") ||
                                          c.report.starts_with("Cannot read ")
                                      ? ""
                                      : c.report.substr(c.report.rfind(' ') + 1);
        // The queue is what follows the last space of the report: "Failed to get account info for
        // Q9" gives Q9, and the name with the line feed gives its escaped form. The other two
        // groups give "", which passEnd() turns into "unknown".
        EXPECT_THAT(log_.system(), ElementsAre(passEnd(c.report, spool("r.json"), named)));
        EXPECT_TRUE(test::fileExists(spool("r.json")));
    }
    EXPECT_EQ(server_.count(), 0u);
}

TEST_F(UploadPassTest, IncompleteReceiptOrRecordIsNeverUploaded) {
    // Unlike a queue without a record, Q2 to Q4 have an entry that is unusable: one member
    // missing, a number in place of an object, and two members missing.
    json::Value account = json::Value::object();
    account["Q1"] = record();
    account["Q2"] = record();
    account["Q2"].erase("device_session");
    account["Q3"] = 5;
    account["Q4"] = record();
    account["Q4"].erase("retailer_key");
    account["Q4"].erase("device_id");
    test::writeAccountFile(installation_.paths.accountFile, account);
    const std::string path = spool("r.json");
    // The cause names all missing members at once and not just the first, so {"printed":1} is
    // reported as lacking both "content" and "receipt_id".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"Q1":"AAAA"})", "Cannot upload " + path + ": the receipt object is not a JSON object"},
        {R"({"Q1":{"receipt_id":"r"}})",
         "Cannot upload " + path + ": the receipt object lacks \"content\""},
        {R"({"Q1":{"printed":1}})",
         "Cannot upload " + path + ": the receipt object lacks \"content\", \"receipt_id\""},
        {receiptText("Q2", "A", "r"),
         "Cannot upload " + path + ": the printer record of Q2 lacks \"device_session\""},
        {receiptText("Q3", "A", "r"),
         "Cannot upload " + path + ": the printer record of Q3 is not a JSON object"},
        {receiptText("Q4", "A", "r"), "Cannot upload " + path +
                                          ": the printer record of Q4 lacks \"retailer_key\", "
                                          "\"device_id\""},
    };
    for (const auto& [content, report] : cases) {
        SCOPED_TRACE(content);
        startCase();
        writeReceipt("r.json", content);
        runPass();
        // Each text has a single member, whose name is the queue. It is copied into a string
        // because the parsed value lives only until the end of this statement.
        const std::string queue = json::parse(content)->begin().key();
        EXPECT_THAT(log_.system(), ElementsAre(passEnd(report, path, queue)));
        EXPECT_TRUE(test::fileExists(path));
    }
    EXPECT_EQ(server_.count(), 0u);
}

TEST_F(UploadPassTest, FilesGoInListingOrderAndTheFirstFailureEndsThePass) {
    for (int i = 0; i < 6; ++i) {
        const std::string name = "r" + std::to_string(i) + ".json";
        writeReceipt(name, receiptText("Q1", "AAAA", name));
    }
    // Read from the directory, because a file system need not list the files by name or in the
    // order they were written.
    const auto order = listingOrder(installation_.paths.spoolDirectory);
    ASSERT_EQ(order.size(), 6u);
    // The third file in listing order belongs to a queue without a record.
    const std::string failing = order[2].substr(order[2].rfind('/') + 1);
    writeReceipt(failing, receiptText("Q9", "AAAA", failing));
    // Rewriting the file must not move its entry, or the failing receipt would no longer be the
    // third.
    ASSERT_EQ(listingOrder(installation_.paths.spoolDirectory), order);
    runPass();

    json::Value listed = json::Value::array();
    for (const auto& p : order) listed.push_back(p);
    // The listing is logged whole before the first upload, so it also holds the receipts the pass
    // never gets to.
    EXPECT_THAT(log_.diagnostic(), ElementsAre(listed.dump()));
    EXPECT_THAT(log_.system(),
                ElementsAre(passEnd("Failed to get account info for Q9", order[2], "Q9")));

    std::vector<std::string> expectedUploads;
    bool failed = false;
    // The flag turns at the failing file and stays set. With the third of six failing, order[0]
    // and order[1] are uploaded and gone, while order[2] to order[5] must still exist.
    for (const auto& p : order) {
        const std::string name = p.substr(p.rfind('/') + 1);
        if (name == failing) failed = true;
        if (!failed) expectedUploads.push_back(name);
        EXPECT_EQ(test::fileExists(p), failed) << name;
    }
    std::vector<std::string> uploaded;
    for (const auto& u : server_.uploads()) uploaded.push_back(fileNameOf(u));
    EXPECT_EQ(uploaded, expectedUploads);
}

// A large backlog is listed in lines that a journal takes whole (it splits a
// line at 48 KiB), each a JSON array of the paths that follow, which together
// are the whole listing in its order; the pass still uploads every receipt.
TEST_F(UploadPassTest, ALongListingIsLoggedInLinesTheJournalKeepsWhole) {
    // Each name has at least 106 characters, so 600 of them come to more than 63600 bytes even
    // without the directory. That is above 48 KiB (49152 bytes) and forces a second line.
    const std::string stem(100, 'n');
    for (int i = 0; i < 600; ++i) {
        const std::string name = stem + std::to_string(i) + ".json";
        writeReceipt(name, receiptText("Q1", "AAAA", std::to_string(i)));
    }
    const auto order = listingOrder(installation_.paths.spoolDirectory);
    runPass();

    const auto lines = log_.diagnostic();
    // Guards the test itself: with a single line the checks below would say nothing about the
    // splitting.
    ASSERT_GT(lines.size(), 1u);
    std::vector<std::string> listed;
    for (const auto& line : lines) {
        EXPECT_LE(line.size(), 48u * 1024);
        const auto paths = json::parse(line);
        ASSERT_TRUE(paths && paths->is_array() && !paths->empty()) << line;
        for (const auto& p : *paths) listed.push_back(p.get<std::string>());
    }
    // The lines put together must equal the listing, so no path is lost, doubled or moved where
    // one line ends and the next begins.
    EXPECT_EQ(listed, order);
    EXPECT_EQ(server_.uploads().size(), order.size());
    EXPECT_TRUE(listingOrder(installation_.paths.spoolDirectory).empty());
}

TEST_F(UploadPassTest, SymbolicLinksAreNeverFollowed) {
    // Outside the spool: a receipt, and a JSON file whose first member name
    // must not reach the log.
    const std::string receipt = dir_.file("outside-receipt.json");
    const std::string secret = dir_.file("outside-secret.json");
    test::writeFile(receipt, receiptText("Q1", "OUTSIDE", "outside-1"));
    test::writeFile(secret, R"({"root-only-name":1})");
    // Followed, the first link would upload a file from outside the spool, and the second would
    // put "root-only-name" into the log as the name of a queue without a record. The third has no
    // target at all.
    ASSERT_EQ(::symlink(receipt.c_str(), spool("in.json").c_str()), 0);
    ASSERT_EQ(::symlink(secret.c_str(), spool("secret.json").c_str()), 0);
    ASSERT_EQ(::symlink("missing-target", spool("dangling.json").c_str()), 0);
    runPass();
    EXPECT_EQ(server_.count(), 0u);
    EXPECT_THAT(log_.system(), IsEmpty());
    auto diagnostic = log_.diagnostic();
    // One line for each link and the listing, which comes last. It is taken off before the
    // comparison, as the order of the link lines depends on the directory.
    ASSERT_EQ(diagnostic.size(), 4u);
    EXPECT_EQ(diagnostic.back(), "[]");
    diagnostic.pop_back();
    EXPECT_THAT(diagnostic, ::testing::UnorderedElementsAre(
                                spool("in.json") + " is a symbolic link; skipped",
                                spool("secret.json") + " is a symbolic link; skipped",
                                spool("dangling.json") + " is a symbolic link; skipped"));
    for (const char* name : {"in.json", "secret.json", "dangling.json"}) {
        struct stat st {};
        // lstat() looks at the link itself. A check that follows links would fail on dangling.json
        // although the link is still there.
        EXPECT_EQ(::lstat(spool(name).c_str(), &st), 0) << name;
    }
    EXPECT_EQ(test::readFile(receipt), receiptText("Q1", "OUTSIDE", "outside-1"));
}

TEST_F(UploadPassTest, AFileReplacedDuringItsUploadStaysForTheNextPass) {
    writeReceipt("a.json", receiptText("Q1", "AAAA", "old"));
    // The responder runs while the pass waits for its answer, so the replacement falls between the
    // reading of the receipt and its removal. It happens only for the upload named "old"; the
    // second pass then meets a file that stays as it is.
    server_.setResponder([&](const test::RecordedRequest& upload, httplib::Response& res) {
        // The receipt producer renames a new receipt over the name meanwhile.
        if (fileNameOf(upload) == "old") {
            // The new receipt is written under a name without the .json suffix and then renamed,
            // so the spool never shows a half-written receipt. The rename also puts a different
            // file behind the same name.
            test::writeFile(spool("a.tmp"), receiptText("Q1", "BBBB", "new"));
            ::rename(spool("a.tmp").c_str(), spool("a.json").c_str());
        }
        res.set_content(R"({"result":"stored"})", "application/json");
    });
    runPass();
    // The new receipt is not sent in the same pass, and its arrival counts as no failure: there is
    // only a diagnostic line and nothing in the system log.
    EXPECT_EQ(server_.count(), 1u);
    ASSERT_TRUE(test::fileExists(spool("a.json"))) << "the new receipt was deleted unsent";
    EXPECT_EQ(test::readFile(spool("a.json")), receiptText("Q1", "BBBB", "new"));
    EXPECT_THAT(log_.system(), IsEmpty());
    EXPECT_THAT(log_.diagnostic(),
                ::testing::Contains(spool("a.json") +
                                    " was replaced during its upload; it stays for the next pass"));

    runPass();
    const auto uploads = server_.uploads();
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(fileNameOf(uploads[1]), "new");
    EXPECT_FALSE(test::fileExists(spool("a.json")));
}

// Reads the events of `watch` (an inotify descriptor on the spool directory)
// until one says the file `name` was closed after reading; false after ten
// seconds without.
bool waitForReadOf(int watch, const std::string& name) {
    // Fixed once for the whole wait, so that events about other files cannot prolong it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The events are read in place through a cast pointer, so the buffer needs their alignment.
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{watch, POLLIN, 0};
        // Poll gives 0 when the time is up and -1 on an error; both end the wait without success,
        // as does a deadline already passed.
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        const ssize_t n = ::read(watch, buffer, sizeof buffer);
        // One read can return several events. If it returns none or fails, n is not positive, the
        // loop is passed over and poll waits again.
        for (ssize_t at = 0; n > 0 && at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // The event stands for closing a descriptor that was not open for writing, so files
            // the test writes do not match. An event about the directory itself carries no name,
            // which the length check sorts out first.
            if ((event->mask & IN_CLOSE_NOWRITE) && event->len > 0 && name == event->name) {
                return true;
            }
            // Events vary in size: len counts the name with its padding, so the next event starts
            // after the fixed part plus len bytes.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

// The pass makes the next receipt ready while the service answers the one
// before it; a receipt changed meanwhile goes as it is at its turn.
TEST_F(UploadPassTest, AReceiptChangedWhileTheOneBeforeItIsUploadedGoesAsItIsAtItsTurn) {
    struct Case {
        const char* label;
        std::function<void(const std::string& path)> change;
        bool uploaded;  // the changed receipt goes up, as it is now
    };
    // The three changes differ in what is left to notice: another file under the same name, the
    // same name with other content, or no file at all. In the last case only one upload is made.
    const std::vector<Case> cases = {
        {"a new receipt renamed over it",
         [](const std::string& path) {
             test::writeFile(path + ".tmp", receiptText("Q1", "NEWNEWNEW", "new"));
             ::rename((path + ".tmp").c_str(), path.c_str());
         },
         true},
        {"written anew in place",
         [](const std::string& path) { test::writeFile(path, receiptText("Q1", "NEWNEW", "new")); },
         true},
        {"removed", [](const std::string& path) { ::unlink(path.c_str()); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        startCase();
        writeReceipt("a.json", receiptText("Q1", "AAAA", "a"));
        writeReceipt("b.json", receiptText("Q1", "BBBB", "b"));
        // Empty until the first request, then the path of the changed receipt. That keeps the
        // change to one per case and lets the checks after the pass name the file.
        std::string changed;
        const UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        ASSERT_TRUE(watch.valid());
        // Added before the pass starts, since inotify reports only what happens after the watch
        // exists.
        ASSERT_GE(::inotify_add_watch(watch.get(), spool("").c_str(), IN_CLOSE_NOWRITE), 0);
        // Holding the answer back until the other receipt has been read proves that the pass
        // prepares it meanwhile, and puts the change between that reading and its turn. If the
        // pass read only after the answer, the wait would last its ten seconds and fail, but the
        // answer would still go out and the pass could end.
        server_.setResponder([&](const test::RecordedRequest& upload, httplib::Response& res) {
            if (changed.empty()) {
                // Once the pass has read the other receipt.
                const std::string other = fileNameOf(upload) == "a" ? "b.json" : "a.json";
                EXPECT_TRUE(waitForReadOf(watch.get(), other))
                    << "the pass did not read " << other << " while the service answered";
                changed = spool(other);
                c.change(changed);
            }
            res.set_content(R"({"result":"stored"})", "application/json");
        });
        const std::size_t before = server_.count();
        runPass();
        EXPECT_THAT(log_.system(), IsEmpty());
        const auto uploads = server_.uploads();
        ASSERT_EQ(uploads.size() - before, c.uploaded ? 2u : 1u);
        if (c.uploaded) {
            // The last upload is the changed receipt. An ID of "a" or "b" here would mean that the
            // copy read ahead was sent although the file had changed.
            EXPECT_EQ(fileNameOf(uploads.back()), "new");
        } else {
            EXPECT_THAT(log_.diagnostic(), ::testing::Contains(changed + " is gone; skipped"));
        }
        EXPECT_FALSE(test::fileExists(spool("a.json")));
        EXPECT_FALSE(test::fileExists(spool("b.json")));
    }
}

// Makes a file immutable for as long as it lives: not even root can remove it.
class ImmutableFile {
  public:
    // A failure is kept in ok() rather than reported, because the flag depends on the file system
    // and on the rights of the user. The test then decides what to do.
    explicit ImmutableFile(const std::string& path) : path_(path) { ok_ = setFlag(true); }
    // The flag has to go before the temporary directory does, or the file could not be removed. As
    // a local of the test body the object ends before the fixture's dir_. It is cleared only where
    // it was set.
    ~ImmutableFile() {
        if (ok_) setFlag(false);
    }
    bool ok() const { return ok_; }

  private:
    // Reading is enough for the two ioctl calls, and it is the only way to open the file while the
    // flag is set. The flags are read first so that only the immutable bit changes and the others
    // stay.
    bool setFlag(bool on) {
        const int fd = ::open(path_.c_str(), O_RDONLY);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
    }
    std::string path_;
    bool ok_ = false;
};

TEST_F(UploadPassTest, FailedRemovalIsReportedAndThePassGoesOn) {
    writeReceipt("a.json", receiptText("Q1", "AAAA", "a-1"));
    writeReceipt("b.json", receiptText("Q1", "BBBB", "b-1"));
    // Made after both receipts are written, since an immutable file cannot be written either.
    ImmutableFile pinned(spool("a.json"));
    if (!pinned.ok()) {
        return test::skipOrFail("this file system or user cannot make a file immutable");
    }

    runPass();
    EXPECT_EQ(server_.count(), 2u) << "the file after the failed removal was not uploaded";
    EXPECT_FALSE(test::fileExists(spool("b.json")));
    EXPECT_TRUE(test::fileExists(spool("a.json")));
    const auto system = log_.system();
    // Only the failed removal is reported. Unlike a refused upload it does not end the pass, and
    // so the receipt after it, if any, is still sent and removed.
    ASSERT_EQ(system.size(), 1u);
    EXPECT_THAT(system[0], HasSubstr(spool("a.json")));
    EXPECT_THAT(system[0], HasSubstr("couldn't be removed"));

    // The next pass uploads the same receipt again.
    runPass();
    const auto uploads = server_.uploads();
    // Two uploads of the first pass and one of the second: no pass remembers that a-1 was already
    // accepted, so a receipt that cannot be removed goes up again each time.
    ASSERT_EQ(uploads.size(), 3u);
    EXPECT_EQ(fileNameOf(uploads[2]), "a-1");
}

}  // namespace
}  // namespace tallyra::ferryd
