// The capture switches in PPD text and device URIs: which PPDs can take the
// producer and the receipt monitor, what enabling writes, and that disabling
// gives back the original bytes (and the original URI).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "QueuePpd.h"
#include "TestSupport.h"

namespace tallyra::producer {
namespace {

// Has no line ending, so the same text can be searched for in LF and CRLF files.
constexpr char kPrefilterLine[] =
    "*cupsPreFilter: \"application/vnd.cups-raster 0 tallyra-receipt-filter\"";

// A receipt printer's PPD around `filters` (lines with "\n" endings).
std::string ppdWith(const std::string& filters) {
    // `filters` is pasted between two complete lines, so it must end with a newline or be empty;
    // otherwise its last entry would run into *OpenUI. The Gray default further down is the line
    // that the option-change test edits.
    return "*PPD-Adobe: \"4.3\"\n"
           "*FormatVersion: \"4.3\"\n"
           "*NickName: \"Corvel RC-80 Receipt\"\n"
           "*ColorDevice: False\n" +
           filters +
           "*OpenUI *ColorModel/Colour: PickOne\n"
           "*DefaultColorModel: Gray\n"
           "*ColorModel Gray/Gray: \"<</cupsColorSpace 18>>setpagedevice\"\n"
           "*ColorModel Mono/Mono: \"<</cupsColorSpace 3>>setpagedevice\"\n"
           "*CloseUI: *ColorModel\n";
}

// Expects text with bare LF endings. An ending that already was CRLF would get a second CR.
std::string withCrLf(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The text without its "*%" comment lines.
std::string withoutComments(const std::string& text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        // `end` moves past the newline so that kept lines keep their endings. A last line without
        // one runs to the end of the text, which also ends the loop.
        end = end == std::string::npos ? text.size() : end + 1;
        if (text.compare(at, 2, "*%") != 0) out += text.substr(at, end - at);
        at = end;
    }
    return out;
}

// Changes the first occurrence only and returns the text untouched when there is none, so a caller
// that depends on the change has to check for it.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The newline at the end of these lines is relied on: cases join them directly, and the one with
// an unterminated last line cuts exactly one character off.
const std::string kDriverFilter = "*cupsFilter: \"application/vnd.cups-raster 0 rastertorc80\"\n";
const std::string kDashFilter = "*cupsFilter: \"application/vnd.cups-raster 0 -\"\n";
const std::string kDashFilter2 =
    "*cupsFilter2: \"application/vnd.cups-raster application/vnd.cups-raster 0 -\"\n";

// ---- PPDs that can capture ------------------------------------------------------

struct CapturableCase {
    const char* name;
    std::string ppd;
    // Whether the producer goes in as a prefilter (a driver filter) or in
    // place of the "-" filters.
    bool asPrefilter;
    // How many lines enabling adds (the prefilter and its comment, or a
    // comment per changed line).
    std::size_t addedLines;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const CapturableCase& c, std::ostream* os) { *os << c.name; }

class QueuePpdCapturable : public ::testing::TestWithParam<CapturableCase> {};

TEST_P(QueuePpdCapturable, EnableThenDisableGivesTheOriginalBytes) {
    const CapturableCase& c = GetParam();
    ASSERT_FALSE(producerIsOn(c.ppd));
    EXPECT_EQ(captureProblem(c.ppd), std::nullopt);

    // Starts non-empty so that the check below proves a successful call clears the message, not
    // merely that it leaves it alone.
    std::string error = "stale";
    const std::optional<std::string> enabled = enableProducer(c.ppd, &error);
    ASSERT_TRUE(enabled.has_value()) << error;
    EXPECT_EQ(error, "");
    EXPECT_TRUE(producerIsOn(*enabled)) << *enabled;
    EXPECT_NE(*enabled, c.ppd);
    // Compares two booleans, so it works in both directions: driver PPDs must contain the line,
    // and PPDs that had only "-" raster filters must not.
    EXPECT_EQ(enabled->find(kPrefilterLine) != std::string::npos, c.asPrefilter) << *enabled;
    // "-" in a raster filter line would keep CUPS from running a prefilter.
    if (!c.asPrefilter) {
        // Comments are removed first because the replaced "-" line survives inside one. The
        // pattern names the raster type, so a "-" on a PDF filter line may remain.
        EXPECT_EQ(withoutComments(*enabled).find("vnd.cups-raster 0 -\""), std::string::npos)
            << *enabled;
    }
    EXPECT_TRUE(enabled->starts_with("*PPD-Adobe:")) << "the scheduler types a PPD by its start";
    // The producer's own prefilter must not be taken for someone else's, or a PPD that is already
    // on would look like one that has to be refused.
    EXPECT_FALSE(hasForeignRasterPrefilter(*enabled));

    // A comparison of the whole text, so line endings and a missing final newline have to come
    // back too.
    EXPECT_EQ(disableProducer(*enabled), c.ppd);
    EXPECT_FALSE(producerIsOn(disableProducer(*enabled)));
}

TEST_P(QueuePpdCapturable, EnablingTwiceChangesNothingMore) {
    // A null error pointer is a supported argument, and several tests here pass one.
    const std::optional<std::string> once = enableProducer(GetParam().ppd, nullptr);
    ASSERT_TRUE(once.has_value());
    std::string error;
    const std::optional<std::string> twice = enableProducer(*once, &error);
    ASSERT_TRUE(twice.has_value()) << error;
    EXPECT_EQ(*twice, *once);
    // One disable must undo two enables, which would fail if the second call had wrapped the first
    // one's lines again.
    EXPECT_EQ(disableProducer(*twice), GetParam().ppd);
}

TEST_P(QueuePpdCapturable, DisablingWhatIsOffChangesNothing) {
    EXPECT_EQ(disableProducer(GetParam().ppd), GetParam().ppd);
}

TEST_P(QueuePpdCapturable, AnOptionDefaultChangedWhileOnStaysWhenItGoesOff) {
    const std::optional<std::string> enabled = enableProducer(GetParam().ppd, nullptr);
    ASSERT_TRUE(enabled.has_value());
    // What `lpadmin -p Q -o ColorModel=Mono` does to the PPD meanwhile.
    const std::string changed =
        replaced(*enabled, "*DefaultColorModel: Gray", "*DefaultColorModel: Mono");
    // replaced() is silent when it finds nothing; without this check the comparison below could
    // pass with no option changed at all.
    ASSERT_NE(changed, *enabled);
    // The expected text is the original with only the new default, so disabling has to undo its
    // own lines within the current text. Putting back a saved copy of the whole PPD would lose the
    // change.
    EXPECT_EQ(disableProducer(changed),
              replaced(GetParam().ppd, "*DefaultColorModel: Gray", "*DefaultColorModel: Mono"));
}

// Every line we add ends as the file's lines do.
TEST_P(QueuePpdCapturable, AddedLinesTakeTheLineEndingOfTheFile) {
    const std::string& ppd = GetParam().ppd;
    const std::optional<std::string> enabled = enableProducer(ppd, nullptr);
    ASSERT_TRUE(enabled.has_value());
    const auto count = [](const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos;
             at = text.find(what, at + 1))
            ++n;
        return n;
    };
    const bool crlf = ppd.find("\r\n") != std::string::npos;
    const std::string ending = crlf ? "\r\n" : "\n";
    // ppdWith() alone has 9 lines, so DriverFilter goes from 10 endings to 12.
    // DashFilterLastWithoutNewline has 9 endings for its 10 lines and goes to 10: the comment gets
    // an ending, while the producer's line stays unterminated like the one it replaces.
    EXPECT_EQ(count(*enabled, ending), count(ppd, ending) + GetParam().addedLines) << *enabled;
    if (crlf) {
        // Every CRLF contains one LF, so equal counts mean that no LF stands without its CR.
        EXPECT_EQ(count(*enabled, "\n"), count(*enabled, "\r\n")) << "a bare LF was added";
    } else {
        EXPECT_EQ(count(*enabled, "\r"), 0u) << "a CR was added";
    }
    // Catches a newline gained or lost at the very end, which matters most in the two cases whose
    // text does not end in one.
    EXPECT_EQ(enabled->back(), ppd.back()) << "the end of the file changed";
}

// Each row runs through all the QueuePpdCapturable tests, so its PPD must be off at the start and
// contain the Gray default line. The last row differs from the plain driver case in the capitals
// of its type and in its cost of 50, neither of which may keep the filter from being recognised.
INSTANTIATE_TEST_SUITE_P(
    QueuePpd, QueuePpdCapturable,
    ::testing::Values(
        CapturableCase{"DriverFilter", ppdWith(kDriverFilter), true, 2},
        CapturableCase{"DashCupsFilter", ppdWith(kDashFilter), false, 1},
        CapturableCase{"DashCupsFilter2", ppdWith(kDashFilter2), false, 1},
        // Each "-" raster line takes the producer, the others stay.
        CapturableCase{
            "TwoDashLinesAndAPdfFilter",
            ppdWith(kDashFilter2 + kDashFilter + "*cupsFilter: \"application/pdf 0 -\"\n"), false,
            2},
        CapturableCase{"DriverFilterCrLf", withCrLf(ppdWith(kDriverFilter)), true, 2},
        CapturableCase{"DashFilterCrLf", withCrLf(ppdWith(kDashFilter2)), false, 1},
        CapturableCase{"DriverFilterNoTrailingNewline",
                       ppdWith(kDriverFilter).substr(0, ppdWith(kDriverFilter).size() - 1), true,
                       2},
        // The "-" line is the last one, without a line ending.
        CapturableCase{"DashFilterLastWithoutNewline",
                       ppdWith("") + kDashFilter.substr(0, kDashFilter.size() - 1), false, 1},
        // A driver filter with a "-" one: only the prefilter, or a job
        // through the "-" line would pass the producer twice.
        CapturableCase{"DriverAndDashFilters", ppdWith(kDashFilter2 + kDriverFilter), true, 2},
        // A prefilter for another type is no obstacle.
        CapturableCase{
            "PdfPrefilter",
            ppdWith("*cupsPreFilter: \"application/pdf 0 pdfcleaner\"\n" + kDriverFilter), true, 2},
        CapturableCase{"MimeTypeInCapitals",
                       ppdWith("*cupsFilter: \"Application/Vnd.Cups-Raster 50 rastertorc80\"\n"),
                       true, 2}),
    test::CaseName{});

// ---- what enabling writes ---------------------------------------------------------

TEST(QueuePpd, ADriverPpdGetsTheMarkedPrefilterAfterItsFirstLine) {
    const std::string ppd = ppdWith(kDriverFilter);
    const std::optional<std::string> enabled = enableProducer(ppd, nullptr);
    ASSERT_TRUE(enabled.has_value());
    const std::string firstLine = "*PPD-Adobe: \"4.3\"\n";
    ASSERT_TRUE(enabled->starts_with(firstLine));
    // The search starts after the first line, so `comment` is exactly the second line, without its
    // newline.
    const std::size_t commentEnd = enabled->find('\n', firstLine.size());
    const std::string comment = enabled->substr(firstLine.size(), commentEnd - firstLine.size());
    EXPECT_TRUE(comment.starts_with("*% ")) << comment;
    EXPECT_LE(comment.size(), 255u) << "longer than a PPD line may be";
    // Comparing everything after the comment shows that one prefilter line was inserted there and
    // that the rest of the PPD, the driver's filter line included, is unchanged.
    EXPECT_EQ(enabled->substr(commentEnd + 1),
              std::string(kPrefilterLine) + "\n" + ppd.substr(firstLine.size()));
}

TEST(QueuePpd, ADashLineGetsTheProducerAndItsOldTextInACommentBeforeIt) {
    const std::string ppd = ppdWith(kDashFilter2);
    const std::optional<std::string> enabled = enableProducer(ppd, nullptr);
    ASSERT_TRUE(enabled.has_value());
    // Only the program field differs from kDashFilter2; both types and the cost of 0 are carried
    // over.
    const std::string producerLine =
        "*cupsFilter2: \"application/vnd.cups-raster application/vnd.cups-raster 0 "
        "tallyra-receipt-filter\"\n";
    const std::size_t at = enabled->find(producerLine);
    ASSERT_NE(at, std::string::npos) << *enabled;
    // Searching backwards finds the nearest comment mark, and the text from there up to the
    // producer's line must contain the old line. As kDashFilter2 includes its newline, the old
    // text has to reach the end of its comment line.
    const std::size_t commentAt = enabled->rfind("*%", at);
    ASSERT_NE(commentAt, std::string::npos);
    const std::string comment = enabled->substr(commentAt, at - commentAt);
    EXPECT_NE(comment.find(kDashFilter2), std::string::npos) << comment;
    EXPECT_EQ(enabled->find(kPrefilterLine), std::string::npos);
}

// ---- PPDs that cannot capture -------------------------------------------------------

struct RefusedCase {
    // `reason` is compared for equality, so a PPD refused for some other cause fails the case too.
    const char* name;
    std::string ppd;
    const char* reason;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class QueuePpdRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(QueuePpdRefused, EnableRefusesWithTheReasonAndDisableLeavesItAlone) {
    const RefusedCase& c = GetParam();
    EXPECT_EQ(captureProblem(c.ppd), std::optional<std::string>(c.reason));
    std::string error;
    // captureProblem() and enableProducer() must agree: the first tells the reason without
    // changing anything, the second returns no text and reports the same reason through `error`.
    EXPECT_EQ(enableProducer(c.ppd, &error), std::nullopt);
    EXPECT_EQ(error, c.reason);
    EXPECT_FALSE(producerIsOn(c.ppd));
    // Disabling must be harmless on PPDs that could never have been enabled, so it returns the
    // same bytes instead of failing.
    EXPECT_EQ(disableProducer(c.ppd), c.ppd);
}

// A foreign raster prefilter leads to refusal even with a "-" filter, where enabling would not add
// a prefilter of its own. The last row needs quotes to be followed across lines: its filter line
// stands at the start of a line, but the value opened by *JCLBegin is closed only by end" on the
// next one.
INSTANTIATE_TEST_SUITE_P(
    QueuePpd, QueuePpdRefused,
    ::testing::Values(
        RefusedCase{"ForeignRasterPrefilter",
                    ppdWith("*cupsPreFilter: \"application/vnd.cups-raster 0 rasterstamp\"\n" +
                            kDriverFilter),
                    kForeignPrefilterReason},
        RefusedCase{"ForeignPrefilterOnADashPpd",
                    ppdWith("*cupsPreFilter: \"application/vnd.cups-raster 0 rasterstamp\"\n" +
                            kDashFilter),
                    kForeignPrefilterReason},
        // A PostScript printer: its jobs never become CUPS raster.
        RefusedCase{"NoFilterAtAll", ppdWith(""), kNoRasterFilterReason},
        RefusedCase{"OnlyAPdfFilter", ppdWith("*cupsFilter: \"application/pdf 0 pdftorc80\"\n"),
                    kNoRasterFilterReason},
        RefusedCase{"PwgRasterOnly",
                    ppdWith("*cupsFilter2: \"image/pwg-raster image/pwg-raster 0 -\"\n"),
                    kNoRasterFilterReason},
        // Inside a quoted value that spans lines, a line starting with
        // "*cupsFilter" is value text, not a filter.
        RefusedCase{"FilterLineInsideAQuotedValue",
                    ppdWith("*JCLBegin: \"setup\n" + kDriverFilter + "end\"\n"),
                    kNoRasterFilterReason}),
    test::CaseName{});

TEST(QueuePpd, InspectionTellsTheThreeFactsApart) {
    const PpdInspection driver = inspectPpd(ppdWith(kDriverFilter));
    EXPECT_TRUE(driver.rasterFilter);
    EXPECT_FALSE(driver.foreignRasterPrefilter);
    EXPECT_FALSE(driver.producerOn);

    // Has a foreign prefilter but no filter line, which shows that a raster prefilter does not
    // count as a raster filter.
    const PpdInspection foreign =
        inspectPpd(ppdWith("*cupsPreFilter: \"application/vnd.cups-raster 0 stamp\"\n"));
    EXPECT_TRUE(foreign.foreignRasterPrefilter);
    EXPECT_FALSE(foreign.rasterFilter);

    const PpdInspection none = inspectPpd(ppdWith(""));
    EXPECT_FALSE(none.rasterFilter || none.foreignRasterPrefilter || none.producerOn);
}

// ---- the producer named without our comments --------------------------------------

TEST(QueuePpd, AHandWrittenPrefilterCountsAsOnAndGoesWhenSwitchedOff) {
    const std::string original = ppdWith(kDriverFilter);
    // The program is given by its full path here, so recognising the producer cannot depend on the
    // bare name alone.
    const std::string byHand = replaced(original, kDriverFilter,
                                        "*cupsPreFilter: \"application/vnd.cups-raster 0 "
                                        "/usr/lib/cups/filter/tallyra-receipt-filter\"\n" +
                                            kDriverFilter);
    EXPECT_TRUE(producerIsOn(byHand));
    // Already on counts as success: the text comes back unchanged, without a second prefilter or
    // an added comment.
    EXPECT_EQ(enableProducer(byHand, nullptr), std::optional<std::string>(byHand));
    // No comment marks the line as ours, yet the whole line goes, its newline included.
    EXPECT_EQ(disableProducer(byHand), original);
}

TEST(QueuePpd, AHandWrittenProducerFilterLineGetsTheDashBack) {
    // There is no comment holding the old line, so disabling has nothing to copy back. It puts "-"
    // in the program field, and the result equals the PPD built with kDashFilter.
    const std::string byHand =
        ppdWith("*cupsFilter: \"application/vnd.cups-raster 0 tallyra-receipt-filter\"\n");
    EXPECT_TRUE(producerIsOn(byHand));
    EXPECT_EQ(disableProducer(byHand), ppdWith(kDashFilter));
}

// A program whose name only ends like the producer's is another program.
TEST(QueuePpd, ASimilarProgramNameIsNotTheProducer) {
    // The "my-" prefix separates this from the full-path case above: text before the name is
    // accepted when it is a directory path, not when it is part of the file name.
    const std::string ppd =
        ppdWith("*cupsPreFilter: \"application/vnd.cups-raster 0 my-tallyra-receipt-filter\"\n" +
                kDriverFilter);
    EXPECT_FALSE(producerIsOn(ppd));
    // Being another program on the raster type, it falls under the foreign prefilter rule, so
    // capture is refused and disabling leaves the line in place.
    EXPECT_EQ(captureProblem(ppd), std::optional<std::string>(kForeignPrefilterReason));
    EXPECT_EQ(disableProducer(ppd), ppd);
}

// ---- the receipt monitor, for raw jobs --------------------------------------------

constexpr char kMonitorLine[] =
    "*cupsPortMonitor tallyra-receipts/Tallyra receipt capture: \"tallyra-receipt-monitor\"";

struct MonitorCase {
    const char* name;
    std::string ppd;
    std::string previous;  // the port-monitor option before
};
void PrintTo(const MonitorCase& c, std::ostream* os) { *os << c.name; }

class QueuePpdMonitor : public ::testing::TestWithParam<MonitorCase> {};

TEST_P(QueuePpdMonitor, EnableOffersItAndDisableGivesTheBytesAndTheOptionBack) {
    const MonitorCase& c = GetParam();
    EXPECT_EQ(rawCaptureProblem(c.ppd), std::nullopt);
    std::string error;
    const std::optional<std::string> on = enableMonitor(c.ppd, c.previous, &error);
    ASSERT_TRUE(on.has_value()) << error;
    EXPECT_TRUE(monitorIsOffered(*on)) << *on;
    EXPECT_NE(on->find(kMonitorLine), std::string::npos) << *on;
    // Two whole lines more (the comment and the line), nothing else.
    const auto lines = [](const std::string& text) {
        return std::count(text.begin(), text.end(), '\n');
    };
    EXPECT_EQ(lines(*on), lines(c.ppd) + 2);
    // Twice is once.
    EXPECT_EQ(enableMonitor(*on, "none", nullptr), on);

    const MonitorRemoval off = disableMonitor(*on);
    EXPECT_EQ(off.ppd, c.ppd);
    EXPECT_EQ(off.previousPortMonitor, std::optional<std::string>(c.previous));
    EXPECT_FALSE(monitorIsOffered(off.ppd));

    // With the producer too, in either order of switching off.
    const std::optional<std::string> both = enableProducer(*on, &error);
    if (both) {
        EXPECT_TRUE(producerIsOn(*both));
        EXPECT_EQ(disableMonitor(disableProducer(*both)).ppd, c.ppd);
        EXPECT_EQ(disableProducer(disableMonitor(*both).ppd), c.ppd);
    }

    const MonitorRemoval nothing = disableMonitor(c.ppd);
    EXPECT_EQ(nothing.ppd, c.ppd);
    EXPECT_EQ(nothing.previousPortMonitor, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    QueuePpd, QueuePpdMonitor,
    ::testing::Values(
        MonitorCase{"DriverFilter", ppdWith(kDriverFilter), "none"},
        MonitorCase{"DashFilter", ppdWith(kDashFilter), "none"},
        // PostScript printers take no producer but a monitor.
        MonitorCase{"NoRasterFilter", ppdWith(""), "none"},
        MonitorCase{"ForeignPrefilter",
                    ppdWith("*cupsPreFilter: \"application/vnd.cups-raster 0 "
                            "rasterstamp\"\n" +
                            kDriverFilter),
                    "none"},
        MonitorCase{"AnotherOptionValueFirst", ppdWith("*Protocols: TBCP\n" + kDriverFilter),
                    "tbcp"},
        MonitorCase{"CrLf", withCrLf(ppdWith(kDriverFilter)), "none"},
        MonitorCase{"NoTrailingNewline",
                    ppdWith(kDriverFilter).substr(0, ppdWith(kDriverFilter).size() - 1), "none"}),
    test::CaseName{});

TEST(QueuePpd, TheMonitorLineGoesAfterTheFirstLineWithTheFilesLineEnding) {
    const std::string ppd = withCrLf(ppdWith(kDriverFilter));
    const std::optional<std::string> on = enableMonitor(ppd, "none", nullptr);
    ASSERT_TRUE(on.has_value());
    const std::string firstLine = "*PPD-Adobe: \"4.3\"\r\n";
    ASSERT_TRUE(on->starts_with(firstLine)) << *on;
    const std::size_t commentEnd = on->find("\r\n", firstLine.size());
    const std::string comment = on->substr(firstLine.size(), commentEnd - firstLine.size());
    EXPECT_TRUE(comment.starts_with("*% ")) << comment;
    EXPECT_TRUE(comment.ends_with(": none")) << comment;
    EXPECT_LE(comment.size(), 255u);
    EXPECT_EQ(on->substr(commentEnd + 2),
              std::string(kMonitorLine) + "\r\n" + ppd.substr(firstLine.size()));
}

struct MonitorRefusedCase {
    const char* name;
    std::string ppd;
    std::string previous;
    const char* reason;
};
void PrintTo(const MonitorRefusedCase& c, std::ostream* os) { *os << c.name; }

class QueuePpdMonitorRefused : public ::testing::TestWithParam<MonitorRefusedCase> {};

TEST_P(QueuePpdMonitorRefused, EnableRefusesWithTheReason) {
    const MonitorRefusedCase& c = GetParam();
    std::string error;
    EXPECT_EQ(enableMonitor(c.ppd, c.previous, &error), std::nullopt);
    EXPECT_EQ(error, c.reason);
    EXPECT_EQ(disableMonitor(c.ppd).ppd, c.ppd);
}

INSTANTIATE_TEST_SUITE_P(
    QueuePpd, QueuePpdMonitorRefused,
    ::testing::Values(
        MonitorRefusedCase{
            "PortMonitorOfItsOwn",
            ppdWith("*cupsPortMonitor usb/USB status: \"usbstatus\"\n" + kDriverFilter), "none",
            kForeignPortMonitorReason},
        // "none" for a scheme is a line of the maker's too: the scheduler
        // picks it by itself when a usb: device URI is set.
        MonitorRefusedCase{"PortMonitorNoneOfItsOwn",
                           ppdWith("*cupsPortMonitor usb/USB: \"none\"\n" + kDriverFilter), "none",
                           kForeignPortMonitorReason},
        MonitorRefusedCase{"ValueThatIsNoWord", ppdWith(kDriverFilter), "a b",
                           "the queue's port-monitor value cannot be kept in its PPD"},
        MonitorRefusedCase{"ValueWithALineEnd", ppdWith(kDriverFilter), "tbcp\n*Evil: x",
                           "the queue's port-monitor value cannot be kept in its PPD"},
        MonitorRefusedCase{"EmptyValue", ppdWith(kDriverFilter), "",
                           "the queue's port-monitor value cannot be kept in its PPD"},
        MonitorRefusedCase{"SingleLinePpd", "*PPD-Adobe: \"4.3\"", "none",
                           "the PPD is a single line"}),
    test::CaseName{});

TEST(QueuePpd, InspectionTellsOurMonitorFromTheMakers) {
    const std::string maker = "*cupsPortMonitor socket/AppSocket: \"tbcp\"\n";
    const PpdInspection theirs = inspectPpd(ppdWith(maker + kDriverFilter));
    EXPECT_TRUE(theirs.foreignPortMonitor);
    EXPECT_FALSE(theirs.monitorOffered);
    const std::optional<std::string> ours = enableMonitor(ppdWith(kDriverFilter), "none", nullptr);
    ASSERT_TRUE(ours.has_value());
    EXPECT_TRUE(inspectPpd(*ours).monitorOffered);
    EXPECT_FALSE(inspectPpd(*ours).foreignPortMonitor);
    // Inside a quoted value that spans lines, it is value text.
    const PpdInspection quoted =
        inspectPpd(ppdWith("*JCLBegin: \"setup\n" + std::string(kMonitorLine) + "\nend\"\n"));
    EXPECT_FALSE(quoted.monitorOffered);
    EXPECT_EQ(rawCaptureProblem(ppdWith(maker)),
              std::optional<std::string>(kForeignPortMonitorReason));
}

TEST(QueuePpd, AHandWrittenMonitorLineGoesAndAStaleCommentGoesAlone) {
    const std::string original = ppdWith(kDriverFilter);
    const std::string byHand =
        replaced(original, kDriverFilter, std::string(kMonitorLine) + "\n" + kDriverFilter);
    EXPECT_TRUE(monitorIsOffered(byHand));
    MonitorRemoval off = disableMonitor(byHand);
    EXPECT_EQ(off.ppd, original);
    EXPECT_EQ(off.previousPortMonitor, std::nullopt) << "no comment kept a value";

    // Our comment whose line someone took out: the comment goes, and its
    // value says nothing any more.
    const std::optional<std::string> on = enableMonitor(original, "tbcp", nullptr);
    ASSERT_TRUE(on.has_value());
    const std::string stale = replaced(*on, std::string(kMonitorLine) + "\n", "");
    off = disableMonitor(stale);
    EXPECT_EQ(off.ppd, original);
    EXPECT_EQ(off.previousPortMonitor, std::nullopt);
}

// ---- the receipt backend, for raw queues ----------------------------------------

struct UriCase {
    const char* name;
    std::string uri;
};
void PrintTo(const UriCase& c, std::ostream* os) { *os << c.name; }

class QueueDeviceUri : public ::testing::TestWithParam<UriCase> {};

TEST_P(QueueDeviceUri, WrappingAndUnwrappingGiveTheUriBackVerbatim) {
    const std::string& uri = GetParam().uri;
    EXPECT_FALSE(deviceUriIsWrapped(uri));
    const std::string wrapped = wrapDeviceUri(uri);
    EXPECT_EQ(wrapped, "tallyra:" + uri);
    EXPECT_TRUE(deviceUriIsWrapped(wrapped));
    EXPECT_EQ(wrapDeviceUri(wrapped), wrapped) << "wrapped twice";
    EXPECT_EQ(unwrapDeviceUri(wrapped), std::optional<std::string>(uri));
    EXPECT_EQ(unwrapDeviceUri("tallyra:" + wrapped), std::optional<std::string>(uri));
    EXPECT_EQ(unwrapDeviceUri(uri), std::optional<std::string>(uri));
}

INSTANTIATE_TEST_SUITE_P(QueuePpd, QueueDeviceUri,
                         ::testing::Values(UriCase{"Socket", "socket://10.0.0.5:9100"},
                                           UriCase{
                                               "QueryAndEscapes",
                                               "ipp://h:631/printers/till?waitjob=false&x=%41%20b"},
                                           UriCase{"File", "file:/dev/null"},
                                           UriCase{"PasswordInIt", "smb://shop:s%40cret@host/till"},
                                           // Only "tallyra:" is the backend's, not a scheme that
                                           // starts alike.
                                           UriCase{"SchemeThatStartsAlike", "tallyrax://host"},
                                           UriCase{"BackendNameInThePath", "file:/tmp/tallyra:x"}),
                         test::CaseName{});

TEST(QueuePpd, AUriOfTheBackendAloneCannotBeUnwrapped) {
    EXPECT_EQ(unwrapDeviceUri("tallyra:"), std::nullopt);
    EXPECT_EQ(unwrapDeviceUri("tallyra:tallyra:"), std::nullopt);
    EXPECT_FALSE(deviceUriIsWrapped("tallyra"));
}

}  // namespace
}  // namespace tallyra::producer
