// The payload cipher: padding lengths, round trips, failures, the two string
// forms and the shared instance.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "Base64.h"
#include "CipherManager.h"
#include "TestSupport.h"

namespace tallyra {
namespace {

const CipherManager kCipher(test::kTestCipherKey, test::kTestCipherIv);

TEST(CipherManager, EncryptionAddsOneToSixteenBytesOfPadding) {
    const std::pair<std::size_t, std::size_t> cases[] = {
        {0, 16}, {15, 16}, {16, 32}, {100, 112}, {31, 32}};
    for (const auto& [in, out] : cases) {
        const auto encrypted = kCipher.crypto(Bytes(in, 'a'), CipherManager::kEncrypt);
        ASSERT_TRUE(encrypted) << in;
        EXPECT_EQ(encrypted->size(), out) << in;
    }
}

TEST(CipherManager, RoundTripOfRandomByteStrings) {
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) {
        Bytes data(rng() % 300);
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        const auto encrypted = kCipher.crypto(data, CipherManager::kEncrypt);
        ASSERT_TRUE(encrypted);
        EXPECT_NE(*encrypted, data);
        const auto decrypted = kCipher.crypto(*encrypted, CipherManager::kDecrypt);
        ASSERT_TRUE(decrypted);
        EXPECT_EQ(*decrypted, data);
    }
}

TEST(CipherManager, DecryptionFailures) {
    auto valid = kCipher.crypto(Bytes(40, 'x'), CipherManager::kEncrypt).value();
    Bytes badPadding = valid;
    badPadding.back() ^= 0x5A;  // the last block no longer ends in valid padding
    Bytes seventeen(17, 1);
    for (const Bytes& in : {seventeen, Bytes{}, badPadding}) {
        EXPECT_FALSE(kCipher.crypto(in, CipherManager::kDecrypt)) << in.size();
    }
    // The key and IV bytes matter.
    const CipherManager otherIv(test::kTestCipherKey, "0000000000000000");
    const auto other = otherIv.crypto(valid, CipherManager::kDecrypt);
    // Another IV changes the first block only, so the padding still reads.
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(*other, Bytes(40, 'x'));
}

TEST(CipherManager, SeventeenCharacterKeyOrIvMakesEveryOperationFail) {
    const CipherManager longKey("0123456789abcdef0", test::kTestCipherIv);
    const CipherManager longIv(test::kTestCipherKey, "fedcba98765432100");
    for (const CipherManager* c : {&longKey, &longIv}) {
        EXPECT_FALSE(c->crypto(Bytes(5, 'a'), CipherManager::kEncrypt));
        EXPECT_FALSE(c->crypto(Bytes(16, 'a'), CipherManager::kDecrypt));
        EXPECT_FALSE(c->encryptedStringWithString("hello"));
        EXPECT_FALSE(
            c->decryptedStringWithEncryptedString(kCipher.encryptedStringWithString("hi").value()));
    }
}

TEST(CipherManager, StringForms) {
    // 64-byte ciphertext (48..63 bytes of text): a line of 64, CR LF, a line of 24.
    const auto text64 = kCipher.encryptedStringWithString(std::string(50, 'p')).value();
    ASSERT_EQ(text64.size(), 90u);
    EXPECT_EQ(text64.substr(64, 2), "\r\n");
    // 48-byte ciphertext: one line of 64 and no line end.
    const auto text48 = kCipher.encryptedStringWithString(std::string(40, 'p')).value();
    EXPECT_EQ(text48.size(), 64u);
    EXPECT_EQ(text48.find('\n'), std::string::npos);

    const std::string plain = std::string(50, 'p') + " caf\xc3\xa9";
    const auto encrypted = kCipher.encryptedStringWithString(plain).value();
    EXPECT_EQ(kCipher.decryptedStringWithEncryptedString(encrypted), plain);
    std::string joined;
    for (char ch : encrypted) {
        if (ch != '\r' && ch != '\n') joined += ch;
    }
    EXPECT_EQ(kCipher.decryptedStringWithEncryptedString(joined), plain);

    // Decrypted bytes that are not UTF-8 give nothing.
    const auto notUtf8 = kCipher.crypto(Bytes{0xff, 0xfe, 0x41}, CipherManager::kEncrypt).value();
    EXPECT_FALSE(kCipher.decryptedStringWithEncryptedString(base64::encode(notUtf8)));
}

TEST(CipherManager, SharedInstanceIsOneAndUsesTheInstallationKey) {
    CipherManager* seen[8] = {};
    std::vector<std::thread> threads;
    for (auto& slot : seen)
        threads.emplace_back([&slot] { slot = &CipherManager::sharedManager(); });
    for (auto& t : threads) t.join();
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(seen[0]->key(), test::kTestCipherKey);
    EXPECT_EQ(seen[0]->iv(), test::kTestCipherIv);
}

}  // namespace
}  // namespace tallyra
