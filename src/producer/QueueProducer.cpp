#include "QueueProducer.h"

#include <cups/cups.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "Loggable.h"
#include "QueuePpd.h"
#include "UniqueFd.h"

namespace tallyra::producer {

namespace {

// Far above any real PPD (the largest are a few hundred KiB); a larger
// answer is not a PPD we edit.
constexpr off_t kMaxPpdBytes = off_t{16} << 20;
constexpr int kConnectTimeoutMs = 30000;

struct HttpClose {
    void operator()(http_t* http) const { httpClose(http); }
};
using Connection = std::unique_ptr<http_t, HttpClose>;

struct IppDelete {
    void operator()(ipp_t* message) const { ippDelete(message); }
};
using IppMessage = std::unique_ptr<ipp_t, IppDelete>;

// The destination array of one cupsGetDests2 call, released on every path.
class DestinationList {
  public:
    explicit DestinationList(http_t* http) { count_ = cupsGetDests2(http, &destinations_); }
    ~DestinationList() {
        if (destinations_) cupsFreeDests(count_, destinations_);
    }
    DestinationList(const DestinationList&) = delete;
    DestinationList& operator=(const DestinationList&) = delete;

    int count() const { return destinations_ ? count_ : 0; }
    const cups_dest_t& operator[](int index) const { return destinations_[index]; }

  private:
    cups_dest_t* destinations_ = nullptr;
    int count_ = 0;
};

std::string named(const std::string& queue) { return "queue '" + loggable(queue) + "'"; }

// The scheduler as libcups names it: a socket path, or host and port.
std::string schedulerName() {
    const char* server = cupsServer();
    std::string name = server ? server : "";
    if (name.starts_with('/')) return name;
    return name + ":" + std::to_string(ippPort());
}

std::string lastErrorText() {
    const char* text = cupsLastErrorString();
    return (text && *text) ? std::string(text) : std::string(ippErrorString(cupsLastError()));
}

QueueOutcome outcomeOf(ipp_status_t status) {
    if (status <= IPP_STATUS_OK_EVENTS_COMPLETE) return QueueOutcome::kDone;
    switch (status) {
        case IPP_STATUS_ERROR_NOT_FOUND:
            return QueueOutcome::kNoSuchQueue;
        case IPP_STATUS_ERROR_FORBIDDEN:
        case IPP_STATUS_ERROR_NOT_AUTHENTICATED:
        case IPP_STATUS_ERROR_NOT_AUTHORIZED:
        case IPP_STATUS_ERROR_CUPS_AUTHENTICATION_CANCELED:
            return QueueOutcome::kNotPermitted;
        case IPP_STATUS_ERROR_SERVICE_UNAVAILABLE:
            return QueueOutcome::kUnreachable;
        default:
            return QueueOutcome::kFailed;
    }
}

// A connection to the scheduler, or nothing with the reason in `error`.
Connection connectToScheduler(std::string* error) {
    const char* server = cupsServer();
    http_t* http = httpConnect2(server, ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                                kConnectTimeoutMs, nullptr);
    if (!http) {
        // libcups says "Host is down" for every failure to connect, which
        // misleads for a local scheduler that is simply not running.
        *error = "cannot reach the CUPS scheduler at " + loggable(schedulerName()) +
                 ": it does not answer (is cupsd running?)";
    }
    return Connection(http);
}

// The printer URI of a queue: the one resource every request about the
// queue names, built once with the name encoded once (bytes outside ASCII,
// '%' and spaces percent-encoded), which the scheduler decodes once. Nothing
// for a text that no queue can be named.
//
// The PPD, too, is asked for with this URI (CUPS-Get-PPD) and not by its HTTP
// path "/printers/NAME.ppd": libcups encodes an HTTP path on its own, so an
// encoded path goes out encoded twice ("Kass%25C3%25A9"), and the scheduler
// refuses every HTTP path with a '<' in it, which a queue's name may have.
std::optional<std::string> printerUri(const std::string& queue) {
    if (queue.empty() || queue.size() > 127) return std::nullopt;
    for (const char c : queue) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= ' ' || u == 0x7F || c == '/' || c == '#' || c == '?' || c == '\\') {
            return std::nullopt;
        }
    }
    char uri[HTTP_MAX_URI];
    if (httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost",
                         ippPort(), "/printers/%s", queue.c_str()) != HTTP_URI_STATUS_OK) {
        return std::nullopt;
    }
    return std::string(uri);
}

// A queue as the scheduler has it.
struct QueueLookup {
    // kDone: the scheduler has it; `uri` is set whenever the name can be one.
    QueueOutcome outcome = QueueOutcome::kFailed;
    std::string error;
    std::string uri;
    // A class has no PPD of its own (the scheduler answers a request for one
    // with its first printer's, and refuses to load one into it).
    bool isClass = false;
    std::vector<std::string> members;
};

