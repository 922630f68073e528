/*
 * Works out how many dots wide a receipt should be from a queue's PPD. The file is read into
 * memory whole, then scanned line by line: the defaults and the size entries are gathered first,
 * and the entries of the default page are picked out after that. Points become millimetres, then
 * dots at the PPD's resolution. Input that can't be used falls back to a default width rather than
 * an error.
 */
#include "RawJobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include "UniqueFd.h"

namespace tallyra::producer {

namespace {

constexpr std::uint32_t kDefaultWidth = 576;
constexpr std::uint32_t kMinWidth = 64;
constexpr std::uint32_t kMaxWidth = 2048;
constexpr double kDefaultDpi = 203;
// The largest PPD read; the scheduler's own are far smaller.
constexpr off_t kMaxPpdBytes = off_t{4} << 20;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // Lines are split at '\n' alone, so a CRLF file leaves a '\r' at the end of each.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

std::string_view unquote(std::string_view s) {
    s = trim(s);
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return trim(s);
}

// The numbers of a value such as "227 340" or "0 0 227 340".
std::vector<double> numbers(std::string_view s) {
    std::vector<double> out;
    while (!s.empty()) {
        s = trim(s);
        if (s.empty()) break;
        double v = 0;
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        // from_chars also accepts "inf" and "nan", hence the finite check. Parsing stops at the
        // first thing that is no number and keeps what came before; callers check the count.
        if (ec != std::errc() || !std::isfinite(v)) break;
        out.push_back(v);
        s.remove_prefix(static_cast<std::size_t>(end - s.data()));
    }
    return out;
}

// The fields are views into the PPD text and must not outlive it.
struct PpdLine {
    std::string_view keyword;  // without '*'
    std::string_view option;   // the main keyword's option, without its translation
    std::string_view value;
};

std::optional<PpdLine> parseLine(std::string_view line) {
    // "*%" starts a PPD comment.
    if (line.size() < 2 || line[0] != '*' || line[1] == '%') return std::nullopt;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view head = line.substr(1, colon - 1);
    PpdLine out;
    out.value = line.substr(colon + 1);
    const auto space = head.find_first_of(" \t");
    out.keyword = head.substr(0, space);
    if (space != std::string_view::npos) {
        std::string_view option = trim(head.substr(space));
        // For `*PaperDimension X80/80 mm: "227 340"` the option is X80; the value keeps its quotes
        // until unquote.
        out.option = option.substr(0, option.find('/'));
    }
    return out;
}

}  // namespace

std::uint32_t paperWidthFromPpd(std::string_view ppd) {
    // Kept until the scan ends, since the default page may be named after the entries that
    // describe it.
    std::vector<PpdLine> lines;
    std::string_view defaultPage;
    std::string_view defaultDimension;
    std::string_view resolution;
    while (!ppd.empty()) {
        const auto end = ppd.find('\n');
        const auto line = parseLine(ppd.substr(0, end));
        ppd.remove_prefix(end == std::string_view::npos ? ppd.size() : end + 1);
        if (!line) continue;
        if (line->keyword == "DefaultPageSize") defaultPage = unquote(line->value);
        if (line->keyword == "DefaultPaperDimension") defaultDimension = unquote(line->value);
        if (line->keyword == "DefaultResolution") resolution = unquote(line->value);
        if (line->keyword == "PaperDimension" || line->keyword == "ImageableArea") {
            lines.push_back(*line);
        }
    }
    const std::string_view page = !defaultPage.empty() ? defaultPage : defaultDimension;
    if (page.empty()) return kDefaultWidth;
    std::optional<double> paper;
    std::optional<double> imageable;
    for (const auto& line : lines) {
        if (line.option != page) continue;
        const auto v = numbers(unquote(line.value));
        // A malformed entry leaves an earlier good one in place; of several good ones the last
        // counts.
        if (line.keyword == "PaperDimension" && v.size() == 2 && v[0] > 0) paper = v[0];
        if (line.keyword == "ImageableArea" && v.size() == 4 && v[2] > v[0]) {
            imageable = v[2] - v[0];
        }
    }
    if (!paper) return kDefaultWidth;

    double dpi = kDefaultDpi;
    // "203dpi" or "203x203dpi": the first number is across the paper.
    if (const auto v = numbers(resolution.substr(0, resolution.find_first_not_of("0123456789.")));
        v.size() == 1 && v[0] >= 72 && v[0] <= 1200) {
        dpi = v[0];
    }
    const double paperMm = *paper * 25.4 / 72;
    double printableMm;
    // An area within a point of the full paper width says nothing of margins, so the usual rolls
    // decide instead.
    if (imageable && *imageable < *paper - 1) {
        printableMm = *imageable * 25.4 / 72;
    } else if (std::fabs(paperMm - 80) <= 3) {
        printableMm = 72;
    } else if (std::fabs(paperMm - 58) <= 3) {
        printableMm = 48;
    } else {
        printableMm = paperMm - 8;
    }
    // A paper 227 points wide is 80.08 mm, so 72 mm print: 575.4 dots at 203 dpi, rounded to 576.
    const double dots = std::round(printableMm * dpi / 25.4 / 8) * 8;
    // Paper under 8 mm gives a negative count here. Both limits come before the cast, which is
    // undefined for a value out of range.
    if (!(dots >= kMinWidth)) return kMinWidth;
    if (dots > kMaxWidth) return kMaxWidth;
    return static_cast<std::uint32_t>(dots);
}

std::uint32_t paperWidthOfPpdFile(const char* path) {
    if (!path || !*path) return kDefaultWidth;
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the S_ISREG test then turns away.
    const UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size > kMaxPpdBytes) {
        return kDefaultWidth;
    }
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    // Drops the unfilled zero bytes when reading stopped early.
    text.resize(got);
    return paperWidthFromPpd(text);
}

}  // namespace tallyra::producer
