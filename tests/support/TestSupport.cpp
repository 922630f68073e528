/*
 * Prepares the process that the tests run in and gives them helpers for files, waiting and
 * skipping. Before main, static initialisers make a test Installation current and add a gtest
 * listener whose observers store log lines in one mutex-guarded state. When a test ends, the
 * listener takes the stored lines out and searches them for forbidden strings, as they stand and
 * in JSON, percent, form and Base64 encodings. forbidInLogs extends the list of those strings, and
 * expectNoSecretInOutput runs the same search on a program's output at once. The check is itself
 * tested by running this executable again as a child.
 */
#include "TestSupport.h"

#include <InstallationConstants.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "ChildProcess.h"
#include "Crypt.h"
#include "Files.h"
#include "PrinterRecord.h"
#include "UniqueFd.h"

namespace tallyra::test {

namespace fs = std::filesystem;

Configuration testConfiguration() {
    Configuration c;
    c.cipherKey = kTestCipherKey;
    c.cipherIv = kTestCipherIv;
    // Nothing normally listens on loopback port 1, so a test that sets no origin of its own gets a
    // refused connection instead of reaching a real service.
    c.cloudApiOrigin = "http://127.0.0.1:1";
    c.deviceApiOrigin = "http://127.0.0.1:1";
    c.dashboardOrigin = "https://dashboard.example.test";
    c.serviceSiteUrl = "https://www.example.test/services";
    return c;
}

Installation installationUnder(const std::string& root) {
    Installation inst;
    inst.paths.accountFile = root + "/account/account.json";
    inst.paths.helperSocket = root + "/helper.sock";
    inst.paths.spoolDirectory = root + "/spool/";
    inst.paths.notifyDirectory = root + "/notify";
    inst.paths.configFile = root + "/tallyra.conf";
    inst.paths.notificationName = constants::kNotificationName;
    inst.config = testConfiguration();
    // Of all these paths only the spool directory is created here. The account directory appears
    // with the first writeFile into it, and a test that needs the notify directory makes it
    // itself.
    makeDirectories(root + "/spool");
    return inst;
}

// Joins the paths of InstallationPaths::installed() to the test configuration, the same pair that
// kInstalled makes current before main.
Installation sandboxInstallation() {
    Installation inst;
    inst.paths = InstallationPaths::installed();
    inst.config = testConfiguration();
    return inst;
}

void writeConfigurationFile(const std::string& path, const Configuration& c) {
    std::ostringstream out;
    out << "# test configuration\n"
        << "cipher_key = " << c.cipherKey << "\n"
        << "cipher_iv = " << c.cipherIv << "\n"
        << "cloud_api_origin = " << c.cloudApiOrigin << "\n"
        << "device_api_origin = " << c.deviceApiOrigin << "\n"
        << "dashboard_origin = " << c.dashboardOrigin << "\n"
        << "service_site_url = " << c.serviceSiteUrl << "\n";
    // Left out when unset, so that the file holds no ca_file line at all rather than one with an
    // empty value.
    if (c.caFile) out << "ca_file = " << *c.caFile << "\n";
    writeFile(path, out.str());
}

// `key` carries no length: it must point to at least 16 bytes, the size of an AES-128 key. The IV
// is the test one whatever the key.
void writeEncryptedFile(const std::string& path, const std::string& plain, const char* key) {
    // PKCS#7 padding adds 1 to 16 bytes, so 16 more are enough: 20 bytes of text become 32, and 32
    // become 48.
    std::string out(plain.size() + 16, '\0');
    std::size_t moved = 0;
    const auto status =
        crypt::aes128CbcPkcs7(crypt::kEncrypt, reinterpret_cast<const std::uint8_t*>(key),
                              reinterpret_cast<const std::uint8_t*>(kTestCipherIv), plain.data(),
                              plain.size(), out.data(), out.size(), &moved);
    if (status != crypt::kSuccess) throw std::runtime_error("test encryption failed");
    // Cuts the buffer to the bytes written; leftover zero bytes after the last cipher block would
    // otherwise go into the file.
    out.resize(moved);
    writeFile(path, out);
}

void writeAccountFile(const std::string& path, const json::Value& dictionary) {
    writeEncryptedFile(path, dictionary.dump(2));
}

void writeFile(const std::string& path, const std::string& content) {
    const auto parent = fs::path(path).parent_path();
    // A bare file name has an empty parent path, for which there is no directory to make.
    if (!parent.empty()) makeDirectories(parent.string());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f << content;
}

std::string readFile(const std::string& path) {
    // Non-blocking, so that a FIFO in a file's place reads as empty instead of hanging.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    // A missing file reads like an empty one, so a caller can poll a path before anything has been
    // written there.
    if (!file.valid()) return {};
    std::string content;
    char chunk[65536];
    // Stops at the end of the file (0) and on an error (-1) alike, and what was read up to there
    // is returned.
    for (ssize_t n; (n = ::read(file.get(), chunk, sizeof chunk)) > 0;) {
        content.append(chunk, static_cast<std::size_t>(n));
    }
    return content;
}

bool makeSelfSignedCertificate(const std::string& certificate, const std::string& key,
                               const std::string& commonName, const std::string& altNames) {
    // The arguments go into a shell command between single quotes, so none of them may hold a
    // single quote. `altNames` has openssl's own form, such as DNS:localhost.
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
        "'/CN=" +
        commonName + "' -addext 'subjectAltName=" + altNames + "' -keyout '" + key + "' -out '" +
        certificate + "' >/dev/null 2>&1";
    // Any nonzero status gives false, also the shell's 127 when openssl is not installed.
    return std::system(command.c_str()) == 0;
}

std::string testName(const std::string& what) {
    std::string name;
    // Drops everything but ASCII letters and digits, as gtest asks of a parameter's name: "a-b/1"
    // becomes "ab1". Texts that differ only in punctuation therefore get the same name.
    for (const char c : what) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) name += c;
    }
    return name;
}

