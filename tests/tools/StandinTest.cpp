// The cloud stand-in as a real process on a loopback port, driven through the
// Http layer the way the setup application and the daemon talk to it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Http.h"
#include "Json.h"
#include "Programs.h"
#include "TestSupport.h"

namespace tallyra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks a small HTTP service for retailer logins, device registration and file uploads from the
// outside, by its answers, its log, its exit status and the files it leaves. Most tests start a
// server on the fixture's directory and go login, then device, then upload, since each step needs
// values from the one before: login gives key, retailer ID and retailer session, and the device
// call gives device ID and device session. Login and upload refusals carry their code as HTTP
// status too, while device calls refuse with status 200, so tests look at the "error" object as
// well as the status. Option errors are tested with runs that end by themselves.
const std::string kStandin = test::standinPath();

// A password with every character that a query can mangle.
constexpr const char kUser[] = "shop@example.com";
constexpr const char kPassword[] = "p&s=w+o%rd x:y";
// The variable exists so that the call runs during static initialization, before a test can send
// the password.
const bool kPasswordNeverLogged = test::forbidInLogs(kPassword);
constexpr const char kShopName[] = "Example Shop";

// Escapes every byte but the unreserved ones, as our client does for keys
// and values.
std::string escape(const std::string& text) {
    // Worked example: '&' is 0x26, so the high half gives "2" and the low half "6", which makes
    // "%26". kPassword becomes "p%26s%3Dw%2Bo%25rd%20x%3Ay", while kUser passes unchanged because
    // '@' and '.' are in the list below.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // The zero check is needed because strchr also finds the terminator of its string, which
        // would let a NUL byte through unescaped. The unsigned type of c keeps bytes from 0x80 up
        // valid for isalnum and as an index into kHex.
        if (std::isalnum(c) || (c != 0 && std::strchr("-_.!~*'()@", c))) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

struct Exit {
    // Stays -1 when the process could not be started, which matches none of the statuses that the
    // tests expect.
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// The stand-in's command line with these arguments.
std::vector<std::string> command(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kStandin};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

using test::waitExit;

// Runs the stand-in to its end (for option errors).
Exit runToEnd(const std::vector<std::string>& args, const test::TempDir& dir) {
    Exit result;
    const std::string outPath = dir.file("run.out");
    const std::string errPath = dir.file("run.err");
    test::ChildProcess child(command(args), {outPath, errPath});
    if (!child.started()) return result;
    // The wait comes before the reads, since files read earlier could lack output that the process
    // had still to write.
    result.status = waitExit(child, 10s);
    result.out = test::readFile(outPath);
    result.err = test::readFile(errPath);
    return result;
}

using Standin = test::StandinProcess;

// What came back for one request, whatever its status: a 400 or 401 is an Answer like a 200.
struct Answer {
    long status = 0;
    json::Value body;
};

// Empty when the exchange itself failed, so tests assert on the optional before they look at the
// status. A body that doesn't parse becomes the string "<not JSON>", which is no object: errorCode
// then gives 0 and resultString an empty string, and the text shows up in failure messages.
std::optional<Answer> call(HttpClient& client, const std::string& method, const std::string& url,
                           const std::string& body = {}, const HttpOptions& = {}) {
    HttpRequest request;
    request.method = method;
    request.url = url;
    request.body = body;
    request.idleTimeout = 5s;
    // Logins and device calls have no body and so go without a content type, as does the empty
    // upload among the refused ones.
    if (!body.empty()) request.setHeader("Content-Type", "application/json");
    const auto result = client.send(request);
    if (!result.ok()) return std::nullopt;
    return Answer{result.response().status,
                  json::parse(result.response().body).value_or(json::Value("<not JSON>"))};
}

// Gives 0 when there is no "error" member and -1 when there is one without a numeric code, so a
// malformed error passes neither as success nor as an expected refusal. {"error": {"code": 401}}
// gives 401; {"error": "x"} gives -1.
long errorCode(const Answer& a) {
    if (!a.body.is_object() || !a.body.contains("error")) return 0;
    const auto& e = a.body["error"];
    return e.is_object() && e.contains("code") && e["code"].is_number() ? e["code"].get<long>()
                                                                        : -1;
}

// A member that is missing and one that isn't a string both give an empty string, so a check for
// 32 characters also proves that the member is there.
std::string resultString(const Answer& a, const char* name) {
    if (!a.body.is_object() || !a.body.contains("result") || !a.body["result"].contains(name))
        return {};
    const auto& v = a.body["result"][name];
    return v.is_string() ? v.get<std::string>() : std::string();
}

// The values a registration gives the printer record.
struct Registration {
    // registerDevice fills these by position, so their order must match its initializer. The two
    // sessions are not interchangeable: the retailer's goes with device calls, the device's with
    // uploads.
    std::string key, retailerId, retailerSession, deviceId, deviceSession;
};

// GoogleTest makes a new fixture for each test, so accounts, inbox and directory are not shared
// between tests. A server is started by the test itself, which can add options to baseArgs()
// first.
class StandinTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A second retailer comes from this file, while the first comes from the command line.
        // That covers both sources and gives the tests valid credentials of somebody else to mix
        // in.
        accounts_ = dir_.file("accounts.json");
        test::writeFile(
            accounts_,
            R"([{"user_name": "other@example.com", "password": "other pass", "name": "Other Shop"}])");
        // Just the path is set here. The directory is there once a server has started, which the
        // symlink test relies on.
        inbox_ = dir_.file("inbox");
    }

    std::vector<std::string> baseArgs() const {
        // Port 0 lets the system choose a free port, so tests must ask the running server for its
        // origin. The password itself holds a colon, so the retailer option has three: the user
        // ends at the first and the shop name begins after the last. Cutting at the first two
        // would give the password "p&s=w+o%rd x" and the name "y:Example Shop", and the logins
        // would fail.
        return {"--listen",   "127.0.0.1:0",
                "--inbox",    inbox_,
                "--accounts", accounts_,
                "--retailer", std::string(kUser) + ":" + kPassword + ":" + kShopName};
    }

    std::optional<Answer> login(const std::string& origin, const std::string& user,
                                const std::string& password) {
        return call(client_, "GET",
                    origin + "/retailers/login?user_name=" + escape(user) +
                        "&password=" + escape(password));
    }

    // Logs in anew on each call, which ends that retailer's earlier session; a test must use the
    // retailerSession returned last.
    std::optional<Registration> registerDevice(const std::string& origin, const std::string& user,
                                               const std::string& password) {
        const auto in = login(origin, user, password);
        if (!in || in->status != 200) return std::nullopt;
        Registration r{resultString(*in, "key"),
                       resultString(*in, "retailer_id"),
                       resultString(*in, "session"),
                       {},
                       {}};
        const auto device = call(
            client_, "POST", origin + "/devices?key=" + r.key + "&session=" + r.retailerSession);
        // A refused device call has status 200 as well, so it passes here and leaves the device ID
        // and session empty. The registration test checks their lengths for that reason.
        if (!device || device->status != 200) return std::nullopt;
        r.deviceId = resultString(*device, "device_id");
        r.deviceSession = resultString(*device, "session");
        return r;
    }

    // File name and content are JSON values, not strings, so that a test can send a number, null
    // or an object in their place. The session sent is the device's.
    static json::Value uploadBody(const Registration& r, json::Value fileName,
                                  json::Value content = "iVBORw0KGgo=") {
        return json::Value{{"Key", r.key},
                           {"RetailerId", r.retailerId},
                           {"DeviceId", r.deviceId},
                           {"Session", r.deviceSession},
                           {"Content", std::move(content)},
                           {"FileName", std::move(fileName)}};
    }

    std::optional<Answer> upload(const std::string& origin, const json::Value& body) {
        return call(client_, "POST", origin + "/Service1.svc/UploadPngFile001", body.dump());
    }

    // Lists one level, without following links. The order of a directory iterator is unspecified,
    // so the names are sorted to compare with a fixed list. A directory that can't be read gives
    // an empty list instead of an exception.
    std::vector<std::string> entries(const std::string& path) const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(path, ec))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    test::TempDir dir_;
    std::string accounts_;
    std::string inbox_;
    HttpClient client_;
};

