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
// Bounds only the making of the connection, in milliseconds; the requests sent over it afterwards
// are not covered by this value.
constexpr int kConnectTimeoutMs = 30000;

struct HttpClose {
    void operator()(http_t* http) const { httpClose(http); }
};
using Connection = std::unique_ptr<http_t, HttpClose>;

// unique_ptr skips the deleter for a null pointer, so a request that brought back no response
// needs no special case.
struct IppDelete {
    void operator()(ipp_t* message) const { ippDelete(message); }
};
using IppMessage = std::unique_ptr<ipp_t, IppDelete>;

// The destination array of one cupsGetDests2 call, released on every path.
class DestinationList {
  public:
    // The call stands in the body, not in an initialiser, because it writes through
    // &destinations_: the member initialisers have run by then and cannot reset the pointer to
    // null afterwards.
    explicit DestinationList(http_t* http) { count_ = cupsGetDests2(http, &destinations_); }
    ~DestinationList() {
        if (destinations_) cupsFreeDests(count_, destinations_);
    }
    // A copy would hold the same array and free it a second time.
    DestinationList(const DestinationList&) = delete;
    DestinationList& operator=(const DestinationList&) = delete;

    // Gives 0 whenever there is no array, so a loop up to count() never indexes a null pointer.
    int count() const { return destinations_ ? count_ : 0; }
    const cups_dest_t& operator[](int index) const { return destinations_[index]; }

  private:
    cups_dest_t* destinations_ = nullptr;
    int count_ = 0;
};

QueueResult resultOf(QueueOutcome outcome, bool changed, std::string error) {
    QueueResult result;
    result.outcome = outcome;
    result.changed = changed;
    result.error = std::move(error);
    return result;
}

std::string named(const std::string& queue) { return "queue '" + loggable(queue) + "'"; }

// The scheduler as libcups names it: a socket path, or host and port.
std::string schedulerName() {
    // A name starting with '/' is a socket path and has no port to add; a host such as "localhost"
    // becomes "localhost:631" when ippPort() is 631.
    const char* server = cupsServer();
    std::string name = server ? server : "";
    if (name.starts_with('/')) return name;
    return name + ":" + std::to_string(ippPort());
}

std::string lastErrorText() {
    const char* text = cupsLastErrorString();
    // Falls back to the standard text for the status code when libcups has no message, so that an
    // error does not end in a bare colon.
    return (text && *text) ? std::string(text) : std::string(ippErrorString(cupsLastError()));
}

QueueOutcome outcomeOf(ipp_status_t status) {
    // Successful IPP statuses are the low values up to this one, so a qualified success such as
    // 0x0001 (attributes ignored or substituted) also counts as done.
    if (status <= IPP_STATUS_OK_EVENTS_COMPLETE) return QueueOutcome::kDone;
    switch (status) {
        case IPP_STATUS_ERROR_NOT_FOUND:
            return QueueOutcome::kNoSuchQueue;
        case IPP_STATUS_ERROR_FORBIDDEN:
        case IPP_STATUS_ERROR_NOT_AUTHENTICATED:
        case IPP_STATUS_ERROR_NOT_AUTHORIZED:
        case IPP_STATUS_ERROR_CUPS_AUTHENTICATION_CANCELED:
            return QueueOutcome::kNotPermitted;
        // libcups also sets this status itself when it loses or cannot make the connection, so it
        // need not be an answer from the scheduler.
        case IPP_STATUS_ERROR_SERVICE_UNAVAILABLE:
            return QueueOutcome::kUnreachable;
        default:
            return QueueOutcome::kFailed;
    }
}

// A connection to the scheduler, or nothing with the reason in `error`.
Connection connectToScheduler(std::string* error) {
    const char* server = cupsServer();
    // The 1 asks for a blocking connection, and AF_UNSPEC lets libcups try both IPv4 and IPv6
    // addresses.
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
    // As the scheduler shows them; port-monitor "none" when unset.
    std::optional<std::string> deviceUri;
    std::string portMonitor = "none";
    // port-monitor-supported: "none" and each monitor the PPD offers.
    std::vector<std::string> portMonitors;
};

// "printers 'A', 'B'", "printer 'A'", "no printers".
std::string membersText(const std::vector<std::string>& members) {
    if (members.empty()) return "no printers";
    std::string text = members.size() == 1 ? "printer " : "printers ";
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) text += ", ";
        // Appended piece by piece here and below: GCC 12 warns falsely
        // (-Wrestrict) about a quote literal added before a temporary string.
        text += '\'';
        text += loggable(members[i]);
        text += '\'';
    }
    return text;
}

