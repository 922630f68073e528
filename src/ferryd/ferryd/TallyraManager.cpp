// The upload pass of ferryd: list the receipt spool files, upload each with
// the printer record of its queue, delete it once the service accepted it.
// The first receipt that cannot be uploaded ends the pass; it stays, and so
// do the ones listed after it, until the next pass.
#include "TallyraManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "DiagnosticLog.h"
#include "Loggable.h"
#include "SystemLog.h"
#include "UniqueFd.h"
#include "UploadApi.h"
#include "Utf8.h"

namespace tallyra::ferryd {

namespace {

constexpr const char kReceiptSuffix[] = ".json";
constexpr std::chrono::seconds kUploadIdleTimeout{30};

// Copying or writing a JSON value recurses once per level of nesting, so a
// value nested deeper than this (no receipt or answer needs a tenth of it)
// could exhaust the stack.
constexpr std::size_t kMaxNesting = 512;

// Longest rendering of a response body in a log line.
constexpr std::size_t kBodyRenderingLimit = 512;

// The six body members and where each one is taken from.
struct BodyMember {
    const char* bodyName;
    const char* sourceName;
    bool fromRecord;  // printer record, else receipt object
};
constexpr BodyMember kBodyMembers[] = {
    {upload::kKey, "retailer_key", true},   {upload::kRetailerId, "retailer_id", true},
    {upload::kDeviceId, "device_id", true}, {upload::kSession, "device_session", true},
    {upload::kContent, "content", false},   {upload::kFileName, "receipt_id", false},
};

// One receipt file as a pass read it: its bytes and the file they came
// from, so that the file is removed only while its name still refers to it.
struct ReceiptRead {
    enum Outcome { kRead, kGone, kTooLarge, kUnreadable };
    Outcome outcome = kUnreadable;
    std::string bytes;
    dev_t device = 0;
    ino_t inode = 0;
};

// Reads `name` in the spool directory `spoolFd`: never through a symbolic
// link, never blocking on a FIFO or device, a regular file only, and only up
// to kMaxReceiptBytes (a sparse file of any size costs nothing to refuse).
ReceiptRead readReceipt(int spoolFd, const std::string& name) {
    ReceiptRead read;
    const UniqueFd file(::openat(spoolFd, name.c_str(),
                                   O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    if (!file.valid()) {
        if (errno == ENOENT) read.outcome = ReceiptRead::kGone;
        return read;
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return read;
    read.device = st.st_dev;
    read.inode = st.st_ino;
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > TallyraManager::kMaxReceiptBytes) {
        read.outcome = ReceiptRead::kTooLarge;
        return read;
    }
    read.bytes.reserve(static_cast<std::size_t>(st.st_size));
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(file.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return read;
        }
        if (n == 0) break;
        // A file that grows while it is read is held to the same limit.
        if (static_cast<std::size_t>(n) > TallyraManager::kMaxReceiptBytes - read.bytes.size()) {
            read.outcome = ReceiptRead::kTooLarge;
            read.bytes.clear();
            return read;
        }
        read.bytes.append(chunk, static_cast<std::size_t>(n));
    }
    read.outcome = ReceiptRead::kRead;
    return read;
}

// Deepest nesting of arrays and objects in JSON text; string content is
// skipped. Text that is not JSON gets some number, which does no harm.
std::size_t nestingDepth(std::string_view text) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        switch (text[i]) {
            case '"':
                // Over the string to its closing quote, escaped characters skipped.
                for (++i; i < text.size() && text[i] != '"'; ++i) {
                    if (text[i] == '\\') ++i;
                }
                break;
            case '[':
            case '{':
                deepest = std::max(deepest, ++depth);
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return deepest;
}

// A short, faithful rendering of raw body bytes: a JSON string literal.
std::string renderBody(std::string_view body) {
    return json::describe(json::Value(std::string(body)), kBodyRenderingLimit);
}

// The rendering of a parsed response; the raw text when the value is nested
// too deeply to be written out.
std::string renderResponse(const json::Value& value, std::string_view body) {
    if (nestingDepth(body) > kMaxNesting) return renderBody(body);
    return json::describe(value);
}

// True when the JSON writer would put `text` out as it is between quotes:
// printable ASCII without quote or backslash (Base64 receipt content is).
bool writtenVerbatim(const std::string& text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E || c == '"' || c == '\\') return false;
    }
    return true;
}

// Appends the compact JSON text of `value`, byte for byte what json::compact
// writes. A plain string is copied straight: the receipt content, the bulk
// of every upload, is not run through the writer character by character.
bool appendCompact(std::string& out, const json::Value& value) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (writtenVerbatim(text)) {
            out += '"';
            out += text;
            out += '"';
            return true;
        }
    }
    const auto text = json::compact(value);
    if (!text) return false;
    out += *text;
    return true;
}