TEST_F(StandinTest, LoginAnswersByTheDecodedQueryOnly) {
    Standin standin(dir_, baseArgs());
    ASSERT_FALSE(standin.origin().empty()) << standin.log();
    const std::string pw = escape(kPassword);
    const std::string user = "user_name=" + escape(kUser);
    // Each query is written out in its escaped form. In the unescaped '&' case the server sees
    // password "p" and a further parameter "s", so the answer is 401 for a wrong password, not 400
    // for a missing one. A missing or repeated parameter is 400.
    struct Case {
        const char* what;
        std::string query;
        long status;
        long code;             // the "error" object's code; 0 when a "result" is expected
        const char* shopName;  // the "name" of the result
    } cases[] = {
        {"every special character escaped", user + "&password=" + pw, 200, 0, kShopName},
        {"parameters in the other order", "password=" + pw + "&" + user, 200, 0, kShopName},
        // A literal "+" is a plus sign, not a space.
        {"a literal plus", user + "&password=p%26s%3Dw+o%25rd%20x:y", 200, 0, kShopName},
        {"a space sent as plus", user + "&password=p%26s%3Dw%2Bo%25rd+x:y", 401, 401, nullptr},
        {"'&' unescaped cuts the password", user + "&password=p&s=w%2Bo%25rd%20x:y", 401, 401,
         nullptr},
        {"wrong password", user + "&password=" + escape("p&s=w+o%rd x:"), 401, 401, nullptr},
        {"password of another retailer", user + "&password=other%20pass", 401, 401, nullptr},
        {"unknown user", "user_name=nobody%40example.com&password=" + pw, 401, 401, nullptr},
        {"user name case matters", "user_name=SHOP%40example.com&password=" + pw, 401, 401,
         nullptr},
        {"retailer from the accounts file", "user_name=other%40example.com&password=other%20pass",
         200, 0, "Other Shop"},
        {"missing password", user, 400, 400, nullptr},
        {"missing user name", "password=" + pw, 400, 400, nullptr},
        {"no query", "", 400, 400, nullptr},
        {"password given twice", user + "&password=" + pw + "&password=" + pw, 400, 400, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Uses call() directly, because login() would escape the query parts that these cases
        // spell out on purpose.
        const auto a = call(client_, "GET", standin.origin() + "/retailers/login?" + c.query);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, c.status) << a->body.dump();
        EXPECT_EQ(errorCode(*a), c.code) << a->body.dump();
        if (c.shopName) {
            EXPECT_EQ(resultString(*a, "name"), c.shopName);
            for (const char* member : {"key", "retailer_id", "session"}) {
                EXPECT_EQ(resultString(*a, member).size(), 32u)
                    << member << " in " << a->body.dump();
            }
        } else {
            EXPECT_FALSE(a->body.contains("result")) << a->body.dump();
        }
    }
    // The request log names the path, never the query that holds the password.
    const std::string log = standin.log();
    // Shows first that requests are logged at all; without this, an empty log would pass the
    // checks below.
    EXPECT_NE(log.find("/retailers/login"), std::string::npos) << log;
    // The word "password" is the parameter's name, so it catches a logged query whatever its
    // value. The password is looked for both escaped and decoded.
    for (const std::string& secret :
         {std::string("password"), pw, std::string("other%20pass"), std::string(kPassword)}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in " << log;
    }
}

