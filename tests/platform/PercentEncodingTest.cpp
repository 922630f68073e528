// Percent-encoding both ways: what the cloud client escapes comes back, byte
// for byte, from the stand-in's decoding. The exact escaped form of the
// client's URLs is checked in the app tests (CloudEscaping), through the
// client's own URL building.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "PercentEncoding.h"
#include "TestSupport.h"

namespace tallyra {
namespace {

struct RoundTripCase {
    const char* what;
    std::string text;
};
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.what; }

class PercentRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// The escaped text holds nothing that could split a query or be read as a
// space, and decodes to the original.
TEST_P(PercentRoundTrip, DecodingTheEscapedTextGivesTheTextBack) {
    const std::string& text = GetParam().text;
    const std::string escaped = percentEscape(text);
    EXPECT_EQ(escaped.find_first_of("&=+ #\r\n"), std::string::npos) << escaped;
    for (std::size_t i = escaped.find('%'); i != std::string::npos; i = escaped.find('%', i + 1)) {
        ASSERT_LT(i + 2, escaped.size()) << escaped;
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(escaped[i + 1])) &&
                    std::isxdigit(static_cast<unsigned char>(escaped[i + 2])))
            << escaped;
    }
    EXPECT_EQ(percentDecode(escaped), text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PercentRoundTrip,
    ::testing::Values(
        RoundTripCase{"empty", ""}, RoundTripCase{"spaces", " a  b "}, RoundTripCase{"plus", "+1+"},
        RoundTripCase{"ampersand", "a&b&&"}, RoundTripCase{"equals", "a=b=="},
        RoundTripCase{"percent", "100%"}, RoundTripCase{"what looks escaped already", "%41%2B%zz%"},
        RoundTripCase{"a password with everything", "p&ss=w+rd 100% caf\xC3\xA9"},
        RoundTripCase{"UTF-8 of every length", "\xC3\xA9\xE3\x81\x82\xF0\x9F\x98\x80"},
        RoundTripCase{"bytes that are not UTF-8", "\xFF\xFE\x80"},
        RoundTripCase{"control bytes and NUL", std::string("\t\r\n\0\x7F", 5)},
        RoundTripCase{"reserved characters that pass", "user@shop.example/?:;$,-_.!~*'()"},
        RoundTripCase{"quotes, brackets and the fragment mark", "#\"<>[]\\{}|^`"}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) {
        return test::testName(info.param.what);
    });

TEST(PercentDecode, DecodesEachEscapeOnceAndLeavesTheRestAsItIs) {
    struct Case {
        const char* encoded;
        std::string decoded;
    } cases[] = {
        {"a%20b", "a b"},
        {"a+b", "a+b"},  // a plus sign, not a space
        {"%2b%2B", "++"},
        {"%e3%81%82", "\xE3\x81\x82"},
        {"%2541", "%41"},  // once
        {"100%", "100%"},
        {"%4", "%4"},
        {"%zz%4g", "%zz%4g"},
        {"%00", std::string(1, '\0')},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoded);
        EXPECT_EQ(percentDecode(c.encoded), c.decoded);
    }
}

}  // namespace
}  // namespace tallyra
