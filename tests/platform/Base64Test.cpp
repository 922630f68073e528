#include <gtest/gtest.h>

#include <random>

#include "Base64.h"

namespace tallyra {
namespace {

std::vector<std::uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

TEST(Base64, Rfc4648Vectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64::encode(bytesOf(plain)), encoded) << plain;
        EXPECT_EQ(base64::decode(encoded), bytesOf(plain)) << encoded;
    }
}

TEST(Base64, LinesOf64JoinedByCrLfWithNoLineEndAfterTheLast) {
    const std::vector<std::uint8_t> sixtyFour(64, 0xA5);
    const std::string text = base64::encode(sixtyFour);  // 88 characters
    ASSERT_EQ(text.size(), 64u + 2u + 24u);
    EXPECT_EQ(text.substr(64, 2), "\r\n");
    EXPECT_EQ(text.find('\r', 66), std::string::npos);

    const std::string one = base64::encode(std::vector<std::uint8_t>(48, 7));
    EXPECT_EQ(one.size(), 64u);
    EXPECT_EQ(one.find('\r'), std::string::npos);

    // Exactly two full lines: one separator, none at the end.
    const std::string two = base64::encode(std::vector<std::uint8_t>(96, 9));
    EXPECT_EQ(two.size(), 64u + 2u + 64u);
    EXPECT_NE(two.substr(two.size() - 2), "\r\n");
}

TEST(Base64, DecodingSkipsCharactersOutsideTheAlphabet) {
    std::mt19937 rng(42);
    std::vector<std::uint8_t> data(500);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const std::string text = base64::encode(data);
    ASSERT_NE(text.find("\r\n"), std::string::npos);
    EXPECT_EQ(base64::decode(text), data);
    std::string joined;
    for (char c : text) {
        if (c != '\r' && c != '\n') joined += c;
    }
    EXPECT_EQ(base64::decode(joined), data);
    EXPECT_EQ(base64::decode(" Zm9v\tYmFy \n!"), bytesOf("foobar"));
}

}  // namespace
}  // namespace tallyra