// "printers 'A', 'B'", "printer 'A'", "no printers".
std::string membersText(const std::vector<std::string>& members) {
    if (members.empty()) return "no printers";
    std::string text = members.size() == 1 ? "printer " : "printers ";
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) text += ", ";
        text += "'" + loggable(members[i]) + "'";
    }
    return text;
}

// "'K2' is a class (printers 'A', 'B')".
std::string classText(const std::string& queue, const std::vector<std::string>& members) {
    return "'" + loggable(queue) + "' is a class (" + membersText(members) + ")";
}

// Whether the scheduler has a queue of that name, and whether it is a class.
QueueLookup lookUpQueue(http_t* http, const std::string& queue) {
    QueueLookup found;
    std::optional<std::string> uri = printerUri(queue);
    if (!uri) {
        found.outcome = QueueOutcome::kNoSuchQueue;
        found.error = "'" + loggable(queue) + "' cannot be the name of a CUPS queue";
        return found;
    }
    found.uri = std::move(*uri);
    IppMessage request(ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES));
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 found.uri.c_str());
    static const char* const kAttributes[] = {"printer-type", "member-names"};
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(kAttributes)), nullptr, kAttributes);
    // cupsDoRequest takes the request.
    const IppMessage response(cupsDoRequest(http, request.release(), "/"));
    found.outcome = outcomeOf(cupsLastError());
    switch (found.outcome) {
        case QueueOutcome::kDone:
            break;
        case QueueOutcome::kNoSuchQueue:
            found.error = "the CUPS scheduler has no " + named(queue);
            return found;
        default:
            found.error = "cannot look up " + named(queue) + ": " + lastErrorText();
            return found;
    }
    ipp_attribute_t* type = ippFindAttribute(response.get(), "printer-type", IPP_TAG_ZERO);
    found.isClass = type && (ippGetInteger(type, 0) & CUPS_PRINTER_CLASS) != 0;
    if (ipp_attribute_t* members = ippFindAttribute(response.get(), "member-names", IPP_TAG_ZERO)) {
        for (int i = 0; i < ippGetCount(members); ++i) {
            if (const char* member = ippGetString(members, i, nullptr)) {
                found.members.emplace_back(member);
            }
        }
    }
    return found;
}

// Reads the whole of a memory file written from its start.
std::optional<std::string> readBack(int fd, std::string* error) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        *error = std::strerror(errno);
        return std::nullopt;
    }
    if (st.st_size > kMaxPpdBytes) {
        *error = "it is larger than " + std::to_string(kMaxPpdBytes) + " bytes";
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n =
            ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = n < 0 ? std::strerror(errno) : "it ended early";
            return std::nullopt;
        }
        done += static_cast<std::size_t>(n);
    }
    return text;
}

// The PPD of the queue `found` names.
QueuePpdFetch fetchPpd(http_t* http, const std::string& queue, const QueueLookup& found) {
    QueuePpdFetch fetch;
    if (found.isClass) {
        fetch.outcome = QueueOutcome::kClass;
        fetch.error = classText(queue, found.members) + ": it has no PPD of its own";
        return fetch;
    }
    const UniqueFd file(::memfd_create("tallyra-queue-ppd", MFD_CLOEXEC));
    if (!file.valid()) {
        fetch.error =
            "cannot fetch the PPD of " + named(queue) + ": " + std::string(std::strerror(errno));
        return fetch;
    }
    IppMessage request(ippNewRequest(IPP_OP_CUPS_GET_PPD));
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 found.uri.c_str());
    // cupsDoIORequest takes the request, and writes the PPD that follows the
    // answer into `file`.
    const IppMessage response(cupsDoIORequest(http, request.release(), "/", -1, file.get()));
    const ipp_status_t status = cupsLastError();
    if (status == IPP_STATUS_ERROR_NOT_FOUND) {
        // The scheduler has no PPD for the queue, or no longer the queue:
        // only a queue that is still there is a raw one.
        const QueueLookup again = lookUpQueue(http, queue);
        if (again.outcome != QueueOutcome::kDone) {
            fetch.outcome = again.outcome;
            fetch.error = again.error;
            return fetch;
        }
        if (again.isClass) return fetchPpd(http, queue, again);
        fetch.outcome = QueueOutcome::kCannotCapture;
        fetch.error = "receipts of " + named(queue) + " cannot be captured: " + kRawQueueReason;
        return fetch;
    }
    if (status > IPP_STATUS_OK_EVENTS_COMPLETE) {
        fetch.outcome = outcomeOf(status);
        fetch.error = "cannot fetch the PPD of " + named(queue) + ": " + lastErrorText();
        return fetch;
    }
    std::string error;
    std::optional<std::string> ppd = readBack(file.get(), &error);
    if (!ppd) {
        fetch.error = "cannot read the PPD of " + named(queue) + ": " + error;
        return fetch;
    }
    fetch.outcome = QueueOutcome::kDone;
    fetch.ppd = std::move(*ppd);
    return fetch;
}