// The quoted names of the members that `object` lacks, "" when none.
std::string missingMembers(const json::Value& object, bool fromRecord) {
    std::string missing;
    for (const auto& member : kBodyMembers) {
        if (member.fromRecord != fromRecord || object.contains(member.sourceName)) continue;
        if (!missing.empty()) missing += ", ";
        missing += std::string("\"") + member.sourceName + "\"";
    }
    return missing;
}

std::string deviceApiUrl(const std::string& origin) {
    std::string url = origin;
    // An origin written with a trailing slash still names the same server.
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url + upload::kUploadPath;
}

}  // namespace

std::optional<json::Value> TallyraManager::receiptWithBytes(std::string_view bytes) {
    // Any character beyond 7 bits makes the file unreadable. 7-bit text is
    // valid UTF-8 as it stands, so the one test covers both readings.
    if (!isAscii(bytes)) return std::nullopt;
    if (nestingDepth(bytes) > kMaxNesting) return std::nullopt;
    return json::parse(bytes);
}

TallyraManager::ResponseVerdict TallyraManager::classifyResponse(long status,
                                                                 std::string_view body) {
    ResponseVerdict verdict;
    const std::string http = "(HTTP " + std::to_string(status) + ")";
    if (body.empty()) {
        verdict.kind = ResponseVerdict::kNotJson;
        verdict.report = "Empty response to the upload " + http + "; the receipt is kept";
        return verdict;
    }
    const auto parsed = json::parse(body);
    if (!parsed) {
        verdict.kind = ResponseVerdict::kNotJson;
        verdict.report = "Response to the upload is not JSON " + http + ": " + renderBody(body);
        return verdict;
    }
    if (!parsed->is_object()) {
        verdict.kind = ResponseVerdict::kNotObject;
        verdict.report = "Response to the upload is not a JSON object " + http + ": " +
                         renderResponse(*parsed, body);
        return verdict;
    }
    // The "error" member alone decides, whatever its value and the status.
    if (parsed->contains("error")) {
        verdict.kind = ResponseVerdict::kRejected;
        verdict.report = renderResponse(*parsed, body);
        return verdict;
    }
    verdict.kind = ResponseVerdict::kAccepted;
    return verdict;
}

namespace {

// The names of the receipt files in the spool directory `spoolFd`, in
// listing order (no sorting), with the listing in the diagnostic log.
// Directories are passed over; so are symbolic links, which are never
// followed: each gets one diagnostic line.
std::optional<std::vector<std::string>> receiptFileNames(int spoolFd,
                                                         const std::string& directory) {
    UniqueFd listingFd(::fcntl(spoolFd, F_DUPFD_CLOEXEC, 0));
    if (!listingFd.valid()) return std::nullopt;
    const UniqueDir listing(::fdopendir(listingFd.get()));
    if (!listing.valid()) return std::nullopt;
    listingFd.release();  // the stream owns it now
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (!entry) {
            if (errno != 0) return std::nullopt;
            break;
        }
        const std::string name(entry->d_name);
        if (!std::string_view(name).ends_with(kReceiptSuffix)) continue;
        struct stat st {};
        if (::fstatat(spoolFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode)) {
                diagnosticLogLine(loggable(directory + name) + " is a symbolic link; skipped");
                continue;
            }
            if (S_ISDIR(st.st_mode)) continue;
        }
        names.push_back(name);
    }

    json::Value list = json::Value::array();
    for (const auto& n : names) list.push_back(directory + n);
    diagnosticLogLine(json::describe(list, std::numeric_limits<std::size_t>::max()));
    return names;
}

}  // namespace

std::optional<HttpRequest> TallyraManager::HTTPRequestWithReceipt(
    const json::Value* receipt, const json::Value* account) const {
    if (!receipt || !account || !receipt->is_object() || !account->is_object()) return std::nullopt;
    // The compact body object, members in table order, each value unchanged
    // with its JSON type.
    std::string body = "{";
    for (const auto& member : kBodyMembers) {
        const json::Value& source = member.fromRecord ? *account : *receipt;
        const auto it = source.find(member.sourceName);
        // Never an incomplete upload.
        if (it == source.end()) return std::nullopt;
        if (body.size() > 1) body += ',';
        body += '"';
        body += member.bodyName;
        body += "\":";
        if (!appendCompact(body, *it)) return std::nullopt;
    }
    body += '}';

    HttpRequest request;
    request.method = "POST";
    request.url = deviceApiUrl(installation_.config.deviceApiOrigin);
    request.idleTimeout = kUploadIdleTimeout;
    // A redirected POST would come back as a GET without the receipt, and its
    // answer could then pass for an acceptance: redirects are not followed.
    request.followRedirects = false;
    const std::string length = std::to_string(body.size());
    request.body = std::move(body);
    request.setHeaders({{"Content-Type", "application/json"}, {"Content-Length", length}});
    return request;
}

