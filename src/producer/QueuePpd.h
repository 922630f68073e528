// QueuePpd: switching a queue's receipt producer on and off in the text of
// its PPD, without CUPS. QueueProducer fetches a queue's PPD, edits it with
// these functions and loads the result back; the tests run them on PPD texts
// directly.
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
// A queue without a PPD (raw), a PPD with a raster prefilter of its own (CUPS
// runs one prefilter per type) and a PPD without a raster filter (its jobs
// never become CUPS raster) cannot capture receipts. Raw jobs (lp -o raw, or
// data starting with ESC @) pass no filter at all and are never captured.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tallyra::producer {

// The producer's program name in CUPS's filter directory.
inline constexpr char kReceiptFilterName[] = "tallyra-receipt-filter";

// The MIME type the producer reads and writes.
inline constexpr char kCupsRasterType[] = "application/vnd.cups-raster";

// Why receipts of a queue cannot be captured, in words fit for "cannot
// capture: ...".
inline constexpr char kRawQueueReason[] = "raw queue (no PPD)";
inline constexpr char kForeignPrefilterReason[] = "the PPD has a raster prefilter of its own";
inline constexpr char kNoRasterFilterReason[] =
    "the PPD has no filter for CUPS raster (application/vnd.cups-raster)";

// What a PPD says about the producer.
struct PpdInspection {
    // A filter line names the producer.
    bool producerOn = false;
    // A *cupsPreFilter line for CUPS raster names another program.
    bool foreignRasterPrefilter = false;
    // A *cupsFilter or *cupsFilter2 line takes CUPS raster (a driver filter
    // or "-").
    bool rasterFilter = false;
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

}  // namespace tallyra::producer