// Loads `ppd` into the queue `uri` names.
QueueResult loadPpd(http_t* http, const std::string& queue, const std::string& uri,
                    const std::string& ppd) {
    QueueResult result;
    const auto failed = [&](const std::string& cause) {
        result.error = "cannot load the edited PPD into " + named(queue) + ": " + cause;
        return result;
    };
    // The scheduler reads the PPD from the request's body; a memory file
    // needs no writable directory and leaves nothing behind.
    const UniqueFd file(::memfd_create("tallyra-queue-ppd", MFD_CLOEXEC));
    if (!file.valid()) return failed(std::strerror(errno));
    std::size_t done = 0;
    while (done < ppd.size()) {
        const ssize_t n = ::write(file.get(), ppd.data() + done, ppd.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return failed(std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
    if (::lseek(file.get(), 0, SEEK_SET) != 0) return failed(std::strerror(errno));

    IppMessage request(ippNewRequest(IPP_OP_CUPS_ADD_MODIFY_PRINTER));
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 uri.c_str());
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    // cupsDoIORequest takes the request.
    const IppMessage response(cupsDoIORequest(http, request.release(), "/admin/", file.get(), -1));
    result.outcome = outcomeOf(cupsLastError());
    if (result.outcome != QueueOutcome::kDone) return failed(lastErrorText());
    result.changed = true;
    return result;
}

QueueResult cannotCapture(const std::string& queue, const std::string& reason) {
    return QueueResult{QueueOutcome::kCannotCapture, false,
                       "receipts of " + named(queue) + " cannot be captured: " + reason};
}

QueueResult fromFetch(QueuePpdFetch&& fetch) {
    return QueueResult{fetch.outcome, false, std::move(fetch.error)};
}

QueueResult fromLookup(QueueLookup&& found) {
    return QueueResult{found.outcome, false, std::move(found.error)};
}

// A class has no PPD to switch: what to do instead.
QueueResult refuseClass(const std::string& queue, const QueueLookup& found, const char* verb) {
    return QueueResult{QueueOutcome::kClass, false,
                       classText(queue, found.members) + ": " + verb + " its printers instead"};
}

// Runs `step` on a connection of its own to the scheduler; a Result of
// kUnreachable, saying why, when there is none.
template <class Result, class Step>
Result onScheduler(const Step& step) {
    Result unreachable;
    const Connection http = connectToScheduler(&unreachable.error);
    if (!http) {
        unreachable.outcome = QueueOutcome::kUnreachable;
        return unreachable;
    }
    return step(http.get());
}

}  // namespace

QueuePpdFetch QueueProducer::fetchPpd(const std::string& queue) {
    return onScheduler<QueuePpdFetch>([&](http_t* http) {
        QueueLookup found = lookUpQueue(http, queue);
        if (found.outcome != QueueOutcome::kDone) {
            return QueuePpdFetch{found.outcome, {}, std::move(found.error)};
        }
        return producer::fetchPpd(http, queue, found);
    });
}

QueueResult QueueProducer::loadPpd(const std::string& queue, const std::string& ppd) {
    return onScheduler<QueueResult>([&](http_t* http) {
        QueueLookup found = lookUpQueue(http, queue);
        if (found.outcome != QueueOutcome::kDone) return fromLookup(std::move(found));
        if (found.isClass) return refuseClass(queue, found, "load a PPD into");
        return producer::loadPpd(http, queue, found.uri, ppd);
    });
}

QueueResult QueueProducer::enableQueue(const std::string& queue) {
    return onScheduler<QueueResult>([&](http_t* http) {
        QueueLookup found = lookUpQueue(http, queue);
        if (found.outcome != QueueOutcome::kDone) return fromLookup(std::move(found));
        if (found.isClass) return refuseClass(queue, found, "enable");
        QueuePpdFetch fetch = producer::fetchPpd(http, queue, found);
        if (fetch.outcome != QueueOutcome::kDone) return fromFetch(std::move(fetch));
        std::string problem;
        const std::optional<std::string> edited = enableProducer(fetch.ppd, &problem);
        if (!edited) return cannotCapture(queue, problem);
        if (*edited == fetch.ppd) return QueueResult{QueueOutcome::kDone, false, {}};

        QueueResult result = producer::loadPpd(http, queue, found.uri, *edited);
        if (!result.ok()) return result;
        // The scheduler rewrites what it is given (line endings, option
        // defaults): only the PPD it keeps tells whether the producer runs.
        QueuePpdFetch kept = producer::fetchPpd(http, queue, found);
        if (kept.outcome != QueueOutcome::kDone) return fromFetch(std::move(kept));
        if (!producerIsOn(kept.ppd)) {
            return QueueResult{
                QueueOutcome::kFailed, true,
                "the CUPS scheduler did not keep the receipt producer in the PPD of " +
                    named(queue)};
        }
        return result;
    });
}

QueueResult QueueProducer::disableQueue(const std::string& queue) {
    return onScheduler<QueueResult>([&](http_t* http) {
        QueueLookup found = lookUpQueue(http, queue);
        if (found.outcome != QueueOutcome::kDone) return fromLookup(std::move(found));
        if (found.isClass) return refuseClass(queue, found, "disable");
        QueuePpdFetch fetch = producer::fetchPpd(http, queue, found);
        // A raw queue has nothing to switch off; any other failure to fetch
        // leaves open whether the PPD names the producer, and is one.
        if (fetch.outcome == QueueOutcome::kCannotCapture)
            return QueueResult{QueueOutcome::kDone, false, {}};
        if (fetch.outcome != QueueOutcome::kDone) return fromFetch(std::move(fetch));
        const std::string edited = disableProducer(fetch.ppd);
        if (edited == fetch.ppd) return QueueResult{QueueOutcome::kDone, false, {}};
        QueueResult result = producer::loadPpd(http, queue, found.uri, edited);
        if (!result.ok()) return result;
        QueuePpdFetch kept = producer::fetchPpd(http, queue, found);
        if (kept.outcome != QueueOutcome::kDone) return fromFetch(std::move(kept));
        if (producerIsOn(kept.ppd)) {
            return QueueResult{QueueOutcome::kFailed, true,
                               "the PPD of " + named(queue) +
                                   " still names the receipt producer after it was loaded"};
        }
        return result;
    });
}

QueueListing QueueProducer::queueStates() {
    return onScheduler<QueueListing>([&](http_t* http) {
        QueueListing listing;
        std::vector<std::string> names;
        {
            const DestinationList destinations(http);
            if (destinations.count() == 0) {
                const ipp_status_t status = cupsLastError();
                if (status > IPP_STATUS_OK_EVENTS_COMPLETE &&
                    status != IPP_STATUS_ERROR_NOT_FOUND) {
                    listing.outcome = status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE
                                          ? QueueOutcome::kUnreachable
                                          : QueueOutcome::kFailed;
                    listing.error = "cannot list the queues of the CUPS scheduler at " +
                                    loggable(schedulerName()) + ": " + lastErrorText();
                    return listing;
                }
            }
            for (int i = 0; i < destinations.count(); ++i) {
                const cups_dest_t& destination = destinations[i];
                if (destination.instance || !destination.name) continue;
                // A printer found on the network that is no queue of the
                // scheduler (yet) has no PPD to edit.
                const char* type =
                    cupsGetOption("printer-type", destination.num_options, destination.options);
                if (type && (std::strtoul(type, nullptr, 10) & CUPS_PRINTER_DISCOVERED)) continue;
                names.emplace_back(destination.name);
            }
        }
        for (const std::string& name : names) {
            QueueState state;
            state.name = name;
            QueueLookup found = lookUpQueue(http, name);
            QueuePpdFetch fetch;
            if (found.outcome != QueueOutcome::kDone) {
                fetch = QueuePpdFetch{found.outcome, {}, std::move(found.error)};
            } else if (found.isClass) {
                // A job sent to a class prints on one of its printers, and
                // that printer's producer makes the receipt.
                state.isClass = true;
                state.members = found.members;
                state.producer = QueueState::kCannotCapture;
                state.reason = "a class (" + membersText(found.members) +
                               "): a receipt is made on the printer that prints the job";
                listing.queues.push_back(std::move(state));
                continue;
            } else {
                fetch = producer::fetchPpd(http, name, found);
            }
            if (fetch.outcome == QueueOutcome::kDone) {
                if (producerIsOn(fetch.ppd)) {
                    state.producer = QueueState::kOn;
                } else if (std::optional<std::string> problem = captureProblem(fetch.ppd)) {
                    state.producer = QueueState::kCannotCapture;
                    state.reason = std::move(*problem);
                } else {
                    state.producer = QueueState::kOff;
                }
            } else if (fetch.outcome == QueueOutcome::kCannotCapture) {
                state.producer = QueueState::kCannotCapture;
                state.reason = kRawQueueReason;
            } else {
                state.producer = QueueState::kUnknown;
                state.reason = std::move(fetch.error);
            }
            listing.queues.push_back(std::move(state));
        }
        listing.outcome = QueueOutcome::kDone;
        return listing;
    });
}

}  // namespace tallyra::producer
