// The raw capture's decisions about a job: whether it is raw, and the
// paper's width from the queue's PPD.
#include <gtest/gtest.h>

#include <string>

#include "RawJobs.h"
#include "TestSupport.h"

namespace tallyra::producer {
namespace {

// Checks two decisions by plain calls: an exact content-type match, and a paper width in dots
// worked out from PPD text. The width cases form a table run through one parameterised test, most
// of their PPDs built by a helper that varies page, dimension, area and resolution.
TEST(RawJobs, OnlyTheRawContentTypesAreCaptured) {
    EXPECT_TRUE(isRawContentType("application/vnd.cups-raw"));
    EXPECT_TRUE(isRawContentType("application/octet-stream"));
    // Near misses: cups-raster and cups-raw2 both extend a raw type's prefix, and the upper-case
    // spelling shows that case counts.
    for (const char* rendered : {"application/pdf", "application/vnd.cups-raster", "text/plain",
                                 "application/vnd.cups-raw2", "", "APPLICATION/VND.CUPS-RAW"}) {
        EXPECT_FALSE(isRawContentType(rendered)) << rendered;
    }
}

struct WidthCase {
    const char* name;
    std::string ppd;
    std::uint32_t width;
};

// Without this, gtest would dump the bytes of the struct when a case fails.
void PrintTo(const WidthCase& c, std::ostream* os) { *os << c.name; }

// The Other entry comes first with a 1000-point paper, so a reader that takes the first
// PaperDimension instead of the default page's gets a wrong width.
std::string ppdOf(const char* page, const char* dimension, const char* area,
                  const char* resolution = "203dpi") {
    return std::string("*PPD-Adobe: \"4.3\"\n*DefaultPageSize: ") + page +
           "\n*PageSize Other/Other: \"\"\n*PaperDimension Other/Other: \"1000 1000\"\n" +
           "*PaperDimension " + page + "/Roll: \"" + dimension + "\"\n*ImageableArea " + page +
           "/Roll: \"" + area + "\"\n*DefaultResolution: " + resolution + "\n";
}

class RawJobsPaperWidth : public ::testing::TestWithParam<WidthCase> {};

TEST_P(RawJobsPaperWidth, IsWhatTheRollPrints) {
    EXPECT_EQ(paperWidthFromPpd(GetParam().ppd), GetParam().width);
}

// At 203 dpi, 227 points are about 640 dots, and 4 mm off each side leaves 576. NoDefaultPageSize
// holds a 164-point paper, yet expects the fallback 576, not 384.
INSTANTIATE_TEST_SUITE_P(
    , RawJobsPaperWidth,
    ::testing::Values(
        WidthCase{"TheTestPrinters80mmRoll",
                  test::readFile(test::sourcePath("tests/fixtures/receipt-raster.ppd")), 576},
        WidthCase{"A58mmRoll", ppdOf("X58mm", "164 340", "0 0 164 340"), 384},
        WidthCase{"An80mmRollAt180Dpi", ppdOf("X80", "227 340", "0 0 227 340", "180dpi"), 512},
        WidthCase{"TwoResolutionsTakeTheOneAcross",
                  ppdOf("X80", "227 340", "0 0 227 340", "203x406dpi"), 576},
        // A narrower printable area is what the PPD says prints.
        WidthCase{"ANarrowerImageableArea", ppdOf("X80", "227 340", "18 0 209 340"), 536},
        WidthCase{"AnotherRollLosesFourMillimetresEachSide",
                  ppdOf("X112", "318 340", "0 0 318 340"), 832},
        WidthCase{"AWidePaperStopsAtTheInterpretersLimit",
                  ppdOf("A3", "842 1191", "0 0 842 1191", "600dpi"), 2048},
        WidthCase{"NoPpdText", "", 576},
        WidthCase{"NoDefaultPageSize", "*PaperDimension X80/Roll: \"164 340\"\n", 576},
        WidthCase{"ADefaultWithoutItsDimension", "*DefaultPageSize: Missing\n", 576},
        WidthCase{"GarbageNumbers", ppdOf("X80", "wide long", "a b c d"), 576}),
    test::CaseName{});

}  // namespace
}  // namespace tallyra::producer