bool fileExists(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

void makeDirectories(const std::string& path) {
    std::string error;
    // The qualifier is needed: a plain makeDirectories would find this one-argument function and
    // hide the library's. A failure is recorded without ending the test, and the caller runs on.
    if (!tallyra::makeDirectories(path, 0755, &error)) ADD_FAILURE() << error;
}

void removeTree(const std::string& path) {
    std::error_code ec;
    // With the error code argument a failed removal does not throw, and a path that does not exist
    // is no error.
    fs::remove_all(path, ec);
}

int unusedLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    // The port is still 0 here, which asks the kernel to choose a free one; getsockname then tells
    // which it chose. If either call fails, 0 is returned.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    // The steady clock keeps the limit right when the system's time is set during the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        // One last look, because the condition may have come true since the loop tested it. The
        // predicate thus runs even with a timeout of 0, twice if it is false at first.
        if (std::chrono::steady_clock::now() >= deadline) return predicate();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool everyTestRequired() {
    const char* value = std::getenv("TALLYRA_REQUIRE_ALL");
    // Exactly "1" counts; an empty value and "0" leave skipping allowed.
    return value && std::string(value) == "1";
}

void skipOrFail(const std::string& reason, const char* file, int line) {
    // GTEST_SKIP reports its own place in this function, so the caller's place is put in the text.
    // Both outcomes return from this function only, and the caller has to return by itself.
    const std::string place = std::string(" (") + file + ":" + std::to_string(line) + ")";
    if (everyTestRequired()) {
        GTEST_FAIL_AT(file, line)
            << "cannot run here, and this run requires every test (TALLYRA_REQUIRE_ALL=1): "
            << reason << place;
        return;
    }
    GTEST_SKIP() << reason << place;
}

std::string buildPath(const std::string& relative) {
    return std::string(TALLYRA_TEST_BINARY_DIR) + "/" + relative;
}

std::string sourcePath(const std::string& relative) {
    return std::string(TALLYRA_TEST_SOURCE_DIR) + "/" + relative;
}

namespace {

// ---- the log check -----------------------------------------------------------

// A string no line may hold, and the stretches of its Base64 form that
// stand in the Base64 of any text holding it, whatever the text's length
// before it (one for each of the three places it can take in a group of
// three bytes), in the standard and the URL alphabet.
struct ForbiddenText {
    std::string text;
    // At most six: three starting places, each in up to two alphabets. Empty when the text is
    // shorter than six bytes.
    std::vector<std::string> base64;
};

// Encodes whole groups of three bytes only and drops a remainder without padding: 7 bytes give 8
// characters.
std::string base64Of(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i + 2 < bytes.size(); i += 3) {
        // Goes through unsigned char because a plain char of 0x80 or more may be negative, and its
        // sign bits would spill over the other bytes of the group.
        const std::uint32_t group =
            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 2]));
        for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(group >> shift) & 0x3F];
    }
    return out;
}

