// What an account file's bytes hold, read without the code under test: the
// bytes are taken apart here, straight through OpenSSL's EVP (AES-128-CBC,
// padding off) with the PKCS#7 padding checked by hand, and the text is
// parsed by the JSON library directly. A check of a save made with these
// does not share the writer's cipher or printer, so a fault they share
// cannot pass, and a writer that lays out its JSON text otherwise cannot
// fail. The tests and the account file's fuzz target use it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Json.h"

namespace tallyra::test {

struct IndependentDecryption {
    std::optional<std::string> plain;  // nothing when the bytes are no whole ciphertext
    std::string problem;               // why not, for a failure message
};

// Decrypts `ciphertext` under `key` and `iv` (16 bytes each): it must be one
// or more whole AES blocks whose last block ends in valid padding.
IndependentDecryption decryptIndependently(std::string_view ciphertext, const char* key,
                                           const char* iv);

// Why `ciphertext` is not the dictionary's save under the test key and IV
// (whole AES blocks, decrypting as above to JSON text that parses to
// `dictionary`, members in any order and any layout); nothing when it is.
// Use as EXPECT_EQ(test::saveMismatch(bytes, dictionary), std::nullopt).
std::optional<std::string> saveMismatch(std::string_view ciphertext, const json::Value& dictionary);
std::optional<std::string> saveMismatch(const std::vector<std::uint8_t>& ciphertext,
                                        const json::Value& dictionary);

}  // namespace tallyra::test