TEST_F(StandinTest, RegistrationConnectionAndUploadsFollowTheDeviceSession) {
    Standin standin(dir_, baseArgs());
    const std::string& origin = standin.origin();
    ASSERT_FALSE(origin.empty()) << standin.log();

    const auto first = login(origin, kUser, kPassword);
    const auto second = login(origin, kUser, kPassword);
    ASSERT_TRUE(first && second);
    // Key and retailer ID belong to the retailer; each login has its own session.
    EXPECT_EQ(resultString(*first, "key"), resultString(*second, "key"));
    EXPECT_EQ(resultString(*first, "retailer_id"), resultString(*second, "retailer_id"));
    EXPECT_NE(resultString(*first, "session"), resultString(*second, "session"));
    // The earlier login's session has ended.
    const auto stale = call(client_, "POST",
                            origin + "/devices?key=" + resultString(*first, "key") +
                                "&session=" + resultString(*first, "session"));
    ASSERT_TRUE(stale);
    // The refusal shows in the "error" object alone; the HTTP status is still 200.
    EXPECT_EQ(stale->status, 200);
    EXPECT_EQ(errorCode(*stale), 401) << stale->body.dump();

    // This is the third login of the same retailer, and its session is the one that the device
    // calls below depend on.
    const auto reg = registerDevice(origin, kUser, kPassword);
    ASSERT_TRUE(reg);
    ASSERT_EQ(reg->deviceId.size(), 32u);
    ASSERT_EQ(reg->deviceSession.size(), 32u);

    const auto accepted = upload(origin, uploadBody(*reg, "receipt-1.png", "iVBORw0KGgo="));
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->status, 200);
    EXPECT_FALSE(accepted->body.contains("error")) << accepted->body.dump();
    // The content string is stored as the very text that was sent, with no decoding.
    EXPECT_EQ(test::readFile(inbox_ + "/receipt-1.png"), "iVBORw0KGgo=");

    // A numeric receipt ID names the file by its digits; non-string content
    // is kept as its JSON text; the same name again replaces the file.
    ASSERT_EQ(errorCode(*upload(origin, uploadBody(*reg, 12345, json::Value{{"lines", {"a", 2}}}))),
              0);
    EXPECT_EQ(test::readFile(inbox_ + "/12345"), R"({"lines":["a",2]})");
    ASSERT_EQ(errorCode(*upload(origin, uploadBody(*reg, "receipt-1.png", "second"))), 0);
    EXPECT_EQ(test::readFile(inbox_ + "/receipt-1.png"), "second");

    // A connection issues a fresh device session and ends the old one.
    const std::string connectQuery = "?key=" + reg->key + "&session=" + reg->retailerSession;
    const auto connected =
        call(client_, "POST",
             origin + "/devices/connect" + connectQuery + "&device_id=" + reg->deviceId);
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->status, 200);
    EXPECT_EQ(resultString(*connected, "name"), "Device 1");
    const std::string fresh = resultString(*connected, "session");
    EXPECT_EQ(fresh.size(), 32u);
    EXPECT_NE(fresh, reg->deviceSession);
    // The refused name must also be absent from the inbox listing that follows.
    EXPECT_EQ(errorCode(*upload(origin, uploadBody(*reg, "old-session.png"))), 401);
    Registration reconnected = *reg;
    reconnected.deviceSession = fresh;
    EXPECT_EQ(errorCode(*upload(origin, uploadBody(reconnected, "new-session.png"))), 0);
    EXPECT_EQ(entries(inbox_),
              (std::vector<std::string>{"12345", "new-session.png", "receipt-1.png"}));

    // Device calls refuse with status 200 and an "error" object.
    const auto other = registerDevice(origin, "other@example.com", "other pass");
    ASSERT_TRUE(other);
    // 404 means that key and session were right but the device isn't one of this retailer's; an
    // unknown device and somebody else's get the same code. The wrong session used here is a live
    // one of the other retailer, so the server must check whose session it is, not just that it
    // exists.
    struct Case {
        const char* what;
        std::string pathAndQuery;
        long code;
    } refusals[] = {
        {"another retailer's device",
         "/devices/connect" + connectQuery + "&device_id=" + other->deviceId, 404},
        {"unknown device", "/devices/connect" + connectQuery + "&device_id=0123", 404},
        {"missing device ID", "/devices/connect" + connectQuery, 400},
        {"wrong session",
         "/devices/connect?key=" + reg->key + "&session=" + other->retailerSession +
             "&device_id=" + reg->deviceId,
         401},
        {"another retailer's key",
         "/devices?key=" + other->key + "&session=" + reg->retailerSession, 401},
        {"missing key", "/devices?session=" + reg->retailerSession, 400},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.what);
        const auto a = call(client_, "POST", origin + c.pathAndQuery);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 200);
        EXPECT_EQ(errorCode(*a), c.code) << a->body.dump();
        EXPECT_FALSE(a->body.contains("result"));
    }
    // Another retailer's values never unlock this device.
    Registration mixed = reconnected;
    mixed.key = other->key;
    EXPECT_EQ(errorCode(*upload(origin, uploadBody(mixed, "mixed.png"))), 401);
}