ForbiddenText forbiddenText(const std::string& text) {
    ForbiddenText forbidden{text, {}};
    // `skip` is the number of leading bytes that share a group with whatever comes before the
    // text. Only groups filled by the text alone encode the same way everywhere, so the rest is
    // cut to a multiple of three. Ten bytes give stretches of 12, 12 and 8 characters for skip 0,
    // 1 and 2; five bytes give at most 4, so no form is kept.
    for (std::size_t skip = 0; skip < 3 && skip < text.size(); ++skip) {
        const std::string_view rest = std::string_view(text).substr(skip);
        const std::string core = base64Of(rest.substr(0, rest.size() / 3 * 3));
        // Shorter stretches stand in honest Base64 by chance.
        if (core.size() < 8) continue;
        std::string urlForm = core;
        std::replace(urlForm.begin(), urlForm.end(), '+', '-');
        std::replace(urlForm.begin(), urlForm.end(), '/', '_');
        forbidden.base64.push_back(core);
        // The two alphabets differ in two characters only; a stretch with neither '+' nor '/' is
        // stored once.
        if (urlForm != core) forbidden.base64.push_back(urlForm);
    }
    return forbidden;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// `line` with every %XX decoded, and with '+' read as a space when
// `plusIsSpace` (a form body or query); anything else stays as it stands.
std::string percentDecoded(const std::string& line, bool plusIsSpace) {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        // Both digits must be there, so "%2" at the end of a line and "%zz" stay as they stand.
        if (line[i] == '%' && i + 2 < line.size() && hexValue(line[i + 1]) >= 0 &&
            hexValue(line[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(line[i + 1]) * 16 + hexValue(line[i + 2]));
            // Steps over the two digits, so decoded text is not decoded again: "%2526" becomes
            // "%26".
            i += 2;
        } else if (plusIsSpace && line[i] == '+') {
            out += ' ';
        } else {
            out += line[i];
        }
    }
    return out;
}

// Appends one code point in one to four bytes: U+00E9 takes the second branch and becomes C3 A9. A
// surrogate without its partner also arrives here and is written as three bytes by the third
// branch.
void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// `line` with the escapes of a JSON string decoded (\uXXXX pairs joined);
// a backslash that starts no escape stays.
std::string jsonUnescaped(const std::string& line) {
    // Reads four hex digits from `at`; -1 when the line ends before the fourth or one of them is
    // no hex digit.
    const auto hex4 = [&](std::size_t at) -> long {
        if (at + 4 > line.size()) return -1;
        long value = 0;
        for (std::size_t k = at; k < at + 4; ++k) {
            if (hexValue(line[k]) < 0) return -1;
            value = value * 16 + hexValue(line[k]);
        }
        return value;
    };
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\' || i + 1 >= line.size()) {
            out += line[i];
            continue;
        }
        const char e = line[i + 1];
        // The two strings run in step: 'n' is at position 5 of the first, the line feed at
        // position 5 of the second.
        static constexpr std::string_view kEscapes = "\"\\/bfnrt";
        static constexpr std::string_view kDecoded = "\"\\/\b\f\n\r\t";
        if (const auto at = kEscapes.find(e); at != std::string_view::npos) {
            out += kDecoded[at];
            ++i;
            continue;
        }
        long cp = e == 'u' ? hex4(i + 2) : -1;
        if (cp < 0) {
            // Copies the backslash alone; the character after it gets its own turn in the loop.
            out += line[i];
            continue;
        }
        // Moves from the backslash to the last hex digit, and the loop's own step then goes past
        // it.
        i += 5;
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 2 < line.size() && line[i + 1] == '\\' &&
            line[i + 2] == 'u') {
            const long low = hex4(i + 3);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                i += 6;
            }
        }
        appendUtf8(out, static_cast<std::uint32_t>(cp));
    }
    return out;
}

