/*
 * Runs account data through AES-128-CBC under one key and IV fixed at construction. Both text
 * helpers go through crypto: encryption turns the cipher bytes into Base64, and decryption undoes
 * that and accepts the result only as UTF-8. A failed operation comes back as an empty optional,
 * with no reason given.
 */
#include "CipherManager.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "Base64.h"
#include "Crypt.h"
#include "Installation.h"
#include "Utf8.h"

namespace tallyra {

CipherManager::CipherManager(std::string key, std::string iv)
    : key_(std::move(key)), iv_(std::move(iv)), usable_(true) {}

CipherManager& CipherManager::sharedManager() {
    static std::mutex classLock;
    static std::unique_ptr<CipherManager> instance;
    std::lock_guard lock(classLock);
    // The lock covers both check and creation, so concurrent first calls build one instance. An
    // unusable instance is kept too: later calls do not look for the configuration again.
    if (!instance) {
        const auto installation = Installation::current();
        if (installation) {
            instance.reset(
                new CipherManager(installation->config.cipherKey, installation->config.cipherIv));
        } else {
            instance.reset(new CipherManager());
        }
    }
    return *instance;
}

std::optional<Bytes> CipherManager::crypto(const Bytes& data, int operation) const {
    if (!usable_) return std::nullopt;
    // Key and IV go into zero-filled 17-byte buffers with their terminating
    // zero; a value that does not fit makes the operation fail.
    std::uint8_t keyBuffer[crypt::kKeySize + 1] = {0};
    std::uint8_t ivBuffer[crypt::kBlockSize + 1] = {0};
    // The terminating zero counts: 16 characters fit, 17 fail, and a shorter key leaves the
    // remaining bytes zero.
    if (key_.size() + 1 > sizeof keyBuffer) return std::nullopt;
    std::memcpy(keyBuffer, key_.c_str(), key_.size() + 1);
    if (iv_.size() + 1 > sizeof ivBuffer) return std::nullopt;
    std::memcpy(ivBuffer, iv_.c_str(), iv_.size() + 1);

    Bytes out;
    try {
        // Padding adds 1 to 16 bytes, so 32 bytes of input encrypt to 48.
        out.resize(data.size() + crypt::kBlockSize);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    std::size_t moved = 0;
    const auto status = crypt::aes128CbcPkcs7(operation, keyBuffer, ivBuffer, data.data(),
                                              data.size(), out.data(), out.size(), &moved);
    if (status != crypt::kSuccess) return std::nullopt;
    out.resize(moved);
    return out;
}

std::optional<std::string> CipherManager::encryptedStringWithString(const std::string& text) const {
    const auto encrypted = crypto(Bytes(text.begin(), text.end()), kEncrypt);
    if (!encrypted) return std::nullopt;
    return base64::encode(*encrypted);
}

std::optional<std::string> CipherManager::decryptedStringWithEncryptedString(
    const std::string& text) const {
    const auto decrypted = crypto(base64::decode(text), kDecrypt);
    if (!decrypted) return std::nullopt;
    std::string plain(decrypted->begin(), decrypted->end());
    // A wrong key can still yield valid padding by chance; this check catches most such garbage.
    if (!isValidUtf8(plain)) return std::nullopt;
    return plain;
}

}  // namespace tallyra
