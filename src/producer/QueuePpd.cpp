#include "QueuePpd.h"

#include <cstddef>
#include <vector>

#include "Loggable.h"

namespace tallyra::producer {

namespace {

// The comment before the prefilter line we add.
constexpr std::string_view kAddedComment =
    "*% tallyra-queue: the next line runs the receipt producer; "
    "'tallyra-queue disable' takes out both lines";
// The comment before a "-" filter line we changed, followed by the line as
// it was (without its line ending).
constexpr std::string_view kReplacedPrefix =
    "*% tallyra-queue: the next line runs the receipt producer; it was: ";
// The comment before the port monitor line we add; the port-monitor value
// from before follows it.
constexpr std::string_view kMonitorPrefix =
    "*% tallyra-queue: the next line offers the receipt monitor for raw jobs; "
    "'tallyra-queue disable' takes out both lines and sets port-monitor back to: ";
// The PPD format's line limit; a comment that would be longer (a filter line
// of over 190 bytes) is refused rather than written.
constexpr std::size_t kMaxPpdLine = 255;

// One physical line: its text and its line ending ("\r\n", "\n", "\r", or
// nothing for a last line without one).
struct Line {
    std::string_view content;
    std::string_view ending;
    // It begins a keyword line: not inside a quoted value that an earlier
    // line opened (such values may span lines, and a line inside one that
    // happens to start with "*cupsFilter" is value text, not a keyword).
    bool startsStatement = false;
};

// The lines of `text`, with the quoting rule of CUPS's PPD reader: after the
// first colon of a statement that is not a "*%" comment, each double quote
// opens or closes a value, and a line ending inside a value continues the
// statement.
std::vector<Line> splitLines(std::string_view text) {
    std::vector<Line> lines;
    bool inValue = false;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = at;
        while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
        std::size_t next = end;
        if (next < text.size()) {
            next +=
                (text[next] == '\r' && next + 1 < text.size() && text[next + 1] == '\n') ? 2 : 1;
        }
        Line line{text.substr(at, end - at), text.substr(end, next - end), !inValue};
        const bool comment = line.startsStatement && line.content.starts_with("*%");
        bool colon = inValue;
        if (!comment) {
            for (const char c : line.content) {
                if (c == ':') colon = true;
                if (c == '"' && colon) inValue = !inValue;
            }
        }
        lines.push_back(line);
        at = next;
    }
    return lines;
}

// A filter statement on one line:
//     *cupsFilter: "SOURCE COST PROGRAM"
//     *cupsFilter2: "SOURCE DESTINATION COST PROGRAM"
//     *cupsPreFilter: "SOURCE COST PROGRAM"
struct FilterLine {
    enum Kind { kFilter, kFilter2, kPreFilter };
    Kind kind = kFilter;
    std::string_view source;
    std::string_view program;
    // Where the program stands in the line's content.
    std::size_t programAt = 0;
};

bool isSpace(char c) { return c == ' ' || c == '\t'; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The next word of `value` from `at` on (spaces skipped); empty at the end.
std::string_view nextWord(std::string_view value, std::size_t& at) {
    while (at < value.size() && isSpace(value[at])) ++at;
    const std::size_t start = at;
    while (at < value.size() && !isSpace(value[at])) ++at;
    return value.substr(start, at - start);
}

std::optional<FilterLine> parseFilterLine(const Line& line) {
    const std::string_view text = line.content;
    if (!line.startsStatement || !text.starts_with('*')) return std::nullopt;
    std::size_t at = 1;
    while (at < text.size() && text[at] != ':' && !isSpace(text[at]) && text[at] != '/') ++at;
    const std::string_view keyword = text.substr(1, at - 1);
    FilterLine filter;
    if (keyword == "cupsFilter") {
        filter.kind = FilterLine::kFilter;
    } else if (keyword == "cupsFilter2") {
        filter.kind = FilterLine::kFilter2;
    } else if (keyword == "cupsPreFilter") {
        filter.kind = FilterLine::kPreFilter;
    } else {
        return std::nullopt;
    }
    while (at < text.size() && isSpace(text[at])) ++at;
    if (at >= text.size() || text[at] != ':') return std::nullopt;
    ++at;
    while (at < text.size() && isSpace(text[at])) ++at;
    if (at >= text.size() || text[at] != '"') return std::nullopt;
    const std::size_t valueAt = at + 1;
    const std::size_t close = text.find('"', valueAt);
    // A value that goes on over several lines is no filter line CUPS would
    // take; leave it alone.
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view value = text.substr(valueAt, close - valueAt);

    std::size_t word = 0;
    filter.source = nextWord(value, word);
    if (filter.kind == FilterLine::kFilter2) nextWord(value, word);  // the destination
    if (nextWord(value, word).empty()) return std::nullopt;          // the cost
    // The program is the rest of the value, as CUPS reads it.
    while (word < value.size() && isSpace(value[word])) ++word;
    std::size_t end = value.size();
    while (end > word && isSpace(value[end - 1])) --end;
    if (end == word) return std::nullopt;
    filter.program = value.substr(word, end - word);
    filter.programAt = valueAt + word;
    return filter;
}

// A port monitor statement on one line:
//     *cupsPortMonitor KEYWORD/TEXT: "PROGRAM"
// Nothing for any other line, or one whose value goes on over several lines.
std::optional<std::string_view> portMonitorProgram(const Line& line) {
    constexpr std::string_view kKeyword = "*cupsPortMonitor";
    const std::string_view text = line.content;
    if (!line.startsStatement || !text.starts_with(kKeyword)) return std::nullopt;
    std::size_t at = kKeyword.size();
    if (at >= text.size() || (!isSpace(text[at]) && text[at] != ':')) return std::nullopt;
    const std::size_t colon = text.find(':', at);
    if (colon == std::string_view::npos) return std::nullopt;
    const std::size_t open = text.find('"', colon);
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t close = text.find('"', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view value = text.substr(open + 1, close - open - 1);
    while (!value.empty() && isSpace(value.front())) value.remove_prefix(1);
    while (!value.empty() && isSpace(value.back())) value.remove_suffix(1);
    return value;
}

bool isReceiptMonitor(std::string_view program) { return program == kReceiptMonitorName; }

bool isProducer(std::string_view program) {
    const std::string_view name = kReceiptFilterName;
    if (program == name) return true;
    return program.size() > name.size() && program.ends_with(name) &&
           program[program.size() - name.size() - 1] == '/';
}

bool takesRaster(const FilterLine& filter) {
    return equalsIgnoringCase(filter.source, kCupsRasterType);
}

// The line's content with its program replaced by `program`.
std::string withProgram(const Line& line, const FilterLine& filter, std::string_view program) {
    std::string out(line.content.substr(0, filter.programAt));
    out += program;
    out += line.content.substr(filter.programAt + filter.program.size());
    return out;
}

// The line ending for a line we add: the file's first one, so that a CRLF
// file stays CRLF; "\n" for a file of one line without one.
std::string_view endingOf(const std::vector<Line>& lines) {
    for (const Line& line : lines) {
        if (!line.ending.empty()) return line.ending;
    }
    return "\n";
}

}  // namespace

PpdInspection inspectPpd(std::string_view ppd) {
    PpdInspection inspection;
    for (const Line& line : splitLines(ppd)) {
        if (const std::optional<std::string_view> monitor = portMonitorProgram(line)) {
            if (isReceiptMonitor(*monitor)) {
                inspection.monitorOffered = true;
            } else {
                inspection.foreignPortMonitor = true;
            }
            continue;
        }
        const std::optional<FilterLine> filter = parseFilterLine(line);
        if (!filter) continue;
        const bool ours = isProducer(filter->program);
        if (ours) inspection.producerOn = true;
        if (filter->kind == FilterLine::kPreFilter) {
            if (!ours && takesRaster(*filter)) inspection.foreignRasterPrefilter = true;
        } else if (takesRaster(*filter)) {
            inspection.rasterFilter = true;
        }
    }
    return inspection;
}

bool producerIsOn(std::string_view ppd) { return inspectPpd(ppd).producerOn; }

bool hasForeignRasterPrefilter(std::string_view ppd) {
    return inspectPpd(ppd).foreignRasterPrefilter;
}

bool hasRasterFilter(std::string_view ppd) { return inspectPpd(ppd).rasterFilter; }

std::optional<std::string> captureProblem(std::string_view ppd) {
    const PpdInspection inspection = inspectPpd(ppd);
    if (inspection.producerOn) return std::nullopt;
    if (inspection.foreignRasterPrefilter) return std::string(kForeignPrefilterReason);
    if (!inspection.rasterFilter) return std::string(kNoRasterFilterReason);
    return std::nullopt;
}

std::optional<std::string> enableProducer(std::string_view ppd, std::string* error) {
    if (error) error->clear();
    if (producerIsOn(ppd)) return std::string(ppd);
    if (std::optional<std::string> problem = captureProblem(ppd)) {
        if (error) *error = std::move(*problem);
        return std::nullopt;
    }
    const std::vector<Line> lines = splitLines(ppd);
    const std::string_view ending = endingOf(lines);

    // A driver filter for raster: CUPS inserts the prefilter before it. Only
    // when every raster filter is "-" does the producer take their place;
    // with both kinds it does not, or a job through the changed line would
    // run the producer twice (as prefilter and as filter).
    bool driverFilter = false;
    for (const Line& line : lines) {
        const std::optional<FilterLine> filter = parseFilterLine(line);
        if (filter && filter->kind != FilterLine::kPreFilter && takesRaster(*filter) &&
            filter->program != "-") {
            driverFilter = true;
        }
    }

    std::string out;
    out.reserve(ppd.size() + 256);
    if (driverFilter) {
        // After the first line: "*PPD-Adobe:" must stay first, and every
        // line we add is whole, so taking them out again restores the rest.
        if (lines.front().ending.empty()) {
            if (error) *error = "the PPD is a single line";
            return std::nullopt;
        }
        out.append(lines.front().content).append(lines.front().ending);
        out.append(kAddedComment).append(ending);
        out.append("*cupsPreFilter: \"")
            .append(kCupsRasterType)
            .append(" 0 ")
            .append(kReceiptFilterName)
            .append("\"")
            .append(ending);
        out.append(ppd.substr(lines.front().content.size() + lines.front().ending.size()));
        return out;
    }

    for (const Line& line : lines) {
        const std::optional<FilterLine> filter = parseFilterLine(line);
        if (filter && filter->kind != FilterLine::kPreFilter && takesRaster(*filter)) {
            if (kReplacedPrefix.size() + line.content.size() > kMaxPpdLine) {
                if (error) *error = "a raster filter line of the PPD is too long to keep";
                return std::nullopt;
            }
            out.append(kReplacedPrefix).append(line.content);
            out.append(line.ending.empty() ? ending : line.ending);
            out.append(withProgram(line, *filter, kReceiptFilterName)).append(line.ending);
        } else {
            out.append(line.content).append(line.ending);
        }
    }
    return out;
}

std::string disableProducer(std::string_view ppd) {
    if (!producerIsOn(ppd) && ppd.find(kReplacedPrefix) == std::string_view::npos &&
        ppd.find(kAddedComment) == std::string_view::npos) {
        return std::string(ppd);
    }
    const std::vector<Line> lines = splitLines(ppd);
    const auto ourFilterAt = [&](std::size_t index) -> std::optional<FilterLine> {
        if (index >= lines.size()) return std::nullopt;
        std::optional<FilterLine> filter = parseFilterLine(lines[index]);
        if (!filter || !isProducer(filter->program)) return std::nullopt;
        return filter;
    };

    std::string out;
    out.reserve(ppd.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Line& line = lines[i];
        if (line.startsStatement && line.content == kAddedComment) {
            const std::optional<FilterLine> next = ourFilterAt(i + 1);
            if (next && next->kind == FilterLine::kPreFilter) ++i;
            continue;
        }
        if (line.startsStatement && line.content.starts_with(kReplacedPrefix)) {
            const std::optional<FilterLine> next = ourFilterAt(i + 1);
            if (next && next->kind != FilterLine::kPreFilter) {
                out.append(line.content.substr(kReplacedPrefix.size())).append(lines[i + 1].ending);
                ++i;
            }
            // Without our line after it the comment is stale: it goes alone.
            continue;
        }
        if (const std::optional<FilterLine> filter = ourFilterAt(i)) {
            if (filter->kind != FilterLine::kPreFilter) {
                out.append(withProgram(line, *filter, "-")).append(line.ending);
            }
            continue;
        }
        out.append(line.content).append(line.ending);
    }
    return out;
}

bool monitorIsOffered(std::string_view ppd) { return inspectPpd(ppd).monitorOffered; }

std::optional<std::string> rawCaptureProblem(std::string_view ppd) {
    const PpdInspection inspection = inspectPpd(ppd);
    if (inspection.foreignPortMonitor) return std::string(kForeignPortMonitorReason);
    return std::nullopt;
}

std::optional<std::string> enableMonitor(std::string_view ppd, std::string_view previousPortMonitor,
                                         std::string* error) {
    if (error) error->clear();
    if (std::optional<std::string> problem = rawCaptureProblem(ppd)) {
        if (error) *error = std::move(*problem);
        return std::nullopt;
    }
    if (monitorIsOffered(ppd)) return std::string(ppd);
    // The value goes back into the scheduler as it is: it must stay one word
    // on one line.
    for (const char c : previousPortMonitor) {
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) {
            if (error) *error = "the queue's port-monitor value cannot be kept in its PPD";
            return std::nullopt;
        }
    }
    if (previousPortMonitor.empty() ||
        kMonitorPrefix.size() + previousPortMonitor.size() > kMaxPpdLine) {
        if (error) *error = "the queue's port-monitor value cannot be kept in its PPD";
        return std::nullopt;
    }
    const std::vector<Line> lines = splitLines(ppd);
    if (lines.empty() || lines.front().ending.empty()) {
        if (error) *error = "the PPD is a single line";
        return std::nullopt;
    }
    const std::string_view ending = endingOf(lines);
    std::string out;
    out.reserve(ppd.size() + 256);
    out.append(lines.front().content).append(lines.front().ending);
    out.append(kMonitorPrefix).append(previousPortMonitor).append(ending);
    out.append("*cupsPortMonitor ")
        .append(kReceiptMonitorKeyword)
        .append("/Tallyra receipt capture: \"")
        .append(kReceiptMonitorName)
        .append("\"")
        .append(ending);
    out.append(ppd.substr(lines.front().content.size() + lines.front().ending.size()));
    return out;
}

MonitorRemoval disableMonitor(std::string_view ppd) {
    MonitorRemoval removal;
    if (!monitorIsOffered(ppd) && ppd.find(kMonitorPrefix) == std::string_view::npos) {
        removal.ppd = std::string(ppd);
        return removal;
    }
    const std::vector<Line> lines = splitLines(ppd);
    const auto ourMonitorAt = [&](std::size_t index) {
        if (index >= lines.size()) return false;
        const std::optional<std::string_view> monitor = portMonitorProgram(lines[index]);
        return monitor && isReceiptMonitor(*monitor);
    };
    removal.ppd.reserve(ppd.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Line& line = lines[i];
        if (line.startsStatement && line.content.starts_with(kMonitorPrefix)) {
            // Without our line after it the comment is stale: it goes alone,
            // and its value no longer tells what the option was.
            if (ourMonitorAt(i + 1)) {
                removal.previousPortMonitor =
                    std::string(line.content.substr(kMonitorPrefix.size()));
                ++i;
            }
            continue;
        }
        if (ourMonitorAt(i)) continue;
        removal.ppd.append(line.content).append(line.ending);
    }
    return removal;
}

bool deviceUriIsWrapped(std::string_view uri) {
    const std::string_view scheme = kReceiptBackendScheme;
    return uri.size() > scheme.size() && uri.starts_with(scheme) && uri[scheme.size()] == ':';
}

std::optional<std::string> wrapProblem(std::string_view uri) {
    const std::size_t colon = uri.find(':');
    const std::string_view scheme = uri.substr(0, colon);
    for (const std::string_view plain : {"usb", "serial", "parallel", "socket"}) {
        if (colon != std::string_view::npos && scheme == plain) return std::nullopt;
    }
    // The scheduler writes to a file: device itself: there is no backend to
    // run the job through, so a wrapped one would fail every job.
    if (colon != std::string_view::npos && scheme == "file") {
        return std::string(
            "the CUPS scheduler writes to its file: device itself, with no "
            "backend to capture the jobs in");
    }
    return "its device URI (" + tallyra::loggable(scheme) +
           ":) may carry a user name or password that the CUPS scheduler does not show, "
           "which wrapping it would lose";
}

std::string wrapDeviceUri(std::string_view uri) {
    if (deviceUriIsWrapped(uri)) return std::string(uri);
    return std::string(kReceiptBackendScheme) + ":" + std::string(uri);
}

std::optional<std::string> unwrapDeviceUri(std::string_view uri) {
    const std::size_t prefix = std::string_view(kReceiptBackendScheme).size() + 1;
    while (deviceUriIsWrapped(uri)) uri.remove_prefix(prefix);
    if (uri.empty()) return std::nullopt;
    return std::string(uri);
}

}  // namespace tallyra::producer