// What the log check has seen since the last test ended, and the strings no
// line may hold. Never destroyed: a line logged while the process ends still
// finds it.
struct LogCheckState {
    // Guards both vectors, since background threads may log while a test registers a secret or
    // ends.
    std::mutex mutex;
    std::vector<ForbiddenText> secrets{forbiddenText(kTestCipherKey), forbiddenText(kTestCipherIv)};
    // The layer is kept as a bare pointer, so it must be a string that lives on, such as the
    // literals the observers pass.
    std::vector<std::pair<const char*, std::string>> lines;  // layer, line
};

LogCheckState& logCheckState() {
    // Made at the first call, so that a static initialiser of another source file can call
    // forbidInLogs before those of this file have run.
    static auto* state = new LogCheckState;
    return *state;
}

std::vector<ForbiddenText> forbiddenTexts() {
    LogCheckState& state = logCheckState();
    std::lock_guard lock(state.mutex);
    // Hands out a copy, so that the search over many lines runs without holding the lock.
    return state.secrets;
}

std::string masked(std::string line, const std::vector<ForbiddenText>& secrets) {
    for (const auto& secret : secrets) {
        std::vector<std::string> forms = secret.base64;
        forms.insert(forms.begin(), secret.text);
        for (const auto& form : forms) {
            // Goes on three characters later, past the "***" just put in, so a mask is not
            // searched again and the loop ends whatever the form holds.
            for (auto at = line.find(form); at != std::string::npos; at = line.find(form, at + 3)) {
                line.replace(at, form.size(), "***");
            }
        }
    }
    return line;
}

// How `line` holds a secret and the line as a report may show it (every
// secret masked, an encoded line decoded first); nothing when it holds none.
std::optional<std::string> secretFinding(const std::string& line,
                                         const std::vector<ForbiddenText>& secrets) {
    const auto holds = [&](const std::string& text) {
        return std::any_of(secrets.begin(), secrets.end(), [&](const ForbiddenText& s) {
            return text.find(s.text) != std::string::npos;
        });
    };
    // Comes before the decoders because plain text mostly survives them: a line that holds the
    // secret openly would otherwise be reported as JSON-escaped.
    if (holds(line)) return "(shown as ***): " + masked(line, secrets);
    // Two readings of percent encoding are needed: with '+' as a space, a secret whose own '+' was
    // sent unescaped is lost, and without it one whose spaces were sent as '+' is missed.
    for (const auto& [how, decoded] : {
             std::pair<const char*, std::string>{"JSON-escaped", jsonUnescaped(line)},
             {"percent-encoded", percentDecoded(line, false)},
             {"form-encoded", percentDecoded(line, true)},
         }) {
        if (holds(decoded)) {
            return std::string(how) + " (shown decoded, as ***): " + masked(decoded, secrets);
        }
    }
    // Base64 is searched for in the line as it stands, by the stretches made at registration,
    // since where an encoded value begins is not known.
    const bool inBase64 = std::any_of(secrets.begin(), secrets.end(), [&](const ForbiddenText& s) {
        return std::any_of(s.base64.begin(), s.base64.end(), [&](const std::string& form) {
            return line.find(form) != std::string::npos;
        });
    });
    if (inBase64) return "in Base64 (shown as ***): " + masked(line, secrets);
    return std::nullopt;
}