// "'K2' is a class (printers 'A', 'B')".
std::string classText(const std::string& queue, const std::vector<std::string>& members) {
    std::string text = "'";
    text += loggable(queue);
    text += "' is a class (" + membersText(members) + ")";
    return text;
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
    static const char* const kAttributes[] = {"printer-type", "member-names", "device-uri",
                                              "port-monitor", "port-monitor-supported"};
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
    if (ipp_attribute_t* device = ippFindAttribute(response.get(), "device-uri", IPP_TAG_URI)) {
        if (const char* text = ippGetString(device, 0, nullptr)) found.deviceUri = text;
    }
    if (ipp_attribute_t* monitor = ippFindAttribute(response.get(), "port-monitor", IPP_TAG_ZERO)) {
        if (const char* text = ippGetString(monitor, 0, nullptr); text && *text) {
            found.portMonitor = text;
        }
    }
    if (ipp_attribute_t* monitors =
            ippFindAttribute(response.get(), "port-monitor-supported", IPP_TAG_ZERO)) {
        for (int i = 0; i < ippGetCount(monitors); ++i) {
            if (const char* monitor = ippGetString(monitors, i, nullptr)) {
                found.portMonitors.emplace_back(monitor);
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
    // Checked before the string is allocated, so the size of the answer cannot force a huge
    // allocation.
    if (st.st_size > kMaxPpdBytes) {
        *error = "it is larger than " + std::to_string(kMaxPpdBytes) + " bytes";
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        // pread takes its own offset, so it does not matter that writing the download left the
        // file position at the end. A short read just continues from `done`.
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
    // A queue without a PPD whose device URI names a queue of another
    // scheduler (ipp://host/printers/NAME) is a "remote printer" to the
    // scheduler, which answers with that URI instead: a raw queue as well.
    if (status == IPP_STATUS_ERROR_NOT_FOUND || status == IPP_STATUS_CUPS_SEE_OTHER) {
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

// What one CUPS-Add-Modify-Printer request changes; what is not set stays.
struct PrinterChange {
    std::optional<std::string> ppd;
    std::optional<std::string> portMonitor;
    std::optional<std::string> deviceUri;
};

// Sends `change` for the queue `uri` names; `what` says, for the error,
// what was being changed ("load the edited PPD into").
QueueResult modifyPrinter(http_t* http, const std::string& queue, const std::string& uri,
                          const PrinterChange& change, const char* what) {
    QueueResult result;
    const auto failed = [&](const std::string& cause) {
        result.error = std::string("cannot ") + what + " " + named(queue) + ": " + cause;
        return result;
    };
    // The scheduler reads the PPD from the request's body; a memory file
    // needs no writable directory and leaves nothing behind.
    UniqueFd file;
    if (change.ppd) {
        file.reset(::memfd_create("tallyra-queue-ppd", MFD_CLOEXEC));
        if (!file.valid()) return failed(std::strerror(errno));
        const std::string& ppd = *change.ppd;
        std::size_t done = 0;
        while (done < ppd.size()) {
            const ssize_t n = ::write(file.get(), ppd.data() + done, ppd.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return failed(std::strerror(errno));
            done += static_cast<std::size_t>(n);
        }
        if (::lseek(file.get(), 0, SEEK_SET) != 0) return failed(std::strerror(errno));
    }

    IppMessage request(ippNewRequest(IPP_OP_CUPS_ADD_MODIFY_PRINTER));
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 uri.c_str());
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    if (change.portMonitor) {
        ippAddString(request.get(), IPP_TAG_PRINTER, IPP_TAG_NAME, "port-monitor", nullptr,
                     change.portMonitor->c_str());
    }
    if (change.deviceUri) {
        ippAddString(request.get(), IPP_TAG_PRINTER, IPP_TAG_URI, "device-uri", nullptr,
                     change.deviceUri->c_str());
    }
    // Both take the request.
    const IppMessage response(
        change.ppd ? cupsDoIORequest(http, request.release(), "/admin/", file.get(), -1)
                   : cupsDoRequest(http, request.release(), "/admin/"));
    result.outcome = outcomeOf(cupsLastError());
    if (result.outcome != QueueOutcome::kDone) return failed(lastErrorText());
    result.changed = true;
    return result;
}

// Loads `ppd` into the queue `uri` names.
QueueResult loadPpd(http_t* http, const std::string& queue, const std::string& uri,
                    const std::string& ppd) {
    return modifyPrinter(http, queue, uri, PrinterChange{ppd, std::nullopt, std::nullopt},
                         "load the edited PPD into");
}

// Another port monitor the queue has or may be given (bcp or tbcp, which the
// scheduler offers for a PPD's *Protocols): nothing when it has none but ours.
//
// Such a queue keeps its own, and raw jobs are not captured there: a queue
// runs one port monitor, and that one is there for the printer's protocol.
// Its port-monitor value could not be trusted either: the scheduler shows a
// value set on its own only once it loads the PPD again.
std::optional<std::string> otherPortMonitor(const QueueLookup& found) {
    if (found.portMonitor != "none" && found.portMonitor != kReceiptMonitorName) {
        return found.portMonitor;
    }
    for (const std::string& monitor : found.portMonitors) {
        if (monitor != "none" && monitor != kReceiptMonitorName) return monitor;
    }
    return std::nullopt;
}

// What the queue `found` names captures, from its PPD as `fetch` has it.
QueueState stateOf(const std::string& name, const QueueLookup& found, QueuePpdFetch&& fetch) {
    QueueState state;
    state.name = name;
    if (found.outcome != QueueOutcome::kDone || fetch.outcome == QueueOutcome::kUnreachable ||
        (fetch.outcome != QueueOutcome::kDone && fetch.outcome != QueueOutcome::kCannotCapture)) {
        state.producer = QueueState::kUnknown;
        state.reason = found.outcome != QueueOutcome::kDone ? found.error : fetch.error;
        state.raw = Capture::kUnknown;
        state.rawReason = state.reason;
        return state;
    }
    state.deviceUriWrapped = found.deviceUri && deviceUriIsWrapped(*found.deviceUri);
    state.portMonitorIsOurs = found.portMonitor == kReceiptMonitorName;
    if (fetch.outcome == QueueOutcome::kCannotCapture) {
        // A raw queue: no rendered jobs, and raw ones through the backend.
        state.rawQueue = true;
        state.producer = QueueState::kCannotCapture;
        state.reason = kRawQueueReason;
        if (state.deviceUriWrapped) {
            state.raw = Capture::kOn;
        } else if (!found.deviceUri) {
            state.raw = Capture::kUnknown;
            state.rawReason = "the CUPS scheduler did not show the device URI of " + named(name);
        } else if (std::optional<std::string> problem = wrapProblem(*found.deviceUri)) {
            state.raw = Capture::kCannotCapture;
            state.rawReason = std::move(*problem);
        } else {
            state.raw = Capture::kOff;
        }
        return state;
    }
    const std::string& ppd = fetch.ppd;
    if (producerIsOn(ppd)) {
        state.producer = QueueState::kOn;
    } else if (std::optional<std::string> problem = captureProblem(ppd)) {
        state.producer = QueueState::kCannotCapture;
        state.reason = std::move(*problem);
    } else {
        state.producer = QueueState::kOff;
    }
    state.ppdOffersMonitor = monitorIsOffered(ppd);
    if ((state.ppdOffersMonitor && state.portMonitorIsOurs) || state.deviceUriWrapped) {
        state.raw = Capture::kOn;
    } else if (std::optional<std::string> problem = rawCaptureProblem(ppd)) {
        state.raw = Capture::kCannotCapture;
        state.rawReason = std::move(*problem);
    } else if (const std::optional<std::string> other = otherPortMonitor(found)) {
        state.raw = Capture::kCannotCapture;
        state.rawReason =
            "the queue has the port monitor '" + loggable(*other) + "' for its printer's protocol";
    } else {
        state.raw = Capture::kOff;
    }
    return state;
}

// The queue read back from the scheduler.
QueueState readState(http_t* http, const std::string& queue) {
    const QueueLookup found = lookUpQueue(http, queue);
    if (found.outcome != QueueOutcome::kDone || found.isClass) {
        return stateOf(queue, found, QueuePpdFetch{found.outcome, {}, found.error});
    }
    return stateOf(queue, found, producer::fetchPpd(http, queue, found));
}

QueueResult cannotCapture(const std::string& queue, const std::string& reason) {
    return resultOf(QueueOutcome::kCannotCapture, false,
                    "receipts of " + named(queue) + " cannot be captured: " + reason);
}

QueueResult fromFetch(QueuePpdFetch&& fetch) {
    return resultOf(fetch.outcome, false, std::move(fetch.error));
}

QueueResult fromLookup(QueueLookup&& found) {
    return resultOf(found.outcome, false, std::move(found.error));
}

// A class has no PPD to switch: what to do instead.
QueueResult refuseClass(const std::string& queue, const QueueLookup& found, const char* verb) {
    return resultOf(QueueOutcome::kClass, false,
                    classText(queue, found.members) + ": " + verb + " its printers instead");
}

// Runs `step` on a connection of its own to the scheduler; a Result of
// kUnreachable, saying why, when there is none.
template <class Result, class Step>
Result onScheduler(const Step& step) {
    // Result needs a default constructor and the members `outcome` and `error`, which is what lets
    // fetches, loads and listings share this template.
    Result unreachable;
    const Connection http = connectToScheduler(&unreachable.error);
    if (!http) {
        unreachable.outcome = QueueOutcome::kUnreachable;
        return unreachable;
    }
    // The connection closes when this function returns, so a step must not keep the pointer or put
    // it in its result.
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

namespace {

QueueResult doneWith(QueueState state, bool changed) {
    QueueResult result = resultOf(QueueOutcome::kDone, changed, {});
    result.state = std::move(state);
    return result;
}

// The raw queue `found` names, its device URI wrapped.
QueueResult enableRawQueue(http_t* http, const std::string& queue, const QueueLookup& found) {
    if (!found.deviceUri) {
        return resultOf(QueueOutcome::kFailed, false,
                        "the CUPS scheduler did not show the device URI of " + named(queue));
    }
    bool changed = false;
    if (!deviceUriIsWrapped(*found.deviceUri)) {
        if (std::optional<std::string> problem = wrapProblem(*found.deviceUri)) {
            return cannotCapture(queue, std::string(kRawQueueReason) +
                                            ", and raw jobs cannot be "
                                            "captured either: " +
                                            *problem);
        }
        QueueResult result = modifyPrinter(
            http, queue, found.uri,
            PrinterChange{std::nullopt, std::nullopt, wrapDeviceUri(*found.deviceUri)},
            "wrap the device URI of");
        if (!result.ok()) return result;
        changed = true;
    }
    QueueState state = readState(http, queue);
    if (state.raw != Capture::kOn) {
        return resultOf(QueueOutcome::kFailed, changed,
                        "the CUPS scheduler did not keep the receipt backend in the device "
                        "URI of " +
                            named(queue));
    }
    return doneWith(std::move(state), changed);
}

}  // namespace

QueueResult QueueProducer::enableQueue(const std::string& queue) {
    return onScheduler<QueueResult>([&](http_t* http) {
        QueueLookup found = lookUpQueue(http, queue);
        if (found.outcome != QueueOutcome::kDone) return fromLookup(std::move(found));
        if (found.isClass) return refuseClass(queue, found, "enable");
        QueuePpdFetch fetch = producer::fetchPpd(http, queue, found);
        if (fetch.outcome == QueueOutcome::kCannotCapture) {
            return enableRawQueue(http, queue, found);
        }
        if (fetch.outcome != QueueOutcome::kDone) return fromFetch(std::move(fetch));
        const std::string original = fetch.ppd;
        const QueueState before = stateOf(queue, found, std::move(fetch));
        const bool wantRendered = before.producer == QueueState::kOff;
        const bool wantRaw = before.raw == Capture::kOff;
        if (before.producer != QueueState::kOn && !wantRendered && before.raw != Capture::kOn &&
            !wantRaw) {
            return cannotCapture(
                queue, "rendered jobs: " + before.reason + "; raw jobs: " + before.rawReason);
        }

        std::string edited = original;
        std::string problem;
        if (wantRaw && !before.ppdOffersMonitor) {
            // The option's value from before, for disable to give back.
            const std::string previous = before.portMonitorIsOurs ? "none" : found.portMonitor;
            std::optional<std::string> withMonitor = enableMonitor(edited, previous, &problem);
            if (!withMonitor) return cannotCapture(queue, "raw jobs: " + problem);
            edited = std::move(*withMonitor);
        }
        if (wantRendered) {
            std::optional<std::string> withProducer = enableProducer(edited, &problem);
            if (!withProducer) return cannotCapture(queue, problem);
            edited = std::move(*withProducer);
        }
        bool changed = false;
        if (edited != original) {
            QueueResult result = producer::loadPpd(http, queue, found.uri, edited);
            if (!result.ok()) return result;
            changed = true;
        }
        if (wantRaw && !before.portMonitorIsOurs) {
            // Only now does the scheduler's PPD offer the monitor; loading the
            // PPD again with the option makes the scheduler show the value.
            QueueResult result =
                modifyPrinter(http, queue, found.uri,
                              PrinterChange{edited, std::string(kReceiptMonitorName), std::nullopt},
                              "set the receipt monitor as the port monitor of");
            if (!result.ok()) {
                result.changed = changed;
                return result;
            }
            changed = true;
        }
        // The scheduler rewrites what it is given (line endings, option
        // defaults): only what it keeps tells whether capture runs.
        QueueState after = readState(http, queue);
        if (after.producer == QueueState::kUnknown) {
            return resultOf(QueueOutcome::kFailed, changed, after.reason);
        }
        if (wantRendered && after.producer != QueueState::kOn) {
            return resultOf(QueueOutcome::kFailed, changed,
                            "the CUPS scheduler did not keep the receipt producer in the PPD of " +
                                named(queue));
        }
        if (wantRaw && after.raw != Capture::kOn) {
            return resultOf(QueueOutcome::kFailed, changed,
                            "the CUPS scheduler did not keep the receipt monitor as the port "
                            "monitor of " +
                                named(queue));
        }
        return doneWith(std::move(after), changed);
    });
}

QueueResult QueueProducer::disableQueue(const std::string& queue) {
    return onScheduler<QueueResult>([&](http_t* http) {
        QueueLookup found = lookUpQueue(http, queue);
        if (found.outcome != QueueOutcome::kDone) return fromLookup(std::move(found));
        if (found.isClass) return refuseClass(queue, found, "disable");
        QueuePpdFetch fetch = producer::fetchPpd(http, queue, found);
        // Any failure to fetch but "no PPD" leaves open whether the PPD names
        // the producer, and is one.
        const bool rawQueue = fetch.outcome == QueueOutcome::kCannotCapture;
        if (!rawQueue && fetch.outcome != QueueOutcome::kDone) return fromFetch(std::move(fetch));

        PrinterChange change;
        if (found.deviceUri && deviceUriIsWrapped(*found.deviceUri)) {
            std::optional<std::string> original = unwrapDeviceUri(*found.deviceUri);
            if (!original) {
                return resultOf(QueueOutcome::kFailed, false,
                                "the device URI of " + named(queue) +
                                    " names the receipt backend and nothing else");
            }
            change.deviceUri = std::move(*original);
        }
        if (!rawQueue) {
            const MonitorRemoval removal = disableMonitor(disableProducer(fetch.ppd));
            // The value shown may be older than the one set (see
            // otherPortMonitor): with our monitor in the PPD, the option goes
            // back whatever it shows.
            if (found.portMonitor == kReceiptMonitorName || monitorIsOffered(fetch.ppd)) {
                change.portMonitor = removal.previousPortMonitor.value_or("none");
            }
            // The option is taken before the PPD in one request, so the PPD
            // goes along whenever the option changes: the scheduler then
            // shows the new value.
            if (removal.ppd != fetch.ppd || change.portMonitor) change.ppd = removal.ppd;
        }
        bool changed = false;
        if (change.ppd || change.portMonitor || change.deviceUri) {
            QueueResult result =
                modifyPrinter(http, queue, found.uri, change, "switch off the capture of");
            if (!result.ok()) return result;
            changed = true;
        }
        QueueState after = readState(http, queue);
        if (after.producer == QueueState::kUnknown) {
            return resultOf(QueueOutcome::kFailed, changed, after.reason);
        }
        if (after.producer == QueueState::kOn) {
            return resultOf(QueueOutcome::kFailed, changed,
                            "the PPD of " + named(queue) +
                                " still names the receipt producer after it was loaded");
        }
        if (after.ppdOffersMonitor || after.portMonitorIsOurs || after.deviceUriWrapped) {
            return resultOf(QueueOutcome::kFailed, changed,
                            named(queue) +
                                " still has the receipt monitor or backend after "
                                "it was changed");
        }
        return doneWith(std::move(after), changed);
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
            QueueLookup found = lookUpQueue(http, name);
            if (found.outcome == QueueOutcome::kDone && found.isClass) {
                // A job sent to a class prints on one of its printers, and
                // that printer's capture makes the receipt.
                QueueState state;
                state.name = name;
                state.isClass = true;
                state.members = found.members;
                state.producer = QueueState::kCannotCapture;
                state.reason = "a class (" + membersText(found.members) +
                               "): a receipt is made on the printer that prints the job";
                state.raw = Capture::kCannotCapture;
                state.rawReason = state.reason;
                listing.queues.push_back(std::move(state));
                continue;
            }
            QueuePpdFetch fetch = found.outcome == QueueOutcome::kDone
                                      ? producer::fetchPpd(http, name, found)
                                      : QueuePpdFetch{found.outcome, {}, found.error};
            listing.queues.push_back(stateOf(name, found, std::move(fetch)));
        }
        listing.outcome = QueueOutcome::kDone;
        return listing;
    });
}

}  // namespace tallyra::producer
