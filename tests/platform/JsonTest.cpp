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
    EXPECT_EQ(json::pretty(*v).value(), "{\n  \"z\": 1,\n  \"a\": 2,\n  \"m\": [\n    1,\n    2\n  ]\n}");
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

}  // namespace
}  // namespace tallyra