// Watches both log layers for the whole run and, at the end of each test,
// fails it for every line that held a secret. A line that a background
// thread logs after its test ended counts for the next test.
class LogSecretCheck : public ::testing::EmptyTestEventListener {
  public:
    void OnTestProgramStart(const ::testing::UnitTest&) override {
        // The observers only store the line on the thread that logs it; the search waits for the
        // test's end.
        addDiagnosticLogObserver([](const std::string& line) { record("diagnostic", line); });
        addSystemLogObserver([](const std::string& line) { record("system", line); });
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        std::vector<std::pair<const char*, std::string>> lines;
        std::vector<ForbiddenText> secrets;
        {
            LogCheckState& state = logCheckState();
            std::lock_guard lock(state.mutex);
            // Leaves the state empty for the next test. The secrets are copied at the same moment,
            // so one registered late in a test is still found in lines logged before it. Failures
            // are added after the lock is gone, so a line logged meanwhile can be stored without a
            // deadlock.
            lines.swap(state.lines);
            secrets = state.secrets;
        }
        for (const auto& [layer, line] : lines) {
            if (const auto finding = secretFinding(line, secrets)) {
                ADD_FAILURE() << "a line of the " << layer << " log holds a secret " << *finding;
            }
        }
    }

  private:
    static void record(const char* layer, const std::string& line) {
        LogCheckState& state = logCheckState();
        std::lock_guard lock(state.mutex);
        state.lines.emplace_back(layer, line);
    }
};

// Set in the environment of a child run of a test executable that checks
// the log check itself (LogCheck below): only then do the probe tests exist.
constexpr const char kLogCheckProbeVariable[] = "TALLYRA_TEST_LOG_CHECK_PROBE";
constexpr const char kProbeSecret[] = "probe-secret-5c1f";
// A password as the window's fields may hold it, and the forms in which a
// program would send it on, written out here by hand.
constexpr const char kProbePassword[] = "pr&be=\"p+ss w%rd";
// A space is %20 here and '+' in the form below, which is what sets the two apart; the password's
// own '+' is %2B in both.
constexpr const char kProbePercentEncoded[] = "pr%26be%3D%22p%2Bss%20w%25rd";
constexpr const char kProbeFormEncoded[] = "pr%26be%3D%22p%2Bss+w%25rd";
constexpr const char kProbeJsonEscaped[] = "pr&be=\\\"p+ss w%rd";
constexpr const char kProbeBasicAuth[] = "dXHbkvkzxcQdIJ0hlKjnzwN4HCUz";  // user:password

class LogCheckProbe : public ::testing::Test {};

// RegisterTest takes the fixture from the factory's return type, and all tests of one suite must
// have the same one. That is why both factories return LogCheckProbe* and not their own Probe.
void registerLogCheckProbes() {
    ::testing::RegisterTest(
        "LogCheckProbe", "LogsSecrets", nullptr, nullptr, __FILE__, __LINE__,
        []() -> LogCheckProbe* {
            struct Probe : LogCheckProbe {
                void TestBody() override {
                    // What is logged here and the texts expected in
                    // LogCheck.FailsEveryTestWhoseLogHoldsASecret belong together: a change to one
                    // of these lines needs the same change there.
                    forbidInLogs(kProbeSecret);
                    // The test key and IV are on the list from the start, so these two lines need
                    // no forbidInLogs before them.
                    diagnosticLog("key %s in a diagnostic line", kTestCipherKey);
                    systemLogError("iv=%s", kTestCipherIv);
                    diagnosticLogLine(std::string("a password: ") + kProbeSecret);
                    forbidInLogs(kProbePassword);
                    diagnosticLogLine(std::string("GET /login?password=") + kProbePercentEncoded);
                    systemLogError(
                        "%s", (std::string("body user=u&password=") + kProbeFormEncoded).c_str());
                    diagnosticLogLine(std::string("{\"Password\":\"") + kProbeJsonEscaped + "\"}");
                    diagnosticLogLine(std::string("Authorization: Basic ") + kProbeBasicAuth);
                    diagnosticLogLine("an honest line");
                    // Two lines of output, of which only the second may be reported; the output is
                    // judged line by line.
                    expectNoSecretInOutput("a probe program", std::string("an honest line\nsent ") +
                                                                  kProbePercentEncoded + "\n");
                }
            };
            return new Probe;
        });
    ::testing::RegisterTest("LogCheckProbe", "LogsNothingSecret", nullptr, nullptr, __FILE__,
                            __LINE__, []() -> LogCheckProbe* {
                                struct Probe : LogCheckProbe {
                                    void TestBody() override {
                                        // Speaks of a key without holding one, so the check must
                                        // let it pass.
                                        diagnosticLogLine("cipher key of 16 characters");
                                        systemLogError("Failed to load account settings.");
                                    }
                                };
                                return new Probe;
                            });
}

