// oneLineText: how the window shows a text from outside inside its own
// labels and alerts, one line and bounded, whatever the text holds.
#include <gtest/gtest.h>

#include <QString>

#include "Alert.h"
#include "TestSupport.h"

namespace tallyra::app {
namespace {

// Runs oneLineText over a table of inputs and compares each result with the exact text expected. A
// row gives the input, the expected text and a limit, which stays at kOneLineTextLength unless the
// row sets its own. Lengths are QString sizes, which count UTF-16 units, so a character such as
// U+1F600 takes two.
struct OneLineCase {
    const char* name;
    QString text;
    QString shown;
    int maxLength = kOneLineTextLength;
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name; without it a
// failure would show the struct as raw bytes.
void PrintTo(const OneLineCase& c, std::ostream* os) { *os << c.name; }

class OneLineText : public ::testing::TestWithParam<OneLineCase> {};

TEST_P(OneLineText, ShowsTheTextOnOneBoundedLine) {
    const OneLineCase& c = GetParam();
    const QString shown = oneLineText(c.text, c.maxLength);
    EXPECT_EQ(shown, c.shown) << shown.toStdString();
    // Checks the table as well: a row whose expected text is itself over the limit passes the
    // comparison above but fails here.
    EXPECT_LE(shown.size(), c.maxLength);
}

const QString k80 = QString(80, QLatin1Char('a'));
// One unit long, so a cut text keeps the limit less one: with limit 3, "abcdef" becomes "ab" and
// the ellipsis.
const QString kEllipsis = QString(QChar(0x2026));
const QString kBreak = QString(QChar(0x21b5));
// U+1F600, one character in two halves.
const QString kFace = QString::fromUtf8("\xf0\x9f\x98\x80");

// The two pair rows differ by one unit. After 78 letters the pair would fill units 79 and 80 and
// leave no room for the ellipsis, so it goes whole and the result is 79 long. After 77 it ends at
// unit 79, and the ellipsis makes 80.
INSTANTIATE_TEST_SUITE_P(
    Cases, OneLineText,
    ::testing::Values(
        OneLineCase{"Empty", QString(), QString()},
        OneLineCase{"PlainTextStays", QStringLiteral("Corvel Mart, Main St."),
                    QStringLiteral("Corvel Mart, Main St.")},
        OneLineCase{"NonLatinStays", QString::fromUtf8("Caf\xc3\xa9 \xe6\x9d\xb1\xe4\xba\xac"),
                    QString::fromUtf8("Caf\xc3\xa9 \xe6\x9d\xb1\xe4\xba\xac")},
        OneLineCase{"LineFeed", QStringLiteral("a\nb"), QStringLiteral("a") + kBreak + "b"},
        OneLineCase{"CarriageReturnLineFeedIsOneBreak", QStringLiteral("a\r\nb"),
                    QStringLiteral("a") + kBreak + "b"},
        OneLineCase{"LoneCarriageReturn", QStringLiteral("a\rb"),
                    QStringLiteral("a") + kBreak + "b"},
        OneLineCase{
            "UnicodeLineAndParagraphSeparators",
            QStringLiteral("a") + QChar(0x2028) + "b" + QChar(0x2029) + "c" + QChar(0x85) + "d",
            QStringLiteral("a") + kBreak + "b" + kBreak + "c" + kBreak + "d"},
        OneLineCase{"TabIsASpace", QStringLiteral("a\tb"), QStringLiteral("a b")},
        OneLineCase{"OtherControlsAreDropped",
                    QStringLiteral("a\x1b[2J\x07\x7f") + QChar(0x9b) + "b",
                    QStringLiteral("a[2Jb")},
        OneLineCase{"BidirectionalOverridesAreDropped",
                    QStringLiteral("shop") + QChar(0x202e) + "gnp.exe" + QChar(0x2066) + "x" +
                        QChar(0x2069),
                    QStringLiteral("shopgnp.exex")},
        OneLineCase{"EightyCharactersStay", k80, k80},
        OneLineCase{"EightyOneAreCutWithAnEllipsis", k80 + "b", k80.left(79) + kEllipsis},
        OneLineCase{"BreaksCountAfterTheyAreShown", QString(100, QLatin1Char('\n')),
                    QString(79, QChar(0x21b5)) + kEllipsis},
        OneLineCase{"APairAtTheCutGoesWhole", QString(78, QLatin1Char('a')) + kFace + "bc",
                    QString(78, QLatin1Char('a')) + kEllipsis},
        OneLineCase{"APairBeforeTheCutStays", QString(77, QLatin1Char('a')) + kFace + "bc",
                    QString(77, QLatin1Char('a')) + kFace + kEllipsis},
        OneLineCase{"AShortLimit", QStringLiteral("abcdef"), QStringLiteral("ab") + kEllipsis, 3}),
    test::CaseName{});

}  // namespace
}  // namespace tallyra::app
