// QueuePpd: switching a queue's receipt capture on and off in the text of
// its PPD (the producer and the receipt monitor) and in its device URI (the
// receipt backend), without CUPS. QueueProducer fetches a queue's PPD and
// attributes, edits them with these functions and loads the result back; the
// tests run them on texts directly.
//
// CUPS runs the producer when the PPD names it as the prefilter of CUPS
// raster (after the rasteriser, before the maker's driver filter):
//     *cupsPreFilter: "application/vnd.cups-raster 0 tallyra-receipt-filter"
// A PPD whose raster filters are all "-" (driverless style) gets no
// prefilter, since CUPS drops "-" filters before it matches prefilters; there
// the producer takes the place of the "-" in each such line instead.
//
// Where the undo data lives: in the PPD itself, as "*%" comment lines beside
// the lines we add or change, not in a copy kept in a state directory. The
// comments travel with the queue's PPD through everything CUPS does to it (it
// copies comment lines as they are when it loads a PPD), need no writable
// directory, so an administrator who is not root can switch a queue on and
// off, and cannot go out of step with the queue: a PPD changed since (an
// option default set with lpadmin) keeps that change when the producer goes
// off, and a queue deleted and made again under the same name finds no stale
// copy. Each line we add is a whole line with the line ending of the file;
// enable followed by disable gives back the original bytes exactly.
//
// Raw jobs (lp -o raw, or data starting with ESC @) pass no filter at all,
// prefilters included, but they do pass the queue's port monitor, and every
// job passes the backend. So raw jobs are captured by the receipt monitor on
// a queue with a PPD, and by the receipt backend on a queue without one:
//   - the PPD offers the monitor in a line of its own, marked as ours as the
//     prefilter line is, and the queue's printer option port-monitor names
//     it (the comment keeps the option's value from before, which disable
//     gives back):
//         *cupsPortMonitor tallyra-receipts/Tallyra receipt capture: "tallyra-receipt-monitor"
//     The option keyword is no URI scheme on purpose: the scheduler picks a
//     PPD's port monitor by itself when a device URI of the keyword's scheme
//     is set, and ours must only ever be chosen by tallyra-queue.
//   - a raw queue's device URI is wrapped: "tallyra:" and the original URI
//     verbatim ("tallyra:socket://10.0.0.5:9100"); taking the prefix off gives
//     the original back exactly, so the URI itself is the undo data.
//
// A queue without a PPD (raw) cannot capture rendered jobs (none are
// rendered there), nor can a PPD with a raster prefilter of its own (CUPS
// runs one prefilter per type) or without a raster filter (its jobs never
// become CUPS raster). A PPD with a *cupsPortMonitor of its own cannot
// capture raw jobs: a queue runs one port monitor, and the maker's is there
// for the printer's sake.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tallyra::producer {

// The producer's program name in CUPS's filter directory.
inline constexpr char kReceiptFilterName[] = "tallyra-receipt-filter";

// The receipt monitor's program name in CUPS's port monitor directory, the
// option keyword of the PPD line that offers it, and the device URI scheme
// of the receipt backend.
inline constexpr char kReceiptMonitorName[] = "tallyra-receipt-monitor";
inline constexpr char kReceiptMonitorKeyword[] = "tallyra-receipts";
inline constexpr char kReceiptBackendScheme[] = "tallyra";

// The MIME type the producer reads and writes.
inline constexpr char kCupsRasterType[] = "application/vnd.cups-raster";

// Why receipts of a queue cannot be captured, in words fit for "cannot
// capture: ...".
inline constexpr char kRawQueueReason[] = "raw queue (no PPD)";
inline constexpr char kForeignPrefilterReason[] = "the PPD has a raster prefilter of its own";
inline constexpr char kNoRasterFilterReason[] =
    "the PPD has no filter for CUPS raster (application/vnd.cups-raster)";
inline constexpr char kForeignPortMonitorReason[] = "the PPD has a port monitor of its own";