// Runs before main, in every test executable (each one uses this file's
// installation below): the log check joins gtest's listeners, and what the
// tests' printer record holds that no program may log is forbidden.
const bool kLogCheckInstalled = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new LogSecretCheck);
    const json::Value record = printerRecord();
    for (const char* key : {"password", "device_session", "retailer_session", "retailer_key"}) {
        forbidInLogs(record[key].get<std::string>());
    }
    if (std::getenv(kLogCheckProbeVariable)) registerLogCheckProbes();
    return true;
}();

// Every executable checks that its own log check works: a child run of the
// probes fails the one that logs secrets (as they stand, encoded, or in a
// program's output), names each such line with the secret masked, and
// passes the other.
TEST(LogCheck, FailsEveryTestWhoseLogHoldsASecret) {
    TempDir dir;
    const std::string out = dir.file("out");
    // The path of the running program, so the check covers whichever executable this source is
    // linked into.
    const auto self = fs::read_symlink("/proc/self/exe").string();
    ::setenv(kLogCheckProbeVariable, "1", 1);
    // The filter matches the probes but not the LogCheck suite, so the child does not start a
    // child of its own. It takes the environment over when it starts, and the variable can be
    // unset right after.
    ChildProcess child({self, "--gtest_filter=LogCheckProbe.*"}, {out, "/dev/null"});
    ::unsetenv(kLogCheckProbeVariable);
    ASSERT_TRUE(child.started());
    const auto status = child.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status) << "the probe run did not end";
    // gtest's main ends with 1 when a test failed; a crash or a failed start would show another
    // status.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "status " << *status;

    const std::string report = readFile(out);
    const char* const keyLine =
        "a line of the diagnostic log holds a secret (shown as ***): key *** in a diagnostic line";
    for (const char* expected : {
             keyLine,
             "a line of the system log holds a secret (shown as ***): iv=***",
             "a line of the diagnostic log holds a secret (shown as ***): a password: ***",
             "a line of the diagnostic log holds a secret percent-encoded (shown decoded, as ***): "
             "GET /login?password=***",
             "a line of the system log holds a secret form-encoded (shown decoded, as ***): body "
             "user=u&password=***",
             "a line of the diagnostic log holds a secret JSON-escaped (shown decoded, as ***): "
             "{\"Password\":\"***\"}",
             "a line of the diagnostic log holds a secret in Base64 (shown as ***): Authorization: "
             "Basic ",
             "a line of a probe program's output holds a secret percent-encoded (shown decoded, as "
             "***): sent ***",
             "[  FAILED  ] LogCheckProbe.LogsSecrets",
             "[       OK ] LogCheckProbe.LogsNothingSecret",
         }) {
        EXPECT_NE(report.find(expected), std::string::npos) << expected << "\n" << report;
    }
    // The encoded forms must be absent as well, since each would give the password away as surely
    // as the plain one. The honest line shows that lines without a secret are not reported.
    for (const char* secret :
         {kTestCipherKey, kTestCipherIv, kProbeSecret, kProbePassword, kProbePercentEncoded,
          kProbeFormEncoded, kProbeJsonEscaped, kProbeBasicAuth, "an honest line"}) {
        EXPECT_EQ(report.find(secret), std::string::npos) << secret << "\n" << report;
    }
}