TEST_F(StandinTest, RefusedUploadsWriteNothingAnywhere) {
    Standin standin(dir_, baseArgs());
    ASSERT_FALSE(standin.origin().empty()) << standin.log();
    const auto reg = registerDevice(standin.origin(), kUser, kPassword);
    ASSERT_TRUE(reg);
    // A link in the inbox that points outside: storing under its name must
    // replace the link, never write through it.
    const std::string outside = dir_.file("outside.txt");
    test::writeFile(outside, "untouched");
    // Made after the server has started, when the inbox exists. It stays the single entry there
    // until the first accepted upload.
    ASSERT_EQ(symlink(outside.c_str(), (inbox_ + "/link").c_str()), 0);

    // Changes one member of a body that is otherwise acceptable, so each case has a single reason
    // to be refused. The result is text because the table also holds bodies that aren't valid
    // JSON.
    auto with = [&](const char* member, json::Value value) {
        auto body = uploadBody(*reg, "r.png");
        body[member] = std::move(value);
        return body.dump();
    };
    auto without = [&](const char* member) {
        auto body = uploadBody(*reg, "r.png");
        body.erase(member);
        return body.dump();
    };
    // A credential that is present but doesn't match gives 401, even a number for the key; a
    // missing member or an unusable file name gives 400. The NUL case passes its length of 3
    // explicitly, as the string would otherwise end at "x", a valid name.
    struct Case {
        const char* what;
        std::string body;
        long code;
    } cases[] = {
        {"wrong key", with("Key", "0000"), 401},
        {"wrong retailer ID", with("RetailerId", "0000"), 401},
        {"unknown device", with("DeviceId", "0000"), 401},
        {"retailer session for device session", with("Session", reg->retailerSession), 401},
        {"number for key", with("Key", 1), 401},
        {"missing session", without("Session"), 400},
        {"missing file name", without("FileName"), 400},
        {"missing content", without("Content"), 400},
        {"parent directory", with("FileName", "../x"), 400},
        {"sub-directory", with("FileName", "a/b"), 400},
        {"absolute path", with("FileName", outside), 400},
        {"dot", with("FileName", "."), 400},
        {"dot dot", with("FileName", ".."), 400},
        {"empty name", with("FileName", ""), 400},
        {"NUL inside", with("FileName", std::string("x\0y", 3)), 400},
        {"too long", with("FileName", std::string(256, 'n')), 400},
        {"null name", with("FileName", nullptr), 400},
        {"negative number", with("FileName", -1), 400},
        {"not JSON", "{\"Key\":", 400},
        {"array", "[1,2]", 400},
        {"empty body", "", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto a =
            call(client_, "POST", standin.origin() + "/Service1.svc/UploadPngFile001", c.body);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, c.code);
        EXPECT_EQ(errorCode(*a), c.code) << a->body.dump();
    }
    EXPECT_EQ(entries(inbox_), (std::vector<std::string>{"link"}));
    // The parent directory is compared too, since a file stored as "../x" would land there and not
    // in the inbox.
    EXPECT_EQ(entries(dir_.path()),
              (std::vector<std::string>{"accounts.json", "inbox", "outside.txt", "standin.err"}));

    // The longest plain name is fine, and a name that is a link replaces it.
    ASSERT_EQ(errorCode(*upload(standin.origin(), uploadBody(*reg, std::string(255, 'n'), "long"))),
              0);
    ASSERT_EQ(errorCode(*upload(standin.origin(), uploadBody(*reg, "link", "receipt"))), 0);
    // Both halves matter: the target keeps its text, and the link's name now belongs to a regular
    // file with the new content.
    EXPECT_EQ(test::readFile(outside), "untouched");
    EXPECT_EQ(test::readFile(inbox_ + "/link"), "receipt");
    EXPECT_FALSE(fs::is_symlink(inbox_ + "/link"));
    EXPECT_EQ(entries(inbox_), (std::vector<std::string>{"link", std::string(255, 'n')}));
}

