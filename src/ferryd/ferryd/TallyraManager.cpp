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
#include "ReceiptScanner.h"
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

// Longest line of the listing of a pass in the diagnostic log: below the
// 48 KiB at which the journal splits a line.
constexpr std::size_t kListingLineLimit = std::size_t{32} * 1024;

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

// One receipt file as a pass read it: where its bytes are and the file they
// came from, so that the file is removed only while its name still refers to
// it.
struct ReceiptRead {
    enum Outcome { kRead, kGone, kTooLarge, kUnreadable };
    Outcome outcome = kUnreadable;
    std::string_view bytes;  // kRead: the content, in the caller's buffer
    struct stat file {};     // of the file read
};

// Reads `name` in the spool directory `spoolFd` into `buffer` (kept by the
// caller from file to file, so a pass allocates for its largest receipt
// only): never through a symbolic link, never blocking on a FIFO or device, a
// regular file only, and only up to kMaxReceiptBytes (a sparse file of any
// size costs nothing to refuse). The content is followed in `buffer` by
// ReceiptScanner::kPadding bytes.
ReceiptRead readReceipt(int spoolFd, const char* name, std::string& buffer) {
    ReceiptRead read;
    const UniqueFd file(
        ::openat(spoolFd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    if (!file.valid()) {
        if (errno == ENOENT) read.outcome = ReceiptRead::kGone;
        return read;
    }
    struct stat& st = read.file;
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return read;
    constexpr std::size_t kLimit = TallyraManager::kMaxReceiptBytes;
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > kLimit) {
        read.outcome = ReceiptRead::kTooLarge;
        return read;
    }
    constexpr std::size_t kPadding = ReceiptScanner::kPadding;
    // Room for the size the file has, and one byte more: a read that fills
    // it all is followed by one that sees the end.
    std::size_t room = static_cast<std::size_t>(st.st_size) + 1;
    std::size_t length = 0;
    for (;;) {
        if (buffer.size() < length + room + kPadding) buffer.resize(length + room + kPadding);
        const ssize_t n = ::read(file.get(), buffer.data() + length, room);
        if (n < 0) {
            if (errno == EINTR) continue;
            return read;
        }
        if (n == 0) break;
        length += static_cast<std::size_t>(n);
        // A file that grows while it is read is held to the same limit.
        if (length > kLimit) {
            read.outcome = ReceiptRead::kTooLarge;
            return read;
        }
        room -= static_cast<std::size_t>(n);
        if (room == 0) room = std::min(std::max<std::size_t>(length, 4096), kLimit + 1 - length);
    }
    read.outcome = ReceiptRead::kRead;
    read.bytes = std::string_view(buffer.data(), length);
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

// Appends the compact body object to the empty `body`: the members in table order, each
// value unchanged with its JSON type, the record's as json::compact writes
// them, the receipt's through `appendReceiptMember(member, body)`. False,
// with `body` in no particular state, when a record member is missing or a
// value cannot be written.
template <typename AppendReceiptMember>
bool appendBody(std::string& body, const json::Value& record,
                AppendReceiptMember&& appendReceiptMember) {
    body += '{';
    for (const auto& member : kBodyMembers) {
        if (&member != kBodyMembers) body += ',';
        body += '"';
        body += member.bodyName;
        body += "\":";
        if (member.fromRecord) {
            const auto it = record.find(member.sourceName);
            if (it == record.end() || !appendCompact(body, *it)) return false;
        } else if (!appendReceiptMember(member, body)) {
            return false;
        }
    }
    body += '}';
    return true;
}

// The receipt members taken from a parsed receipt object; when `read` is the
// document it was read from, its numbers go out as they were written.
auto membersOf(const json::Value& receipt, const json::Document* read) {
    return [&receipt, read](const BodyMember& member, std::string& body) {
        const auto it = receipt.find(member.sourceName);
        // Never an incomplete upload.
        if (it == receipt.end()) return false;
        return read ? read->appendCompact(body, *it) : appendCompact(body, *it);
    };
}

// The receipt members of a scanned receipt: its strings go out as they
// stand, a number receipt ID as it was written.
auto membersOf(const ReceiptScanner::Receipt& receipt) {
    return [&receipt](const BodyMember& member, std::string& body) {
        if (std::string_view(member.sourceName) == "content") {
            body += '"';
            body += receipt.content;
            body += '"';
        } else if (receipt.receiptIdIsNumber) {
            body += receipt.receiptId;
        } else {
            body += '"';
            body += receipt.receiptId;
            body += '"';
        }
        return true;
    };
}

// The upload request of an installation without its body.
HttpRequest uploadRequest(const Installation& installation) {
    HttpRequest request;
    request.method = "POST";
    request.url = deviceApiUrl(installation.config.deviceApiOrigin);
    request.idleTimeout = kUploadIdleTimeout;
    // A redirected POST would come back as a GET without the receipt, and its
    // answer could then pass for an acceptance: redirects are not followed.
    request.followRedirects = false;
    request.setHeaders({{"Content-Type", "application/json"}, {"Content-Length", "0"}});
    return request;
}

// Sets the request's Content-Length to its body's length.
void countBody(HttpRequest& request) {
    for (auto& [name, value] : request.headers) {
        if (name == "Content-Length") value = std::to_string(request.body.size());
    }
}

}  // namespace

std::optional<json::Document> TallyraManager::receiptWithBytes(std::string_view bytes) {
    // Any character beyond 7 bits makes the file unreadable. 7-bit text is
    // valid UTF-8 as it stands, so the one test covers both readings.
    if (!isAscii(bytes)) return std::nullopt;
    if (nestingDepth(bytes) > kMaxNesting) return std::nullopt;
    // Read as a document: the receipt's numbers go out as they were written.
    return json::parseDocument(bytes);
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

// The names of a listing in its order, packed in one buffer, each followed by
// its NUL: a backlog of 100,000 receipts costs the bytes of its names and an
// offset each, not a string object (and often an allocation) each.
class NameList {
  public:
    void add(std::string_view name) {
        offsets_.push_back(text_.size());
        text_.append(name);
        text_ += '\0';
    }
    std::size_t size() const { return offsets_.size(); }
    // Stays valid while the list lives and is not added to.
    const char* operator[](std::size_t i) const { return text_.data() + offsets_[i]; }

  private:
    std::string text_;
    std::vector<std::size_t> offsets_;
};

// Writes the listing of a pass to the diagnostic log: the paths as a JSON
// array, in lines of at most kListingLineLimit characters (a path longer than
// that has a line of its own), each line an array of the paths that follow.
// A backlog of many thousands of receipts is never held as one line, nor
// written as one line that a journal would cut.
void logListing(const std::string& directory, const NameList& names) {
    std::string line = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string path = json::describe(json::Value(directory + names[i]),
                                                std::numeric_limits<std::size_t>::max());
        if (line.size() > 1 && line.size() + 1 + path.size() + 1 > kListingLineLimit) {
            line += ']';
            diagnosticLogLine(line);
            line = "[";
        }
        if (line.size() > 1) line += ',';
        line += path;
    }
    line += ']';
    diagnosticLogLine(line);
}

// The names of the receipt files in the spool directory `spoolFd`, in
// listing order (no sorting), with the listing in the diagnostic log.
// Directories are passed over; so are symbolic links, which are never
// followed: each gets one diagnostic line.
std::optional<NameList> receiptFileNames(int spoolFd, const std::string& directory,
                                         bool logged = true) {
    NameList names;
    const bool read = forEachDirectoryEntry(spoolFd, [&](const dirent& entry) {
        const char* name = entry.d_name;
        if (!std::string_view(name).ends_with(kReceiptSuffix)) return;
        // The listing's own type where the file system gives one.
        unsigned char type = entry.d_type;
        struct stat st {};
        if (type == DT_UNKNOWN && ::fstatat(spoolFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
        }
        if (type == DT_LNK) {
            if (logged) {
                diagnosticLogLine(loggable(directory + name) + " is a symbolic link; skipped");
            }
            return;
        }
        if (type != DT_DIR) names.add(name);
    });
    if (!read) return std::nullopt;

    if (logged) logListing(directory, names);
    return names;
}

// True while `now` is the file that `read` was: the same file, not written
// to since.
bool sameFile(const struct stat& now, const struct stat& read) {
    return now.st_dev == read.st_dev && now.st_ino == read.st_ino && now.st_size == read.st_size &&
           now.st_mtim.tv_sec == read.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == read.st_mtim.tv_nsec &&
           now.st_ctim.tv_sec == read.st_ctim.tv_sec && now.st_ctim.tv_nsec == read.st_ctim.tv_nsec;
}

// One receipt made ready for its upload: its request, or what its turn in the
// pass reports instead.
struct Prepared {
    enum Outcome { kReady, kGone, kStop };
    Outcome outcome = kStop;
    std::string report;   // kGone: the diagnostic line; kStop: the system log line
    struct stat file {};  // kReady: the file the request was made from
    std::string queue{};  // the queue the receipt names, empty when it could not be read
};

// Makes receipts of one pass ready for their upload. Its buffers (the file's
// bytes, the scanner's) serve every receipt of the pass.
class ReceiptPreparer {
  public:
    ReceiptPreparer(int spoolFd, const std::string& directory, const json::Value& account)
        : spoolFd_(spoolFd), directory_(directory), account_(account) {}

    ReceiptScanner& scanner() { return scanner_; }

    // Reads the receipt `name` and puts its body into `request`.
    Prepared prepare(const char* name, HttpRequest& request) {
        const auto path = [&] { return loggable(directory_ + name); };
        queue_.clear();
        const ReceiptRead read = readReceipt(spoolFd_, name, bytes_);
        if (read.outcome == ReceiptRead::kGone) {
            // Taken away since the listing: there is nothing to upload.
            return {Prepared::kGone, path() + " is gone; skipped"};
        }
        if (read.outcome == ReceiptRead::kTooLarge) {
            return stop("Cannot read " + path() + ": it is larger than " +
                        std::to_string(TallyraManager::kMaxReceiptBytes) + " bytes");
        }
        // The plain receipt is scanned; any other is read in full, and then
        // its receipt object is `receipt`.
        std::optional<ReceiptScanner::Receipt> scanned;
        std::optional<json::Document> parsed;
        std::optional<std::string_view> printerId;
        const json::Value* receipt = nullptr;
        if (read.outcome == ReceiptRead::kRead) {
            scanned = scanner_.scanReceipt(read.bytes);
            if (scanned) {
                printerId = scanned->printerId;
            } else {
                parsed = TallyraManager::receiptWithBytes(read.bytes);
                if (parsed && parsed->value().is_object() && !parsed->value().empty()) {
                    const auto first = parsed->value().begin();
                    printerId = first.key();
                    receipt = &first.value();
                }
            }
        }
        const json::Value* record = nullptr;
        if (printerId) queue_ = *printerId;
        if (printerId) {
            const auto it = account_.find(*printerId);
            if (it != account_.end()) record = &it.value();
        }
        if (!record) {
            return stop("Failed to get account info for " +
                        (printerId ? loggable(*printerId) : std::string("(none)")));
        }
        if (!record->is_object()) {
            return stop("Cannot upload " + path() + ": the printer record of " +
                        loggable(*printerId) + " is not a JSON object");
        }
        if (receipt && !receipt->is_object()) {
            return stop("Cannot upload " + path() + ": the receipt object is not a JSON object");
        }
        if (receipt) {
            if (const auto missing = missingMembers(*receipt, false); !missing.empty()) {
                return stop("Cannot upload " + path() + ": the receipt object lacks " + missing);
            }
        }
        if (const auto missing = missingMembers(*record, true); !missing.empty()) {
            return stop("Cannot upload " + path() + ": the printer record of " +
                        loggable(*printerId) + " lacks " + missing);
        }
        request.body.clear();
        const bool made = receipt ? appendBody(request.body, *record, membersOf(*receipt, &*parsed))
                                  : appendBody(request.body, *record, membersOf(*scanned));
        if (!made) return stop("Cannot upload " + path() + ": the upload request cannot be made");
        countBody(request);
        return {Prepared::kReady, {}, read.file, queue_};
    }

    // `early`, made ready before the receipt's turn, as it stands at its
    // turn: kept while the file is the one it was made from, gone when the
    // file is, else made ready afresh.
    Prepared confirm(Prepared early, const char* name, HttpRequest& request) {
        struct stat now {};
        if (early.outcome == Prepared::kReady) {
            if (::fstatat(spoolFd_, name, &now, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
                return {Prepared::kGone, loggable(directory_ + name) + " is gone; skipped"};
            }
            if (S_ISREG(now.st_mode) && sameFile(now, early.file)) return early;
        }
        return prepare(name, request);
    }

  private:
    Prepared stop(std::string report) const {
        return {Prepared::kStop, std::move(report), {}, queue_};
    }

    int spoolFd_;
    const std::string& directory_;
    const json::Value& account_;
    std::string bytes_;
    ReceiptScanner scanner_{kMaxNesting};
    std::string queue_;  // of the receipt prepare() is on
};

// Removes the accepted receipt `name`, and only the file that was read: the
// producer may have renamed a new receipt over the name during the upload;
// that one stays for the next pass. unlink, never a recursive removal. False
// when the removal failed (reported).
bool removeAccepted(int spoolFd, const std::string& directory, const char* name,
                    const struct stat& read) {
    const auto path = [&] { return loggable(directory + name); };
    struct stat now {};
    if (::fstatat(spoolFd, name, &now, AT_SYMLINK_NOFOLLOW) != 0) {
        diagnosticLogLine(path() + " was removed during its upload");
        return true;
    }
    if (now.st_dev != read.st_dev || now.st_ino != read.st_ino) {
        diagnosticLogLine(path() + " was replaced during its upload; it stays for the next pass");
        return true;
    }
    if (::unlinkat(spoolFd, name, 0) != 0) {
        const int err = errno;
        systemLogError("\"%s\" couldn't be removed: %s", path().c_str(), std::strerror(err));
        return false;
    }
    return true;
}

// The receipt files left in `directory` (the pass's rules: "*.json", no
// directories); 0 when it cannot be listed.
std::size_t receiptFilesLeft(const std::string& directory) {
    const UniqueFd spool(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!spool.valid()) return 0;
    const auto names = receiptFileNames(spool.get(), directory, false);
    return names ? names->size() : 0;
}

// What a failure log line adds to the cause: the receipt and its queue, and
// that the pass ends there.
std::string waitNote(const std::string& path, const std::string& queue) {
    return "; " + path + " (queue " + (queue.empty() ? std::string("unknown") : loggable(queue)) +
           ") and every receipt after it wait for the next pass";
}

}  // namespace

std::optional<HttpRequest> TallyraManager::HTTPRequestWithReceipt(
    const json::Value* receipt, const json::Value* account, const json::Document* read) const {
    if (!receipt || !account || !receipt->is_object() || !account->is_object()) return std::nullopt;
    HttpRequest request = uploadRequest(installation_);
    if (!appendBody(request.body, *account, membersOf(*receipt, read))) return std::nullopt;
    countBody(request);
    return request;
}

bool TallyraManager::endPass(bool ok, std::string error, const char* failure, std::string cause,
                             std::string file, std::string queue) {
    lastPass_.ok = ok;
    lastPass_.error = std::move(error);
    lastPass_.failure = failure;
    lastPass_.cause = std::move(cause);
    lastPass_.file = std::move(file);
    lastPass_.queue = std::move(queue);
    std::string directory = installation_.paths.spoolDirectory;
    if (directory.empty() || directory.back() != '/') directory += '/';
    lastPass_.waiting = receiptFilesLeft(directory);
    return ok;
}

std::optional<TallyraManager::Blocker> TallyraManager::blockingReceipt() const {
    const auto account = loadCurrentAccountSetting();
    if (!account) return Blocker{{}, {}, "Failed to load account settings."};
    std::string directory = installation_.paths.spoolDirectory;
    if (directory.empty() || directory.back() != '/') directory += '/';
    const UniqueFd spool(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto names =
        spool.valid() ? receiptFileNames(spool.get(), directory, false) : std::optional<NameList>();
    if (!names) {
        return Blocker{{}, {}, "cannot list the spool directory " + loggable(directory)};
    }
    ReceiptPreparer preparer(spool.get(), directory, *account);
    HttpRequest request = uploadRequest(installation_);
    for (std::size_t i = 0; i < names->size(); ++i) {
        const char* name = (*names)[i];
        Prepared prepared = preparer.prepare(name, request);
        if (prepared.outcome == Prepared::kStop) {
            return Blocker{name, prepared.queue, std::move(prepared.report)};
        }
    }
    return std::nullopt;
}

bool TallyraManager::uploadImage() {
    lastPass_ = PassRecord{};
    const auto account = loadCurrentAccountSetting();
    if (!account) {
        systemLogError("Failed to load account settings.");
        return endPass(false, "Failed to load account settings.", "account",
                       "Failed to load account settings.");
    }
    std::string directory = installation_.paths.spoolDirectory;
    if (directory.empty() || directory.back() != '/') directory += '/';
    // Every file of the pass is named relative to this descriptor, so the
    // directory read is the directory written.
    const UniqueFd spool(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!spool.valid()) {
        const int err = errno;
        const std::string line =
            "cannot open the spool directory " + loggable(directory) + ": " + std::strerror(err);
        return endPass(false, line, "spool", line);
    }
    const auto names = receiptFileNames(spool.get(), directory);
    if (!names) {
        const std::string line = "cannot list the spool directory " + loggable(directory);
        return endPass(false, line, "spool", line);
    }

    // While the service answers one upload, the file before it is removed
    // (it was accepted) and the one after it made ready; what that finds is
    // reported at its turn, in listing order. The pass keeps one client,
    // whose connection stays alive between uploads, one preparer and two
    // requests, whose bodies are rewritten in place: one under way, one
    // being made ready.
    std::unique_ptr<HttpClient> client;
    ReceiptPreparer preparer(spool.get(), directory, *account);
    HttpRequest requests[2] = {uploadRequest(installation_), uploadRequest(installation_)};
    std::optional<Prepared> early;
    // The receipt last accepted, while it is not removed yet.
    const char* accepted = nullptr;
    struct stat acceptedFile {};
    bool removalFailed = false;
    const auto removeLastAccepted = [&] {
        if (accepted && !removeAccepted(spool.get(), directory, accepted, acceptedFile)) {
            removalFailed = true;
        }
        accepted = nullptr;
    };
    for (std::size_t i = 0; i < names->size(); ++i) {
        const char* name = (*names)[i];
        HttpRequest& request = requests[i % 2];
        Prepared current = early ? preparer.confirm(std::move(*early), name, request)
                                 : preparer.prepare(name, request);
        early.reset();
        if (current.outcome != Prepared::kReady) {
            removeLastAccepted();
            if (current.outcome == Prepared::kGone) {
                diagnosticLogLine(current.report);
                continue;
            }
            const std::string line =
                current.report + waitNote(loggable(directory + name), current.queue);
            systemLogError("%s", line.c_str());
            return endPass(false, line, "receipt", current.report, name, current.queue);
        }

        if (!client) {
            client = std::make_unique<HttpClient>(HttpOptions::from(installation_.config));
        }
        client->start(request);
        removeLastAccepted();
        if (i + 1 < names->size()) early = preparer.prepare((*names)[i + 1], requests[(i + 1) % 2]);
        const HttpResult result = client->finish();
        if (!result.ok()) {
            const std::string line =
                result.error().description + waitNote(loggable(directory + name), current.queue);
            systemLogError("%s", line.c_str());
            return endPass(false, line, "service-unreachable", result.error().description, name,
                           current.queue);
        }
        if (!preparer.scanner().acceptsUpload(result.response().body)) {
            const auto verdict = classifyResponse(result.response().status, result.response().body);
            if (verdict.kind != ResponseVerdict::kAccepted) {
                const std::string line =
                    verdict.report + waitNote(loggable(directory + name), current.queue);
                systemLogError("%s", line.c_str());
                return endPass(false, line, "service-refused", verdict.report, name, current.queue);
            }
        }
        // Accepted: only now may the receipt go.
        accepted = name;
        acceptedFile = current.file;
        ++lastPass_.uploaded;
    }
    removeLastAccepted();
    if (removalFailed) {
        const std::string line = "an accepted receipt could not be removed (see the system log)";
        return endPass(false, line, "removal", line);
    }
    return endPass(true, {});
}

}  // namespace tallyra::ferryd
