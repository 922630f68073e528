// The cipher call against the NIST SP 800-38A AES-128-CBC vectors, and its
// failure statuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Crypt.h"

namespace tallyra {
namespace {

// Runs the AES-128-CBC call on a known key, IV and plaintext and checks the bytes and statuses it
// gives back. Hex strings are turned into byte vectors during static initialisation, and a small
// helper passes them to the cipher with a chosen operation, input and output capacity. One test
// encrypts the vectors and decrypts the result again; the other picks inputs and capacities that
// must each give one particular status.
std::vector<std::uint8_t> hex(const std::string& text) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

const auto kNistKey = hex("2b7e151628aed2a6abf7158809cf4f3c");
const auto kNistIv = hex("000102030405060708090a0b0c0d0e0f");
const auto kNistPlain =
    hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const auto kNistCipher =
    hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
        "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");

struct Outcome {
    crypt::Status status;
    std::vector<std::uint8_t> bytes;
};

// The output is cut to the count the call stored in moved, so tests compare cipher output and not
// the zero-filled rest of the capacity.
Outcome run(int op, const std::vector<std::uint8_t>& in, std::size_t capacity) {
    std::vector<std::uint8_t> out(capacity);
    std::size_t moved = 0;
    const auto status = crypt::aes128CbcPkcs7(op, kNistKey.data(), kNistIv.data(), in.data(),
                                              in.size(), out.data(), out.size(), &moved);
    out.resize(moved);
    return {status, out};
}

TEST(Crypt, NistVectorsEncryptWithOnePaddingBlockAfterThem) {
    // The plaintext is 64 bytes, four whole blocks, so PKCS7 adds a full block of 16: 80 bytes
    // come out, and the first 64 must match the vector.
    const Outcome r = run(crypt::kEncrypt, kNistPlain, kNistPlain.size() + 16);
    ASSERT_EQ(r.status, crypt::kSuccess);
    ASSERT_EQ(r.bytes.size(), 80u);
    EXPECT_EQ(std::vector<std::uint8_t>(r.bytes.begin(), r.bytes.begin() + 64), kNistCipher);

    const Outcome back = run(crypt::kDecrypt, r.bytes, r.bytes.size() + 16);
    ASSERT_EQ(back.status, crypt::kSuccess);
    EXPECT_EQ(back.bytes, kNistPlain);
}

TEST(Crypt, FailureStatuses) {
    // Ciphertext without its padding block does not end in valid padding.
    EXPECT_EQ(run(crypt::kDecrypt, kNistCipher, 80).status, crypt::kDecodeError);
    EXPECT_EQ(run(crypt::kDecrypt, std::vector<std::uint8_t>(17, 1), 64).status,
              crypt::kAlignmentError);
    // Zero bytes is a whole number of blocks, so this is not an alignment error; what is lacking
    // is the padding.
    EXPECT_EQ(run(crypt::kDecrypt, {}, 16).status, crypt::kDecodeError);
    // With padding the output needs 80 bytes, so a capacity of 64 fails.
    EXPECT_EQ(run(crypt::kEncrypt, kNistPlain, 64).status, crypt::kBufferTooSmall);
    EXPECT_EQ(run(7, kNistPlain, 80).status, crypt::kParamError);
}

}  // namespace
}  // namespace tallyra