bool TallyraManager::uploadImage() {
    const auto account = loadCurrentAccountSetting();
    if (!account) {
        systemLogError("Failed to load account settings.");
        return false;
    }
    std::string directory = installation_.paths.spoolDirectory;
    if (directory.empty() || directory.back() != '/') directory += '/';
    // Every file of the pass is named relative to this descriptor, so the
    // directory read is the directory written.
    const UniqueFd spool(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!spool.valid()) return false;
    const auto names = receiptFileNames(spool.get(), directory);
    if (!names) return false;

    // One client for the whole pass keeps its connection alive between uploads.
    std::unique_ptr<HttpClient> client;
    bool removalFailed = false;
    for (const auto& name : *names) {
        const std::string path = directory + name;
        const ReceiptRead read = readReceipt(spool.get(), name);
        if (read.outcome == ReceiptRead::kGone) {
            // Taken away since the listing: there is nothing to upload.
            diagnosticLogLine(loggable(path) + " is gone; skipped");
            continue;
        }
        if (read.outcome == ReceiptRead::kTooLarge) {
            systemLogError("Cannot read %s: it is larger than %zu bytes", loggable(path).c_str(),
                           kMaxReceiptBytes);
            return false;
        }
        std::optional<json::Value> parsed;
        if (read.outcome == ReceiptRead::kRead) parsed = receiptWithBytes(read.bytes);
        std::optional<std::string> printerId;
        const json::Value* receipt = nullptr;
        if (parsed && parsed->is_object() && !parsed->empty()) {
            const auto first = parsed->begin();
            printerId = first.key();
            receipt = &first.value();
        }
        const json::Value* record = nullptr;
        if (printerId) {
            const auto it = account->find(*printerId);
            if (it != account->end()) record = &it.value();
        }
        if (!record) {
            systemLogError("Failed to get account info for %s",
                           printerId ? loggable(*printerId).c_str() : "(none)");
            return false;
        }
        if (!record->is_object()) {
            systemLogError("Cannot upload %s: the printer record of %s is not a JSON object",
                           loggable(path).c_str(), loggable(*printerId).c_str());
            return false;
        }
        if (!receipt->is_object()) {
            systemLogError("Cannot upload %s: the receipt object is not a JSON object",
                           loggable(path).c_str());
            return false;
        }
        if (const auto missing = missingMembers(*receipt, false); !missing.empty()) {
            systemLogError("Cannot upload %s: the receipt object lacks %s", loggable(path).c_str(),
                           missing.c_str());
            return false;
        }
        if (const auto missing = missingMembers(*record, true); !missing.empty()) {
            systemLogError("Cannot upload %s: the printer record of %s lacks %s",
                           loggable(path).c_str(), loggable(*printerId).c_str(), missing.c_str());
            return false;
        }
        const auto request = HTTPRequestWithReceipt(receipt, record);
        if (!request) {
            systemLogError("Cannot upload %s: the upload request cannot be made",
                           loggable(path).c_str());
            return false;
        }

        if (!client) {
            client = std::make_unique<HttpClient>(HttpOptions::from(installation_.config));
        }
        const HttpResult result = client->send(*request);
        if (!result.ok()) {
            systemLogError("%s", result.error().description.c_str());
            return false;
        }
        const auto verdict = classifyResponse(result.response().status, result.response().body);
        if (verdict.kind != ResponseVerdict::kAccepted) {
            systemLogError("%s", verdict.report.c_str());
            return false;
        }
        // Accepted: only now may the receipt go, and only the file that was
        // read. The producer may have renamed a new receipt over the name
        // during the upload; that one stays for the next pass. unlink, never
        // a recursive removal.
        struct stat now {};
        if (::fstatat(spool.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
            diagnosticLogLine(loggable(path) + " was removed during its upload");
            continue;
        }
        if (now.st_dev != read.device || now.st_ino != read.inode) {
            diagnosticLogLine(loggable(path) +
                              " was replaced during its upload; it stays for the next pass");
            continue;
        }
        if (::unlinkat(spool.get(), name.c_str(), 0) != 0) {
            const int err = errno;
            systemLogError("\"%s\" couldn't be removed: %s", loggable(path).c_str(),
                           std::strerror(err));
            removalFailed = true;
        }
    }
    return !removalFailed;
}

}  // namespace tallyra::ferryd