// A test that cannot run here is a skip, unless the run requires every test:
// then it is a failure that gives the reason and where it was decided.
TEST(SkipOrFail, SkipsOrFailsAsTheRunAsks) {
    const char* saved = std::getenv("TALLYRA_REQUIRE_ALL");
    // Copied because setenv below may overwrite or free the text that getenv pointed to.
    const std::string previous = saved ? saved : "";
    for (const char* required : {"", "0", "1"}) {
        SCOPED_TRACE(std::string("TALLYRA_REQUIRE_ALL=") + required);
        ::setenv("TALLYRA_REQUIRE_ALL", required, 1);
        ::testing::TestPartResultArray results;
        bool ranOn = false;
        int line = 0;
        {
            ::testing::ScopedFakeTestPartResultReporter intercept(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                &results);
            // The lambda plays the calling test: what skipOrFail returns from is itself, so the
            // lambda carries on to the next statement.
            [&] {
                // Names the line of the call below, so the two statements must stay next to each
                // other.
                line = __LINE__ + 1;
                skipOrFail("no widget here");
                ranOn = true;
            }();
        }
        // Checked after the intercepting reporter's scope has closed; inside it, a failed
        // assertion would land in `results` instead of failing this test.
        ASSERT_EQ(results.size(), 1);
        const ::testing::TestPartResult& result = results.GetTestPartResult(0);
        const bool fails = std::string(required) == "1";
        EXPECT_EQ(result.type(), fails ? ::testing::TestPartResult::kFatalFailure
                                       : ::testing::TestPartResult::kSkip);
        const std::string message = result.message();
        EXPECT_NE(message.find("no widget here"), std::string::npos) << message;
        EXPECT_NE(message.find(std::string(__FILE__) + ":" + std::to_string(line) + ")"),
                  std::string::npos)
            << "the caller's place is not named: " << message;
        EXPECT_TRUE(ranOn) << "the helper returns to its caller, which returns itself";
    }
    // Unset and empty are different states, so a variable that was absent before is removed and
    // not set to the empty `previous`.
    if (saved) {
        ::setenv("TALLYRA_REQUIRE_ALL", previous.c_str(), 1);
    } else {
        ::unsetenv("TALLYRA_REQUIRE_ALL");
    }
}

// Runs before main: the shared CipherManager of every test process uses the
// test key.
const bool kInstalled = [] {
    Installation inst;
    inst.paths = InstallationPaths::installed();
    inst.config = testConfiguration();
    Installation::setCurrent(inst);
    return true;
}();
}  // namespace

bool forbidInLogs(const std::string& secret) {
    LogCheckState& state = logCheckState();
    std::lock_guard lock(state.mutex);
    // An empty string is found in every line and would fail every test that logs. A text already
    // on the list is not added twice, so repeated calls do not slow the search.
    if (!secret.empty() &&
        std::none_of(state.secrets.begin(), state.secrets.end(),
                     [&](const ForbiddenText& known) { return known.text == secret; })) {
        state.secrets.push_back(forbiddenText(secret));
    }
    // The constant result lets a call initialise a variable at namespace scope, and so run before
    // main.
    return true;
}

void expectNoSecretInOutput(const std::string& program, const std::string& output) {
    // Judged against the secrets known at this moment: unlike a log line, output is not looked at
    // again when the test ends.
    const std::vector<ForbiddenText> secrets = forbiddenTexts();
    std::istringstream lines(output);
    // A last line without a line feed is read too.
    for (std::string line; std::getline(lines, line);) {
        if (const auto finding = secretFinding(line, secrets)) {
            ADD_FAILURE() << "a line of " << program << "'s output holds a secret " << *finding;
        }
    }
}

}  // namespace tallyra::test