// What a PPD says about the producer.
struct PpdInspection {
    // A filter line names the producer.
    bool producerOn = false;
    // A *cupsPreFilter line for CUPS raster names another program.
    bool foreignRasterPrefilter = false;
    // A *cupsFilter or *cupsFilter2 line takes CUPS raster (a driver filter
    // or "-").
    bool rasterFilter = false;
    // A *cupsPortMonitor line offers the receipt monitor.
    bool monitorOffered = false;
    // A *cupsPortMonitor line offers another program.
    bool foreignPortMonitor = false;
};

PpdInspection inspectPpd(std::string_view ppd);

bool producerIsOn(std::string_view ppd);
bool hasForeignRasterPrefilter(std::string_view ppd);
bool hasRasterFilter(std::string_view ppd);

// Why the producer cannot be switched on for this PPD (kForeignPrefilterReason
// or kNoRasterFilterReason); nothing when it can, or when it is on already.
std::optional<std::string> captureProblem(std::string_view ppd);

// The PPD with the producer on: with a driver filter for CUPS raster, our
// marked prefilter line after the first line; with only "-" raster filters,
// each of them naming the producer instead, the original line kept in a
// comment before it. A PPD that has it on already comes back unchanged.
// Nothing, with the reason in `error`, when captureProblem() has one.
std::optional<std::string> enableProducer(std::string_view ppd, std::string* error);

// The PPD with the producer off: the lines enableProducer added are taken
// out and the lines it changed are given back from their comments, so that
// the result equals the PPD before enableProducer byte for byte (apart from
// whatever else changed in it since). A filter line naming the producer that
// has no comment of ours (written by hand) is taken out when it is a
// prefilter, and gets "-" in place of the producer otherwise, so that no
// line names the producer afterwards. A PPD without the producer comes back
// unchanged.
std::string disableProducer(std::string_view ppd);

// ---- raw jobs: the receipt monitor -------------------------------------------

bool monitorIsOffered(std::string_view ppd);

// Why the receipt monitor cannot be offered in this PPD
// (kForeignPortMonitorReason); nothing when it can, or when it is already.
std::optional<std::string> rawCaptureProblem(std::string_view ppd);

// The PPD with our marked *cupsPortMonitor line after the first line, its
// comment keeping `previousPortMonitor` (the queue's port-monitor option
// before, "none" when unset). A PPD that offers it already comes back
// unchanged. Nothing, with the reason in `error`, when rawCaptureProblem()
// has one or the value cannot be kept in a comment.
std::optional<std::string> enableMonitor(std::string_view ppd, std::string_view previousPortMonitor,
                                         std::string* error);

struct MonitorRemoval {
    std::string ppd;
    // The port-monitor value our comment kept; nothing without our comment.
    std::optional<std::string> previousPortMonitor;
};

// The PPD without what enableMonitor added, byte for byte as before it
// (apart from changes made since); a *cupsPortMonitor line offering the
// receipt monitor without our comment goes as well. A PPD without it comes
// back unchanged.
MonitorRemoval disableMonitor(std::string_view ppd);

// ---- raw queues: the receipt backend ------------------------------------------

// The device URI goes through the receipt backend ("tallyra:...").
bool deviceUriIsWrapped(std::string_view uri);
// Why the device URI `uri` of a raw queue may not be wrapped; nothing when
// it may. The scheduler shows a device URI without its user name and
// password, so a URI of a backend that may carry them (ipp, lpd, smb, ...)
// read back and wrapped would lose them and stop the queue printing: only
// the local and plain network backends, whose URIs never carry one, are
// wrapped. Nor is a file: URI, which the scheduler serves without a
// backend.
std::optional<std::string> wrapProblem(std::string_view uri);
// "tallyra:" + uri; a wrapped one comes back unchanged.
std::string wrapDeviceUri(std::string_view uri);
// The URI without the receipt backend's prefix (every one of them, should a
// hand have added two); nothing when no URI would be left.
std::optional<std::string> unwrapDeviceUri(std::string_view uri);

}  // namespace tallyra::producer