// Registration must still work with this option; the refusal concerns uploads alone. The test asks
// for an "error" object and an empty inbox, without fixing a code.
TEST_F(StandinTest, RejectUploadsRefusesRightCredentials) {
    auto args = baseArgs();
    args.push_back("--reject-uploads");
    Standin standin(dir_, args);
    ASSERT_FALSE(standin.origin().empty()) << standin.log();
    const auto reg = registerDevice(standin.origin(), kUser, kPassword);
    ASSERT_TRUE(reg);
    const auto a = upload(standin.origin(), uploadBody(*reg, "r.png"));
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->body.contains("error")) << a->body.dump();
    EXPECT_TRUE(entries(inbox_).empty());
}

TEST_F(StandinTest, ServesHttpsWithTheGivenCertificate) {
    const std::string cert = dir_.file("cert.pem");
    const std::string key = dir_.file("key.pem");
    ASSERT_TRUE(test::makeSelfSignedCertificate(cert, key, "localhost", "IP:127.0.0.1"));
    auto args = baseArgs();
    args.insert(args.end(), {"--tls-cert", cert, "--tls-key", key});
    Standin standin(dir_, args);
    // rfind with position 0 can match at the start alone, so this is a test for the prefix.
    ASSERT_EQ(standin.origin().rfind("https://127.0.0.1:", 0), 0u)
        << standin.origin() << standin.log();

    // A self-signed certificate has no issuer that the system trusts, so this client is given the
    // certificate itself; the fixture's client_ has default options.
    HttpClient trusting(HttpOptions{cert, std::nullopt});
    const auto a = call(trusting, "GET",
                        standin.origin() + "/retailers/login?user_name=" + escape(kUser) +
                            "&password=" + escape(kPassword));
    ASSERT_TRUE(a);
    EXPECT_EQ(resultString(*a, "name"), kShopName);
}

