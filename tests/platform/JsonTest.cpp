#include <gtest/gtest.h>

#include "Json.h"

namespace tallyra {
namespace {

TEST(Json, FragmentsParseAndOrderIsKept) {
    EXPECT_EQ(json::parse("42")->get<int>(), 42);
    EXPECT_EQ(json::parse("\"text\"")->get<std::string>(), "text");
    EXPECT_TRUE(json::parse("null")->is_null());
    const auto v = json::parse(R"({"z":1,"a":2,"m":[1,2]})");
    ASSERT_TRUE(v);
    EXPECT_EQ(json::compact(*v).value(), R"({"z":1,"a":2,"m":[1,2]})");
    EXPECT_EQ(json::pretty(*v).value(),
              "{\n  \"z\": 1,\n  \"a\": 2,\n  \"m\": [\n    1,\n    2\n  ]\n}");
}

TEST(Json, FailuresAreValuesWithTheParserText) {
    for (const char* bad : {"", "{", "{\"a\":}", "[1,2", "tru", "\"\xff\""}) {
        std::string error;
        long code = 0;
        EXPECT_FALSE(json::parse(bad, &error, &code)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
        EXPECT_NE(code, 0) << bad;
    }
    // A string holding invalid UTF-8 cannot be written as JSON text.
    std::string error;
    EXPECT_FALSE(json::compact(json::Value("\xff\xfe"), &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(json::describe(json::Value(std::string(5000, 'a'))).size(), 2048u + 3u);
}

TEST(Json, TheWholeTextMustBeOneValue) {
    using namespace std::string_literals;
    // Anything but white space after the value makes the text "not JSON",
    // a NUL byte included: whatever follows it must not be ignored.
    for (const std::string& bad : {"{\"a\":1} x"s, "{\"a\":1}{}"s, "{\"a\":1}\0"s,
                                   "{\"a\":1}\0{\"error\":1}"s, "1 2"s, "\0"s}) {
        SCOPED_TRACE(::testing::PrintToString(bad));
        std::string error;
        long code = 0;
        EXPECT_FALSE(json::parse(bad, &error, &code));
        EXPECT_FALSE(error.empty());
        EXPECT_NE(code, 0);
    }
    for (const std::string& good : {"{\"a\":1} \t\r\n"s, " [1] "s, "\"\\u0000\""s}) {
        SCOPED_TRACE(::testing::PrintToString(good));
        EXPECT_TRUE(json::parse(good));
    }
}

}  // namespace
}  // namespace tallyra
