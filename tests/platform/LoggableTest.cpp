// The one rule for outside text in log lines, case by case.
#include <gtest/gtest.h>

#include <string>

#include "Loggable.h"
#include "TestSupport.h"

namespace tallyra {
namespace {

// One row of the table: what labels the test, text goes in, logged is the exact result. Both texts
// are std::string because a const char* would end at the NUL in the row that builds its text with
// an explicit length of 3.
struct LoggableCase {
    const char* what;
    std::string text;
    std::string logged;
};
// gtest finds this overload by argument-dependent lookup and prints the label for a failed row,
// instead of the bytes of the struct.
void PrintTo(const LoggableCase& c, std::ostream* os) { *os << c.what; }

class Loggable : public ::testing::TestWithParam<LoggableCase> {};

TEST_P(Loggable, ShowsTheTextWithEveryHazardEscaped) {
    EXPECT_EQ(loggable(GetParam().text), GetParam().logged);
}

// Ten bytes over the limit, so the row that uses it expects the limit's worth of 'a' followed by
// "... (10 more bytes)".
const std::string kLong(kLoggableLimit + 10, 'a');

// In the row about cutting a character, limit - 1 letters, a two-byte character and "b" make limit
// + 2 bytes. A cut at the limit would split the character, so the text stops one byte earlier and
// 3 bytes remain. The CSI row splits its literal because \x9B31 would be read as a single hex
// escape.
INSTANTIATE_TEST_SUITE_P(
    Table, Loggable,
    ::testing::Values(
        LoggableCase{"empty", "", ""},
        LoggableCase{"plain", "/var/spool/cups/tmp/receipt-1.json",
                     "/var/spool/cups/tmp/receipt-1.json"},
        LoggableCase{"spaces, quotes and marks stay", "a b \"c\" 'd' %e ?f", "a b \"c\" 'd' %e ?f"},
        LoggableCase{"newline cannot start a line of its own", "Q\n1 forged line",
                     "Q\\x0A1 forged line"},
        LoggableCase{"carriage return, tab, escape", "a\rb\tc\x1B[31m", "a\\x0Db\\x09c\\x1B[31m"},
        LoggableCase{"NUL", std::string("a\0b", 3), "a\\x00b"},
        LoggableCase{"DEL", "a\x7F", "a\\x7F"},
        LoggableCase{"a backslash is doubled, so an escape is never ambiguous", "a\\x0A",
                     "a\\\\x0A"},
        LoggableCase{"UTF-8 letters stay", "Kass\xC3\xA9 \xE3\x81\x82 \xF0\x9F\x98\x80",
                     "Kass\xC3\xA9 \xE3\x81\x82 \xF0\x9F\x98\x80"},
        LoggableCase{"C1 control in UTF-8 (CSI)",
                     "a\xC2\x9B"
                     "31m",
                     "a\\xC2\\x9B31m"},
        LoggableCase{"first character after C1 stays", "\xC2\xA0|", "\xC2\xA0|"},
        LoggableCase{"a stray continuation byte", "a\x80z", "a\\x80z"},
        LoggableCase{"Latin-1, not UTF-8", "caf\xE9", "caf\\xE9"},
        LoggableCase{"a sequence cut short at the end", "ab\xE3\x81", "ab\\xE3\\x81"},
        LoggableCase{"a sequence cut short before ASCII", "\xE3\x81z", "\\xE3\\x81z"},
        LoggableCase{"an overlong slash", "\xC0\xAF", "\\xC0\\xAF"},
        LoggableCase{"a surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        LoggableCase{"past U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        LoggableCase{"bytes that never start a character", "\xFE\xFF", "\\xFE\\xFF"},
        LoggableCase{"exactly at the limit", std::string(kLoggableLimit, 'a'),
                     std::string(kLoggableLimit, 'a')},
        LoggableCase{"past the limit", kLong,
                     std::string(kLoggableLimit, 'a') + "... (10 more bytes)"},
        LoggableCase{"the limit never cuts a character",
                     std::string(kLoggableLimit - 1, 'a') + "\xC3\xA9" + "b",
                     std::string(kLoggableLimit - 1, 'a') + "... (3 more bytes)"},
        LoggableCase{"the limit counts the text, not its escapes",
                     std::string(kLoggableLimit + 1, '\n'),
                     [] {
                         // Limit + 1 newlines give as many four-character escapes as the limit
                         // allows bytes of text, and the one byte left over takes the singular
                         // "byte".
                         std::string escaped;
                         for (std::size_t i = 0; i < kLoggableLimit; ++i) escaped += "\\x0A";
                         return escaped + "... (1 more byte)";
                     }()}),
    [](const ::testing::TestParamInfo<LoggableCase>& info) {
        return test::testName(info.param.what);
    });

}  // namespace
}  // namespace tallyra
