/*
 * Decrypts bytes with OpenSSL directly, checks and strips the padding by hand, and compares the
 * JSON text inside with an expected dictionary. Each step hands on either its result or a sentence
 * saying what was wrong, and the first problem found becomes the answer. No problem is reported by
 * throwing or by a test assertion here, so the caller must look at the returned value.
 */
#include "IndependentCipher.h"

#include <openssl/evp.h>

#include <memory>

#include "TestSupport.h"

namespace tallyra::test {

namespace {

// The AES block size in bytes, which is also the largest PKCS#7 padding.
constexpr std::size_t kBlock = 16;

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// At most the first `limit` characters, for a failure message.
std::string shortened(const std::string& text, std::size_t limit = 200) {
    return text.size() <= limit ? text : text.substr(0, limit) + "...";
}

}  // namespace

// On success plain is set and problem is empty; on failure it is the other way round. The key and
// the IV are read as 16 raw bytes each, with no length check.
IndependentDecryption decryptIndependently(std::string_view ciphertext, const char* key,
                                           const char* iv) {
    // Zero is a multiple of 16, so empty input needs its own test; plain.back() further down
    // relies on at least one byte.
    if (ciphertext.empty() || ciphertext.size() % kBlock != 0) {
        return {std::nullopt,
                std::to_string(ciphertext.size()) + " bytes: not a whole number of AES blocks"};
    }
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
    // With padding off, the output is exactly as long as the input, so this buffer is large
    // enough.
    std::string plain(ciphertext.size(), '\0');
    int updated = 0;
    int finished = 0;
    // The chain stops at the first failure, beginning with a context that could not be allocated.
    // Padding is turned off after the cipher is set and before any data, so OpenSSL leaves the
    // padding bytes in the output for the checks below.
    const bool decrypted =
        context &&
        EVP_DecryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr,
                           reinterpret_cast<const unsigned char*>(key),
                           reinterpret_cast<const unsigned char*>(iv)) == 1 &&
        EVP_CIPHER_CTX_set_padding(context.get(), 0) == 1 &&
        EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &updated,
                          reinterpret_cast<const unsigned char*>(ciphertext.data()),
                          static_cast<int>(ciphertext.size())) == 1 &&
        EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(plain.data()) + updated,
                            &finished) == 1;
    if (!decrypted || static_cast<std::size_t>(updated) + static_cast<std::size_t>(finished) !=
                          ciphertext.size()) {
        return {std::nullopt, "OpenSSL could not decrypt the blocks"};
    }
    // PKCS#7: n bytes of value n end the last block, 1 <= n <= 16.
    const std::size_t padding = static_cast<unsigned char>(plain.back());
    if (padding < 1 || padding > kBlock) {
        return {std::nullopt, "the last block ends in " + std::to_string(padding) +
                                  ", which is no padding length"};
    }
    // With 32 bytes and a padding of 3, this checks indexes 29, 30 and 31. The start cannot go
    // below zero, as there are at least 16 bytes and the padding is at most 16.
    for (std::size_t i = plain.size() - padding; i < plain.size(); ++i) {
        if (static_cast<unsigned char>(plain[i]) != padding) {
            return {std::nullopt, "the padding of the last block is not " +
                                      std::to_string(padding) + " bytes of " +
                                      std::to_string(padding)};
        }
    }
    // A text that fills its last block carries a whole extra block of padding, so 16 bytes of 16
    // leave an empty text, which is still a success.
    plain.resize(plain.size() - padding);
    return {std::move(plain), {}};
}

std::optional<std::string> saveMismatch(std::string_view ciphertext,
                                        const json::Value& dictionary) {
    const IndependentDecryption decryption =
        decryptIndependently(ciphertext, kTestCipherKey, kTestCipherIv);
    if (!decryption.plain) return decryption.problem;
    // The library's own parser, unordered objects: the layout and the order
    // of the members are the writer's to choose.
    const nlohmann::json parsed = nlohmann::json::parse(*decryption.plain, nullptr, false);
    // With exceptions turned off in the parse call, bad text comes back as a discarded value,
    // which has to be tested before the comparison.
    if (parsed.is_discarded()) return "the plain text is not JSON: " + shortened(*decryption.plain);
    const nlohmann::json expected(dictionary);
    if (parsed != expected) {
        // Both sides are cut to 200 characters, so a difference further on may not show in the
        // message.
        return "decrypts to " + shortened(parsed.dump()) + ", not " + shortened(expected.dump());
    }
    return std::nullopt;
}

std::optional<std::string> saveMismatch(const std::vector<std::uint8_t>& ciphertext,
                                        const json::Value& dictionary) {
    // The view borrows the vector's bytes for this call only. An empty vector ends as the message
    // about 0 bytes.
    return saveMismatch(
        std::string_view(reinterpret_cast<const char*>(ciphertext.data()), ciphertext.size()),
        dictionary);
}

}  // namespace tallyra::test
