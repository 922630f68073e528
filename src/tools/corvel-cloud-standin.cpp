// corvel-cloud-standin: a local stand-in for the cloud service, for the demo
// and the end-to-end tests. It answers retailer login, device creation,
// device connection and receipt upload as the setup application and the
// daemon expect, keeps its retailers and devices in memory, and stores every
// accepted receipt as a file in an inbox directory.
//
// Run by hand, by scripts/demo and by the tests, which read the bound address
// from the first line of its standard output.

#include <fcntl.h>
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "CommandLine.h"
#include "Files.h"
#include "Json.h"
#include "Loggable.h"
#include "PercentEncoding.h"
#include "Signals.h"
#include "UniqueFd.h"
#include "UploadApi.h"
#include "Utf8.h"

namespace tallyra {
namespace {

constexpr const char kProgram[] = "corvel-cloud-standin";
// Covers more than bad options: run also returns it when the inbox cannot be opened or the
// certificate and key cannot be loaded.
constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;
// A receipt image is a few hundred KiB at most; refuse anything absurd.
constexpr std::size_t kMaxBodyBytes = std::size_t{64} * 1024 * 1024;
// Counted in bytes, not characters: a name of 255 bytes passes isPlainFileName and one of 256 is
// refused.
constexpr std::size_t kMaxFileNameBytes = 255;  // NAME_MAX

constexpr const char kUsage[] = R"(Usage: corvel-cloud-standin --inbox DIR [options]

A local stand-in for the cloud service: retailer login, device creation and
connection, and receipt upload, over HTTP or HTTPS.

Options:
  --listen ADDRESS:PORT   address to listen on (default 127.0.0.1:0; port 0
                          picks a free port; IPv6 as [::1]:PORT). The bound
                          address is printed as the first line of standard
                          output: "listening on http://ADDRESS:PORT".
  --inbox DIR             directory where accepted receipts are stored, one
                          file per receipt, named by its "FileName" and holding
                          its "Content" (a string as it is, any other JSON
                          value as compact JSON text). Created when missing.
                          Required.
  --accounts FILE         retailers from a JSON file: an array of objects with
                          the string members "user_name", "password" and
                          "name", for example
                            [{"user_name": "shop@example.com",
                              "password": "p&ss word", "name": "Example Shop"}]
  --retailer USER:PASSWORD:NAME
                          one more retailer (repeatable). The user name ends at
                          the first ':' and the display name begins after the
                          last ':', so the password may hold ':' but the user
                          name and display name may not (use --accounts for
                          those). A password on the command line is visible to
                          other local users: prefer --accounts.
  --tls-cert FILE         serve HTTPS with this PEM certificate (chain) ...
  --tls-key FILE          ... and this PEM private key (both or neither).
  --reject-uploads        refuse every upload whose credentials are right, with
                          an "error" member (to show that refused receipts stay
                          in the spool directory).
  -h, --help              show this text.
  --version               show the version.

Each retailer gets a random retailer ID and key at start-up and a fresh
session at each login. Keys, sessions and device IDs are random hex tokens.
Nothing is kept when the stand-in ends.

Answers:
  GET  /retailers/login?user_name=U&password=P
       200 {"result": {"key", "name", "retailer_id", "session"}}
       401 {"error": {"code": 401, "message"}} for an unknown user or a wrong
           password; 400 {"error": {"code": 400, ...}} for a missing or
           repeated parameter.
  POST /devices?key=K&session=S
       200 {"result": {"device_id", "name", "session"}}
  POST /devices/connect?key=K&session=S&device_id=D
       200 {"result": {"name", "session"}}; the device's earlier session ends.
       The device calls answer a refusal with status 200 and an "error"
       object ({"code": 400} missing parameter, 401 unknown key or session,
       404 unknown device).
  POST /Service1.svc/UploadPngFile001 with a JSON object holding "Key",
       "RetailerId", "DeviceId", "Session", "Content" and "FileName":
       200 {"status": "ok", "file_name"} when stored; on refusal an "error"
       object with status 400 (malformed body or file name), 401 (unknown
       device or wrong credentials), 500 (the file could not be written) or
       200 (--reject-uploads).

Queries are percent-decoded once (%XX only; "+" stays "+"). Request log lines
on standard error show the method, the path and the status, never a query.
Ends on SIGTERM or SIGINT with status 0. Exit status 2: a bad option or
accounts file; 1: the server could not start.
)";

// --- Random tokens --------------------------------------------------------

std::optional<std::string> randomToken() {
    // Sixteen random bytes become 32 lower-case hex digits, the high half of a byte first: 0xa7
    // gives "a7".
    unsigned char bytes[16];
    // RAND_bytes reports success as exactly 1. On anything else the buffer must not be used, so
    // callers get no token and have to refuse the request or the start.
    if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    token.reserve(sizeof bytes * 2);
    for (unsigned char b : bytes) {
        token += kHex[b >> 4];
        token += kHex[b & 0x0f];
    }
    return token;
}

// The size test has to come first, because CRYPTO_memcmp reads a.size() bytes from both strings.
// For equal sizes the comparison takes the same time wherever the first difference lies.
bool sameSecret(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// --- The model ------------------------------------------------------------

struct Retailer {
    // Unique among the retailers: parseOptions refuses a repeat, and login stops at the first
    // entry with the name.
    std::string userName;
    std::string password;
    std::string name;
    // Left empty by the option parsing; run fills this and the key once, before the retailer
    // enters the model, and neither changes afterwards.
    std::string retailerId;
    std::string key;
    std::optional<std::string> session;  // issued by the latest login
};

// Belongs to exactly one retailer for as long as the process runs. Its session is separate from
// the retailer's session: connecting the device replaces it, while a new retailer login leaves it
// valid.
struct Device {
    std::string deviceId;
    std::string name;
    std::string session;
    // An index rather than a pointer, because it stays right when the vector of retailers grows.
    // It relies on retailers being appended only, never removed or reordered.
    std::size_t retailer = 0;  // index into the retailers
};

// Tells the route handlers why the model returned nothing, so they can choose the status. The
// handlers pass in an uninitialised variable and read it afterwards, so every return path of
// login, createDevice and connectDevice must set it.
enum class Outcome { kOk, kUnknownRetailer, kUnknownDevice, kNoRandom };

// The stand-in's retailers and devices. Requests arrive on the server's
// worker threads, so every access holds the lock.
class CloudModel {
  public:
    // Takes no lock: run calls it only before the server thread starts. Adding a retailer while
    // requests are being served would need the mutex.
    void addRetailer(Retailer retailer) { retailers_.push_back(std::move(retailer)); }

    // A fresh session for the retailer with these credentials.
    std::optional<Retailer> login(const std::string& userName, const std::string& password,
                                  Outcome& outcome) {
        // Held until the return value has been copied, so the caller reads its own snapshot while
        // other threads may already be changing the stored entry.
        std::lock_guard lock(mutex_);
        for (auto& r : retailers_) {
            if (r.userName != userName) continue;
            // User names are unique, so a wrong password ends the search and leads to the same
            // outcome as an unknown user.
            if (!sameSecret(r.password, password)) break;
            auto session = randomToken();
            // The stored session is touched only once a new token exists, so a failure here leaves
            // the earlier session working.
            if (!session) {
                outcome = Outcome::kNoRandom;
                return std::nullopt;
            }
            // Replaces the previous session: calls that still use the old one no longer pass
            // findRetailer.
            r.session = *session;
            outcome = Outcome::kOk;
            return r;
        }
        outcome = Outcome::kUnknownRetailer;
        return std::nullopt;
    }

    std::optional<Device> createDevice(const std::string& key, const std::string& session,
                                       Outcome& outcome) {
        std::lock_guard lock(mutex_);
        // Only a retailer that has logged in and presents its latest session can create a device.
        const auto retailer = findRetailer(key, session);
        if (!retailer) {
            outcome = Outcome::kUnknownRetailer;
            return std::nullopt;
        }
        auto id = randomToken();
        auto deviceSession = randomToken();
        // Both tokens are drawn before anything is stored, so a failure leaves no half-made device
        // behind.
        if (!id || !deviceSession) {
            outcome = Outcome::kNoRandom;
            return std::nullopt;
        }
        // The number comes from the count of devices of all retailers together: with two stored,
        // the next is "Device 3". Devices are never removed, so a number is not reused.
        Device device{*id, "Device " + std::to_string(devices_.size() + 1), *deviceSession,
                      *retailer};
        devices_.push_back(device);
        outcome = Outcome::kOk;
        return device;
    }

    std::optional<Device> connectDevice(const std::string& key, const std::string& session,
                                        const std::string& deviceId, Outcome& outcome) {
        std::lock_guard lock(mutex_);
        const auto retailer = findRetailer(key, session);
        if (!retailer) {
            outcome = Outcome::kUnknownRetailer;
            return std::nullopt;
        }
        for (auto& d : devices_) {
            // A device of another retailer is skipped like one that does not exist, and both end
            // in kUnknownDevice.
            if (d.deviceId != deviceId || d.retailer != *retailer) continue;
            auto fresh = randomToken();
            if (!fresh) {
                outcome = Outcome::kNoRandom;
                return std::nullopt;
            }
            // From here on uploads must carry this session; deviceMatches refuses the one it
            // replaces.
            d.session = *fresh;
            outcome = Outcome::kOk;
            return d;
        }
        outcome = Outcome::kUnknownDevice;
        return std::nullopt;
    }

    // True when the device exists, belongs to the retailer with this key and
    // ID, and this is its current session.
    bool deviceMatches(const std::string& key, const std::string& retailerId,
                       const std::string& deviceId, const std::string& session) const {
        std::lock_guard lock(mutex_);
        for (const auto& d : devices_) {
            // Looks at the device ID alone first; the first match decides the answer, whatever the
            // other values are.
            if (d.deviceId != deviceId) continue;
            // The index is always in range, since createDevice took it from findRetailer and
            // retailers are never removed.
            const auto& r = retailers_[d.retailer];
            // The retailer's own login session plays no part here, so an upload keeps working
            // after the retailer logs in again elsewhere.
            return sameSecret(r.key, key) && r.retailerId == retailerId &&
                   sameSecret(d.session, session);
        }
        return false;
    }

  private:
    // The caller must already hold the mutex. Locking here as well would be undefined behaviour,
    // because std::mutex is not recursive and the callers lock before they call.
    std::optional<std::size_t> findRetailer(const std::string& key,
                                            const std::string& session) const {
        for (std::size_t i = 0; i < retailers_.size(); ++i) {
            const auto& r = retailers_[i];
            // The test for a session comes first: a retailer that has never logged in has none,
            // must not match, and must not be dereferenced.
            if (r.session && sameSecret(r.key, key) && sameSecret(*r.session, session)) return i;
        }
        return std::nullopt;
    }

    // Mutable so that the const deviceMatches can lock it. It guards both vectors, and the session
    // strings inside their elements.
    mutable std::mutex mutex_;
    std::vector<Retailer> retailers_;
    std::vector<Device> devices_;
};

// --- Queries --------------------------------------------------------------

// The raw query of a request target, split into decoded pairs.
std::vector<std::pair<std::string, std::string>> queryPairs(const std::string& target) {
    // Keeps the order and any repeats, which requireParams needs to notice a parameter given
    // twice. For "/x?a=1&&b&c=x=y" the result is (a, 1), (b, empty) and (c, x=y).
    std::vector<std::pair<std::string, std::string>> pairs;
    const auto mark = target.find('?');
    if (mark == std::string::npos) return pairs;
    std::string_view query(target);
    // The view points into target, which outlives it; the pairs own their decoded text and may
    // leave the function.
    query.remove_prefix(mark + 1);
    if (const auto hash = query.find('#'); hash != std::string_view::npos)
        query = query.substr(0, hash);
    // Splitting happens before decoding, so an encoded "&" or "=" inside a value does not cut it.
    while (!query.empty()) {
        const auto amp = query.find('&');
        // Without a further "&" the position is npos, and substr then takes all that is left; the
        // loop ends below in that case.
        const std::string_view pair = query.substr(0, amp);
        if (!pair.empty()) {
            // Only the first "=" separates name from value, so later ones belong to the value.
            const auto eq = pair.find('=');
            pairs.emplace_back(
                percentDecode(pair.substr(0, eq)),
                eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return pairs;
}

// The named parameters of a query, each present exactly once; otherwise the
// reason, which names the parameter but never shows a value.
struct Params {
    std::map<std::string, std::string> values;
    // Empty means success, and then values holds every requested name, so the handlers may use
    // at() without a check. When it is set, values may be incomplete and must not be used.
    std::string problem;
};

Params requireParams(const httplib::Request& req, std::initializer_list<const char*> names) {
    Params result;
    const auto pairs = queryPairs(req.target);
    // Checks in the order the names are listed and stops at the first problem. Parameters that
    // were not asked for are ignored, and one with an empty value counts as present.
    for (const char* name : names) {
        std::size_t count = 0;
        for (const auto& [k, v] : pairs) {
            if (k == name) {
                ++count;
                result.values[name] = v;
            }
        }
        if (count == 0) {
            result.problem = std::string("missing parameter \"") + name + "\"";
            return result;
        }
        // A repeat is refused rather than settled by position, even when both values are equal.
        if (count > 1) {
            result.problem = std::string("parameter \"") + name + "\" given more than once";
            return result;
        }
    }
    return result;
}

// --- Answers --------------------------------------------------------------

void answer(httplib::Response& res, int status, const json::Value& body) {
    res.status = status;
    // Every text in an answer is valid UTF-8 (checked when it came in), so
    // this cannot fail; the replacement only guards against a slip.
    res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json");
}

// The HTTP status and the code in the body are separate because the device calls report refusals
// with status 200: status 200 with code 401 sends a normal response whose body holds {"error":
// {"code": 401, ...}}.
void answerError(httplib::Response& res, int status, int code, const std::string& message) {
    // The JSON library turns a braced list into an object when each element is a pair starting
    // with a string; any other element would make the whole list an array.
    answer(res, status, json::Value{{"error", {{"code", code}, {"message", message}}}});
}

// Plain file name inside the inbox: no directory part, not "." or "..", no
// NUL, not longer than a file system allows.
bool isPlainFileName(const std::string& name) {
    // The test for NUL matters because the name is later passed on as a C string, which would end
    // at the first NUL and name a different file.
    return !name.empty() && name.size() <= kMaxFileNameBytes && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// Stores a receipt under the inbox directory: written to a temporary name
// first, then renamed, so a reader never sees half a receipt and a name that
// is a symbolic link is replaced, not followed.
bool storeReceipt(int inboxFd, const std::string& name, const std::string& content,
                  std::string& problem) {
    // A random temporary name keeps two uploads running at once from sharing a file, even when
    // both carry the same receipt name.
    const auto token = randomToken();
    if (!token) {
        problem = "no random bytes for a temporary name";
        return false;
    }
    const std::string temporary = ".incoming-" + *token;
    // The path is relative to the open directory, so receipts keep going to the same inbox if it
    // is renamed while the server runs. O_EXCL makes the call fail instead of reusing an existing
    // entry, and mode 0600 keeps the receipt to its owner.
    UniqueFd file(openat(inboxFd, temporary.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    const int fd = file.get();
    // Nothing has been created at this point, so there is no temporary file to remove.
    if (fd < 0) {
        problem = std::string("cannot create a file in the inbox: ") + std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    bool ok = true;
    // write may accept only part of the data, so the loop continues from the bytes already done:
    // 10 bytes of which 4 were taken leave 6 at offset 4. Empty content skips the loop and stores
    // an empty file.
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        // A signal arriving before any byte was written is no failure; the same range is tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            problem = std::string("cannot write the receipt: ") + std::strerror(errno);
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Closed explicitly, before the rename, because some file systems report a failed write only
    // at close. The test of ok comes second so that the file is closed in every case, while an
    // earlier problem text is kept.
    if (file.close() != 0 && ok) {
        problem = std::string("cannot write the receipt: ") + std::strerror(errno);
        ok = false;
    }
    // Both names lie in the same directory, so the switch is atomic. An existing receipt with this
    // name is replaced, which makes a repeated upload of the same receipt harmless to its file
    // count.
    if (ok && renameat(inboxFd, temporary.c_str(), inboxFd, name.c_str()) != 0) {
        problem = std::string("cannot store the receipt: ") + std::strerror(errno);
        ok = false;
    }
    // Covers failures of write, close and rename alike, so no ".incoming-" file stays behind. The
    // problem text was built before this call, which may change errno.
    if (!ok) unlinkat(inboxFd, temporary.c_str(), 0);
    return ok;
}

// An absent member and one of another JSON type give the same empty result; an empty string is a
// value and is returned.
std::optional<std::string> stringMember(const json::Value& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// --- Options --------------------------------------------------------------

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    // Optional in type only, so that parseOptions can tell whether it was given; run dereferences
    // it without a check.
    std::optional<std::string> inbox;
    std::optional<std::string> tlsCert;
    std::optional<std::string> tlsKey;
    bool rejectUploads = false;
    // Filled from --retailer and --accounts alike, with only the user name, password and display
    // name set.
    std::vector<Retailer> retailers;
};

struct UsageError {
    std::string message;
};

// Returns an empty result so that parseOptions can record the message and leave in a single return
// statement.
std::optional<Options> usage(UsageError& error, std::string message) {
    error.message = std::move(message);
    return std::nullopt;
}

bool parseListen(const std::string& value, Options& options) {
    // The last colon separates the port, so the colons of an IPv6 address stay in the host:
    // "[::1]:8080" splits into "[::1]" and "8080", and the brackets are then dropped.
    const auto colon = value.rfind(':');
    if (colon == std::string::npos || colon + 1 == value.size()) return false;
    std::string host = value.substr(0, colon);
    const std::string port = value.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.empty() || host.find_first_of("[]") != std::string::npos) return false;
    // At most five digits and nothing else, so stoi below can neither throw nor overflow. Signs
    // and spaces are refused, while leading zeros pass: "00080" is port 80.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    const int number = std::stoi(port);
    if (number > 65535) return false;
    // Written only after every check has passed, so a refused value leaves the options as they
    // were.
    options.host = host;
    options.port = number;
    return true;
}

// Checks one retailer given on the command line or in the accounts file.
bool checkRetailer(const Retailer& r, std::string& problem) {
    if (r.userName.empty())
        problem = "empty user name";
    else if (r.password.empty())
        problem = "empty password";
    else if (r.name.empty())
        problem = "empty display name";
    else if (!isValidUtf8(r.userName) || !isValidUtf8(r.password) || !isValidUtf8(r.name))
        problem = "text that is not UTF-8";
    else
        return true;
    return false;
}

bool loadAccounts(const std::string& path, Options& options, std::string& problem) {
    // Only a regular file: a FIFO left at the path is refused, not waited on.
    errno = 0;
    const auto text = readRegularFile(path);
    if (!text) {
        // errno was cleared before the read, so a value still at zero means that no system call
        // failed and the path was refused for its kind.
        problem = errno != 0 ? std::string("cannot read: ") + std::strerror(errno)
                             : "cannot read: not a regular file";
        return false;
    }
    json::Value parsed;
    try {
        parsed = json::Value::parse(*text);
    } catch (const nlohmann::json::parse_error& e) {
        // The parser's own message quotes the text it read last, which may be
        // a password: name the line only.
        const auto upTo = std::min<std::size_t>(e.byte, text->size());
        const auto line =
            1 + std::count(text->begin(), text->begin() + static_cast<std::ptrdiff_t>(upTo), '\n');
        problem = "not valid JSON (line " + std::to_string(line) + ")";
        return false;
    } catch (const nlohmann::json::exception&) {
        problem = "not valid JSON";
        return false;
    }
    if (!parsed.is_array()) {
        problem = "not a JSON array of retailers";
        return false;
    }
    // Counted from one for the messages, so the first entry is reported as "entry 1".
    std::size_t index = 0;
    for (const auto& entry : parsed) {
        ++index;
        const std::string where = "entry " + std::to_string(index) + ": ";
        if (!entry.is_object()) {
            problem = where + "not an object";
            return false;
        }
        Retailer r;
        // Pairs each member name with the field it fills, so a missing or non-string member is
        // reported by name from one place. The pointers refer to r, which must not be moved before
        // the loop ends.
        for (auto [name, slot] : {std::pair{"user_name", &r.userName},
                                  std::pair{"password", &r.password}, std::pair{"name", &r.name}}) {
            const auto member = stringMember(entry, name);
            if (!member) {
                problem = where + "missing string member \"" + name + "\"";
                return false;
            }
            *slot = *member;
        }
        if (!checkRetailer(r, problem)) {
            problem.insert(0, where);
            return false;
        }
        // Entries are added as they pass, so a later bad entry leaves the earlier ones in options;
        // parseOptions then drops the whole set.
        options.retailers.push_back(std::move(r));
    }
    return true;
}

// When help comes back true, the returned options have skipped the final checks and may lack an
// inbox, so the caller must test help before using them.
std::optional<Options> parseOptions(int argc, char** argv, UsageError& error, bool& help) {
    Options options;
    std::vector<std::string> accountFiles;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::optional<std::string> inlineValue;
        // Splits "--name=value" at the first "=", so the value may itself contain "=". For
        // "--inbox=a=b" the name is "--inbox" and the value "a=b". Short options are left whole.
        if (arg.rfind("--", 0) == 0) {
            if (const auto eq = arg.find('='); eq != std::string::npos) {
                inlineValue = arg.substr(eq + 1);
                arg.resize(eq);
            }
        }
        // May advance i past the next argument, so it must be called only for an option that takes
        // a value, and once. The next argument is taken whatever it looks like, even if it starts
        // with "--".
        auto value = [&]() -> std::optional<std::string> {
            if (inlineValue) return inlineValue;
            if (i + 1 < argc) return std::string(argv[++i]);
            return std::nullopt;
        };
        const bool takesValue = arg == "--listen" || arg == "--inbox" || arg == "--accounts" ||
                                arg == "--retailer" || arg == "--tls-cert" || arg == "--tls-key";
        if (arg == "--help" || arg == "-h") {
            help = true;
            return options;
        }
        // With an inline value, as in "--reject-uploads=1", this does not match and the option is
        // refused as unknown below.
        if (arg == "--reject-uploads" && !inlineValue) {
            options.rejectUploads = true;
            continue;
        }
        // Only the name: the value of a misspelt --retailer holds a password.
        if (!takesValue) return usage(error, "unknown option '" + loggable(arg) + "'");
        const auto v = value();
        if (!v) return usage(error, "option " + arg + " needs a value");
        if (arg == "--listen") {
            if (!parseListen(*v, options))
                return usage(error, "--listen: '" + loggable(*v) +
                                        "' is not ADDRESS:PORT with a port from 0 to 65535");
        } else if (arg == "--inbox") {
            if (v->empty()) return usage(error, "--inbox: empty directory name");
            options.inbox = *v;
        } else if (arg == "--accounts") {
            // Only collected here and read after the loop, so a bad option is reported before any
            // accounts file is opened.
            accountFiles.push_back(*v);
        } else if (arg == "--retailer") {
            const auto first = v->find(':');
            const auto last = v->rfind(':');
            // Equal positions mean a single colon, which leaves no room for a password between the
            // names.
            if (first == std::string::npos || first == last)
                return usage(error, "--retailer: expected USER:PASSWORD:NAME");
            // For "shop:a:b:Shop" the colons found are at 4 and 8, so the password is the 3
            // characters from 5, "a:b", and the name is "Shop".
            Retailer r{v->substr(0, first),
                       v->substr(first + 1, last - first - 1),
                       v->substr(last + 1),
                       {},
                       {},
                       {}};
            std::string problem;
            if (!checkRetailer(r, problem)) return usage(error, "--retailer: " + problem);
            options.retailers.push_back(std::move(r));
        } else if (arg == "--tls-cert") {
            options.tlsCert = *v;
        } else if (arg == "--tls-key") {
            options.tlsKey = *v;
        }
    }
    for (const auto& path : accountFiles) {
        std::string problem;
        if (!loadAccounts(path, options, problem)) {
            return usage(error,
                         std::string("--accounts ").append(path).append(": ").append(problem));
        }
    }
    if (!options.inbox)
        return usage(error, "--inbox DIR is required (where accepted receipts are stored)");
    // True when exactly one of the two was given; both together select HTTPS and neither selects
    // HTTP.
    if (options.tlsCert.has_value() != options.tlsKey.has_value())
        return usage(error,
                     options.tlsCert ? "--tls-cert needs --tls-key" : "--tls-key needs --tls-cert");
    // Runs after the accounts files are loaded, so it also finds a name given once in a file and
    // once on the command line. A second entry with the same name could never log in, because
    // login stops at the first.
    for (std::size_t i = 0; i < options.retailers.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (options.retailers[i].userName == options.retailers[j].userName)
                return usage(error, "retailer '" + loggable(options.retailers[i].userName) +
                                        "' given twice");
        }
    }
    return options;
}

// Opens the inbox directory, making it (one level, owner only) when missing.
UniqueFd openInbox(const std::string& path, std::string& problem) {
    // An existing path is accepted here whatever it is; O_DIRECTORY in the open below then rejects
    // one that is not a directory.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        problem = std::string("cannot create: ") + std::strerror(errno);
        return UniqueFd();
    }
    // Opened for reading only: the descriptor serves as the base for openat, renameat and
    // unlinkat, and creating files depends on the directory's permissions, not on this mode.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        problem = errno == ENOTDIR ? "not a directory"
                                   : std::string("cannot open: ") + std::strerror(errno);
    return fd;
}

// --- The server -----------------------------------------------------------

// The body of a POST. A request without "Content-Length" or
// "Transfer-Encoding" has an empty body, and is not kept waiting for one
// until the read timeout.
std::string postBody(const httplib::Request& req, const httplib::ContentReader& reader) {
    std::string body;
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
        // The reader hands over the body in pieces, so they are joined here; returning true asks
        // for the next one.
        reader([&body](const char* data, std::size_t size) {
            body.append(data, size);
            return true;
        });
    }
    return body;
}

// The handlers hold a reference to the model and a copy of the descriptor number, without owning
// either. Both must outlive the server, which run ensures by declaring them first.
void installRoutes(httplib::Server& server, CloudModel& model, int inboxFd, bool rejectUploads) {
    server.Get("/retailers/login", [&model](const httplib::Request& req, httplib::Response& res) {
        // The parameters are checked before the model is asked, because at() below throws for a
        // name that is absent.
        const auto params = requireParams(req, {"user_name", "password"});
        if (!params.problem.empty()) return answerError(res, 400, 400, params.problem);
        Outcome outcome;
        const auto retailer =
            model.login(params.values.at("user_name"), params.values.at("password"), outcome);
        // Tested before the empty result, since a lack of random bytes also returns no retailer
        // and would otherwise be reported as a wrong password.
        if (outcome == Outcome::kNoRandom)
            return answerError(res, 500, 500, "no random bytes for a session");
        // One answer for an unknown user and a wrong password: it tells no
        // one which user names exist.
        if (!retailer) return answerError(res, 401, 401, "wrong user name or password");
        answer(res, 200,
               json::Value{{"result",
                            {{"key", retailer->key},
                             {"name", retailer->name},
                             {"retailer_id", retailer->retailerId},
                             {"session", *retailer->session}}}});
    });

    server.Post("/devices", [&model](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) {
        postBody(req, reader);  // device calls carry their parameters in the query
        const auto params = requireParams(req, {"key", "session"});
        if (!params.problem.empty()) return answerError(res, 200, 400, params.problem);
        Outcome outcome;
        const auto device =
            model.createDevice(params.values.at("key"), params.values.at("session"), outcome);
        if (outcome == Outcome::kNoRandom)
            return answerError(res, 500, 500, "no random bytes for a device");
        if (!device) return answerError(res, 200, 401, "unknown retailer key or session");
        answer(res, 200,
               json::Value{{"result",
                            {{"device_id", device->deviceId},
                             {"name", device->name},
                             {"session", device->session}}}});
    });

    server.Post("/devices/connect", [&model](const httplib::Request& req, httplib::Response& res,
                                             const httplib::ContentReader& reader) {
        // The body is read and dropped: bytes left on a kept-alive connection would stand in front
        // of the next request.
        postBody(req, reader);
        const auto params = requireParams(req, {"key", "session", "device_id"});
        if (!params.problem.empty()) return answerError(res, 200, 400, params.problem);
        Outcome outcome;
        const auto device =
            model.connectDevice(params.values.at("key"), params.values.at("session"),
                                params.values.at("device_id"), outcome);
        if (outcome == Outcome::kNoRandom)
            return answerError(res, 500, 500, "no random bytes for a session");
        // An unknown retailer and an unknown device both return nothing, so the outcome separates
        // code 401 from code 404.
        if (outcome == Outcome::kUnknownRetailer)
            return answerError(res, 200, 401, "unknown retailer key or session");
        if (!device) return answerError(res, 200, 404, "no such device for this retailer");
        answer(res, 200,
               json::Value{{"result", {{"name", device->name}, {"session", device->session}}}});
    });

    server.Post(upload::kUploadPath, [&model, inboxFd, rejectUploads](
                                         const httplib::Request& req, httplib::Response& res,
                                         const httplib::ContentReader& reader) {
        // Read as a document: a receipt named by a number is named by its
        // digits as sent, however many there are.
        const auto document = json::parseDocument(postBody(req, reader));
        // Points into document, which therefore has to stay alive until the handler is done; the
        // name and content below are references into it as well.
        const json::Value* body = document ? &document->value() : nullptr;
        if (!body || !body->is_object())
            return answerError(res, 400, 400, "the body is not a JSON object");
        // Only presence is checked here, so that a missing member gives status 400. A credential
        // that is present but not a string is treated as wrong and gives 401 below.
        for (const char* name : upload::kBodyMembers) {
            if (!body->contains(name))
                return answerError(res, 400, 400, std::string("missing member \"") + name + "\"");
        }
        const auto key = stringMember(*body, upload::kKey);
        const auto retailerId = stringMember(*body, upload::kRetailerId);
        const auto deviceId = stringMember(*body, upload::kDeviceId);
        const auto session = stringMember(*body, upload::kSession);
        // The credentials are checked before the file name and before --reject-uploads, so a
        // caller without valid ones learns nothing about either.
        if (!key || !retailerId || !deviceId || !session ||
            !model.deviceMatches(*key, *retailerId, *deviceId, *session))
            return answerError(res, 401, 401,
                               "unknown device or wrong key, retailer ID or session");

        // The receipt producer may give its receipt ID as a number.
        const auto& fileName = (*body)[upload::kFileName];
        const std::string quotedName = std::string("\"") + upload::kFileName + "\"";
        std::string name;
        // Taken from the document instead of the parsed value, which could round a long number.
        // Only plain digits pass: 1024 becomes the file name "1024", while -5 and 1.5 are refused.
        const auto digits = document->numberText(fileName);
        if (fileName.is_string())
            name = fileName.get<std::string>();
        else if (digits && !digits->empty() &&
                 digits->find_first_not_of("0123456789") == std::string_view::npos)
            name = *digits;
        else
            return answerError(res, 400, 400, quotedName + " is neither a string nor a number");
        if (!isPlainFileName(name))
            return answerError(res, 400, 400, quotedName + " is not a plain file name");
        // Comes after the name check, so a malformed name still gets status 400 in this mode.
        // Nothing is written to the inbox.
        if (rejectUploads)
            return answerError(res, 200, 503, "uploads are refused (--reject-uploads)");

        const auto& content = (*body)[upload::kContent];
        std::string bytes;
        // A string is stored as its decoded text without quotes, while any other value is stored
        // as JSON text: "abc" gives 3 bytes and {"a": 1} gives {"a":1}.
        if (content.is_string())
            bytes = content.get<std::string>();
        else if (!document->appendCompact(bytes, content))
            bytes = content.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        std::string problem;
        if (!storeReceipt(inboxFd, name, bytes, problem))
            return answerError(res, 500, 500, problem);
        answer(res, 200, json::Value{{"status", "ok"}, {"file_name", name}});
    });

    // Only the path: queries carry passwords, keys and sessions.
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        std::fprintf(stderr, "%s: %s %s -> %d\n", kProgram, loggable(req.method).c_str(),
                     loggable(req.path).c_str(), res.status);
    });
}

// Works in a fixed order: options, inbox, retailers, server object, bind, signals, serving thread,
// address line, then waiting for a signal. Whatever can fail at start-up comes before the address
// line, so a reader of that line can connect at once.
int run(int argc, char** argv) {
    if (const auto answered = cli::helpOrVersion(argc, argv, kProgram, kUsage)) return *answered;
    UsageError error;
    bool help = false;
    auto options = parseOptions(argc, argv, error, help);
    if (help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!options) {
        return cli::usageError(kProgram, error.message, kExitUsage);
    }

    std::string problem;
    // Closed on every way out, after the server that writes into it is gone.
    const UniqueFd inbox = openInbox(*options->inbox, problem);
    if (!inbox.valid()) {
        std::fprintf(stderr, "%s: --inbox %s: %s\n", kProgram, options->inbox->c_str(),
                     problem.c_str());
        return kExitUsage;
    }
    const int inboxFd = inbox.get();

    // Declared before the server so that it is destroyed after it, since the route handlers refer
    // to it.
    CloudModel model;
    // Keys and IDs are drawn anew at each start, so credentials from an earlier run do not work
    // with this one.
    for (auto& r : options->retailers) {
        auto id = randomToken();
        auto key = randomToken();
        if (!id || !key) {
            std::fprintf(stderr, "%s: no random bytes for the retailers' keys\n", kProgram);
            return kExitFailure;
        }
        r.retailerId = *id;
        r.key = *key;
        model.addRetailer(std::move(r));
    }

    // Held through the base class so that everything below is the same for HTTP and HTTPS.
    std::unique_ptr<httplib::Server> server;
    if (options->tlsCert) {
        server = std::make_unique<httplib::SSLServer>(options->tlsCert->c_str(),
                                                      options->tlsKey->c_str());
        // The constructor does not report a bad certificate or key by itself, so this has to be
        // asked before binding.
        if (!server->is_valid()) {
            std::fprintf(stderr,
                         "%s: --tls-cert %s / --tls-key %s: cannot load the certificate and key\n",
                         kProgram, options->tlsCert->c_str(), options->tlsKey->c_str());
            return kExitUsage;
        }
    } else {
        server = std::make_unique<httplib::Server>();
    }
    server->set_payload_max_length(kMaxBodyBytes);
    // The daemon keeps one connection for a whole pass, its uploads back to
    // back. An idle kept-alive connection also delays the end of the process
    // (the workers finish their waits), so keep that wait short.
    server->set_keep_alive_max_count(100000);
    server->set_keep_alive_timeout(1);
    // The library's default also sets SO_REUSEPORT, which would let a second
    // stand-in share a port that is taken and split the requests between them.
    server->set_socket_options([](int sock) {
        // Allows a restart on the same port while connections of the previous process are still in
        // TIME_WAIT.
        const int on = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    });
    installRoutes(*server, model, inboxFd, options->rejectUploads);

    // Binding is separate from listening so that a chosen free port is known, and a failure
    // reported, before the serving thread exists. Both branches give the port in use, or a value
    // that is not positive on failure.
    const int port =
        options->port == 0
            ? server->bind_to_any_port(options->host)
            : (server->bind_to_port(options->host, options->port) ? options->port : -1);
    if (port <= 0) {
        std::fprintf(stderr, "%s: --listen %s:%d: cannot listen there\n", kProgram,
                     options->host.c_str(), options->port);
        return kExitFailure;
    }

    // SIGTERM and SIGINT are taken by sigwait below; every thread started
    // from here on inherits the blocked set.
    signal(SIGPIPE, SIG_IGN);
    const sigset_t stopSignals = signalSet({SIGTERM, SIGINT});
    blockSignals(stopSignals);

    // Set by the main thread before stop(), so that the serving thread can tell a requested end
    // from an unexpected one.
    std::atomic<bool> stopping{false};
    // Set by the serving thread when listening ends unasked; it also ends the start-up wait below,
    // which would otherwise never finish.
    std::atomic<bool> failed{false};
    // If listening ends by itself, the thread sends SIGTERM to its own process to wake the main
    // thread from sigwait. The flag is set first, so the main thread sees it once awake. As the
    // signal is blocked, it stays pending until sigwait takes it.
    std::thread serving([&] {
        server->listen_after_bind();
        if (!stopping) {
            failed = true;
            kill(getpid(), SIGTERM);
        }
    });
    // stop() only reaches a server that has begun to accept; a stop signal
    // that comes right after the address line must not be lost.
    while (!server->is_running() && !failed)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // After a failure no address is printed, and the pending SIGTERM lets the code below run
    // straight through to the error exit.
    if (!failed) {
        const bool v6 = options->host.find(':') != std::string::npos;
        std::printf("listening on %s://%s%s%s:%d\n", options->tlsCert ? "https" : "http",
                    v6 ? "[" : "", options->host.c_str(), v6 ? "]" : "", port);
        // Standard output is usually fully buffered when it is a pipe, so without this a waiting
        // test would not see the line until the process ends.
        std::fflush(stdout);
    }

    int taken = 0;
    // sigwait returns an error number instead of setting errno; anything but zero means that no
    // signal was taken, so the wait starts again.
    while (sigwait(&stopSignals, &taken) != 0) {
    }
    // Must come before stop(): otherwise listening could return while the flag is still false, and
    // a normal end would be counted as a failure.
    stopping = true;
    server->stop();
    // The thread uses the server and both flags, which are local to this function, so it has to
    // end before they are destroyed. Only after this is the value of failed final.
    serving.join();
    if (failed) {
        std::fprintf(stderr, "%s: the server stopped accepting connections\n", kProgram);
        return kExitFailure;
    }
    return 0;
}

}  // namespace
}  // namespace tallyra

// Turns an exception that leaves run, such as a failed allocation during start-up, into a message
// and exit status 1 instead of an abort.
int main(int argc, char** argv) {
    try {
        return tallyra::run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", tallyra::kProgram, e.what());
        return tallyra::kExitFailure;
    }
}