TEST_F(StandinTest, StopSignalsEndItWithStatusZero) {
    // Each turn starts its own server in the same directory. A signal left to its default action
    // would kill the process, so status 0 shows that it caught the signal and ended by itself.
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        Standin standin(dir_, baseArgs());
        ASSERT_FALSE(standin.origin().empty()) << standin.log();
        EXPECT_EQ(standin.stop(signal), 0);
    }
}

TEST_F(StandinTest, BadOptionsAreUsageErrorsNamingTheOption) {
    const std::string badJson = dir_.file("bad.json");
    test::writeFile(badJson,
                    "[{\"user_name\": \"a\",\n \"password\": \"hunter2\\q\", \"name\": \"A\"}]");
    const std::string noPassword = dir_.file("nopassword.json");
    test::writeFile(noPassword, R"([{"user_name": "a", "name": "A"}])");
    const std::string file = dir_.file("plain-file");
    test::writeFile(file, "x");
    const std::vector<std::string> inbox = {"--inbox", inbox_};
    // Appends a valid inbox, so that its absence isn't what the server complains about. For the
    // bare "--listen" this means that the next word is "--inbox".
    auto plus = [&](std::vector<std::string> more) {
        more.insert(more.end(), inbox.begin(), inbox.end());
        return more;
    };
    // Port 65536 is one above the highest possible. The TLS options need each other, so giving one
    // must name the other; given both, a file that holds just "x" is blamed on "--tls-cert". The
    // misspelt retailer option carries a password, so the message must name the option without its
    // value.
    struct Case {
        std::vector<std::string> args;
        const char* named;  // the message names this
    } cases[] = {
        {plus({"--bogus"}), "--bogus"},
        {plus({"--retailr=a:hunter2:A"}), "--retailr"},
        {plus({"--listen", "127.0.0.1"}), "--listen"},
        {plus({"--listen", "127.0.0.1:65536"}), "--listen"},
        {plus({"--listen", "127.0.0.1:http"}), "--listen"},
        {plus({"--listen", ":80"}), "--listen"},
        {plus({"--listen"}), "--listen"},
        {{"--listen", "127.0.0.1:0"}, "--inbox"},
        {{"--inbox", file}, "not a directory"},
        {plus({"--retailer", "user-only"}), "--retailer"},
        {plus({"--retailer", "user:password"}), "--retailer"},
        {plus({"--retailer", ":pw:Name"}), "--retailer"},
        {plus({"--retailer", "a:pw:A", "--retailer", "a:other:B"}), "given twice"},
        {plus({"--accounts", dir_.file("missing.json")}), "missing.json"},
        {plus({"--accounts", badJson}), "bad.json: not valid JSON (line 2)"},
        {plus({"--accounts", noPassword}), "\"password\""},
        {plus({"--tls-cert", file}), "--tls-key"},
        {plus({"--tls-key", file}), "--tls-cert"},
        {plus({"--tls-cert", file, "--tls-key", file}), "--tls-cert"},
        {plus({"--reject-uploads=yes"}), "--reject-uploads"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        const auto e = runToEnd(c.args, dir_);
        // Status 2 stands for a usage error, as distinct from 1 for a valid command line that
        // can't be carried out, which the address test expects.
        EXPECT_EQ(e.status, 2) << e.err;
        EXPECT_NE(e.err.find(c.named), std::string::npos) << e.err;
        EXPECT_EQ(e.err.find("hunter2"), std::string::npos) << "a password in " << e.err;
        EXPECT_TRUE(e.out.empty()) << e.out;
    }
    // Help needs no inbox, and its text goes to standard output, which must stay empty on errors.
    const auto help = runToEnd({"--help"}, dir_);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: corvel-cloud-standin"), std::string::npos);
}

TEST_F(StandinTest, AnAddressInUseIsAFailureToStart) {
    Standin first(dir_, baseArgs());
    ASSERT_FALSE(first.origin().empty()) << first.log();
    const std::string address = first.origin().substr(std::string("http://").size());
    const auto e = runToEnd({"--listen", address, "--inbox", inbox_}, dir_);
    EXPECT_EQ(e.status, 1) << e.err;
    EXPECT_NE(e.err.find(address), std::string::npos) << e.err;
}

}  // namespace
}  // namespace tallyra
