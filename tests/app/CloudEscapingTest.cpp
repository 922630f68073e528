// The cloud client's request URLs and JSON reading: percent-escaping of the
// query, dictionaryWithJSONString in both forms, the client's own error.
#include <gtest/gtest.h>

#include "CloudTestSupport.h"

namespace tallyra::app {
namespace {

// One row of the escaping table: value goes in raw, and escaped is the exact text expected in the
// URL. value is a std::string because one row holds a zero byte, where a C string would end.
struct EscapeCase {
    const char* what;
    std::string value;
    std::string escaped;
};
// GoogleTest finds this by argument-dependent lookup, so a failing row is reported by name and not
// as a dump of bytes.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.what; }

class CloudEscaping : public ::testing::TestWithParam<EscapeCase> {};

// Checks each row as a value and again as a key, against the same escaped text. For a=b the URLs
// end in ?k=a%3Db and ?a%3Db=v, so the separator stays bare while the data does not.
TEST_P(CloudEscaping, ValueAndKeyAreEscapedAlike) {
    const EscapeCase& c = GetParam();
    EXPECT_EQ(TallyraManager::appendParamDictionary("https://api.example.test/p", {{"k", c.value}}),
              "https://api.example.test/p?k=" + c.escaped);
    EXPECT_EQ(TallyraManager::appendParamDictionary("https://api.example.test/p", {{c.value, "v"}}),
              "https://api.example.test/p?" + c.escaped + "=v");
}

// Escaping goes byte by byte with uppercase hex: C3 A9 becomes %C3%A9, and FF AB is escaped
// although it is not valid UTF-8. The controlBytes row passes its length, 4, since the string
// would otherwise stop before the zero byte. Row names become test names, so they must be unique
// and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Table, CloudEscaping,
    ::testing::Values(
        EscapeCase{"space", "a b", "a%20b"}, EscapeCase{"percent", "100%", "100%25"},
        EscapeCase{"ampersand", "a&b", "a%26b"}, EscapeCase{"equals", "a=b", "a%3Db"},
        EscapeCase{"plus", "a+b", "a%2Bb"},
        EscapeCase{"reservedThatPass", "user@shop.example/?:;$,", "user@shop.example/?:;$,"},
        EscapeCase{"unreservedMarks", "-_.!~*'()", "-_.!~*'()"},
        EscapeCase{"lettersAndDigits", "AZaz09", "AZaz09"},
        EscapeCase{"twoByteLetter", "caf\xC3\xA9", "caf%C3%A9"},
        EscapeCase{"threeByteLetter", "\xE3\x81\x82", "%E3%81%82"},
        EscapeCase{"fourByteLetter", "\xF0\x9F\x98\x80", "%F0%9F%98%80"},
        EscapeCase{"fragmentAndQuotes", "#\"<>", "%23%22%3C%3E"},
        EscapeCase{"bracketsBackslashBraces", "[]\\{}|^`", "%5B%5D%5C%7B%7D%7C%5E%60"},
        EscapeCase{"controlBytes", std::string("\t\n\r\0", 4), "%09%0A%0D%00"},
        EscapeCase{"highByteUppercaseHex", "\xFF\xAB", "%FF%AB"}, EscapeCase{"empty", "", ""},
        EscapeCase{"passwordWithEverything", "p&ss=w+rd 100%", "p%26ss%3Dw%2Brd%20100%25"}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return info.param.what; });

TEST(CloudUrl, PairsAreJoinedInListOrderAfterTheBaseUrl) {
    EXPECT_EQ(
        TallyraManager::appendParamDictionary(
            "https://api.example.test/retailers/login",
            {{"user_name", "shop@example.test"}, {"password", "a b"}, {"x", ""}}),
        "https://api.example.test/retailers/login?user_name=shop@example.test&password=a%20b&x=");
    // An empty list still leaves the question mark on the URL.
    EXPECT_EQ(TallyraManager::appendParamDictionary("https://api.example.test/devices", {}),
              "https://api.example.test/devices?");
}

TEST(CloudJson, FragmentsAndContainersParseWithTheErrorSlotCleared) {
    struct Case {
        const char* text;
        json::Value expected;
    };
    // The null row shows that a parsed JSON null is a value, distinct from the empty optional that
    // stands for failure.
    const Case cases[] = {
        {"42", json::Value(42)},
        {"\"text\"", json::Value("text")},
        {"null", json::Value(nullptr)},
        {" [1, \"a\"] ", json::Value::array({1, "a"})},
        {"{\"result\":{\"key\":\"k\"}}", json::Value{{"result", {{"key", "k"}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The slot starts filled, so finding it empty after a success proves that the call cleared
        // it.
        std::optional<Error> error = Error{"stale", 1, "left from before"};
        const auto value = TallyraManager::dictionaryWithJSONString(c.text, &error);
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(*value, c.expected);
        EXPECT_FALSE(error.has_value());
        EXPECT_EQ(TallyraManager::dictionaryWithJSONString(c.text), c.expected);
    }
}

TEST(CloudJson, FailuresGiveNothingWithTheParserError) {
    // The fourth text begins with a complete object, yet the leftover characters make the whole
    // parse fail.
    for (const char* text : {"", "{", "<html>error</html>", "{\"a\":1} trailing", "'single'"}) {
        SCOPED_TRACE(text);
        std::optional<Error> error;
        EXPECT_FALSE(TallyraManager::dictionaryWithJSONString(text, &error).has_value());
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->domain, kJSONErrorDomain);
        EXPECT_NE(error->code, 0);
        EXPECT_FALSE(error->description.empty());
    }
}

TEST(CloudJson, TheFormWithoutSlotLogsTheParserCode) {
    test::LogCapture log;
    std::optional<Error> error;
    // The form with a slot runs first to obtain the parser's code for this text; the expected log
    // line below is built from it.
    ASSERT_FALSE(TallyraManager::dictionaryWithJSONString("not json", &error).has_value());
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(log.lines().empty()) << "the form with a slot logs nothing";

    EXPECT_FALSE(TallyraManager::dictionaryWithJSONString("not json").has_value());
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"failed to parse Json " + std::to_string(error->code)});
}

TEST(CloudClientError, IsTheOneLoginFailureError) {
    // The login tests compare with cloudClientError() itself, so the literal domain, code and text
    // are pinned here.
    const Error e = TallyraManager::cloudClientError();
    EXPECT_EQ(e.domain, "jp.corvex.corvelcloudservices");
    EXPECT_EQ(e.code, -1);
    EXPECT_EQ(e.description,
              "Unable to login to Corvel Cloud Services\n\nUsername(E-mail) and/or Password is "
              "incorrect.\nPlease try again or confirm them on your dashboard.");
}

}  // namespace
}  // namespace tallyra::app
