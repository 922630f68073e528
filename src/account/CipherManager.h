// CipherManager: the payload cipher of the account file, AES-128-CBC with
// PKCS#7 padding under the installation's cipher key and IV. Both the setup
// application and ferryd link it; the shared instance is made from the
// process's Installation on first use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tallyra {

using Bytes = std::vector<std::uint8_t>;

class CipherManager {
  public:
    enum Operation : int { kEncrypt = 0, kDecrypt = 1 };

    // The single instance, created on the first call under a lock, with the
    // key and IV of Installation::current(). Without a readable
    // configuration every operation of the instance returns nothing.
    static CipherManager& sharedManager();

    CipherManager(std::string key, std::string iv);

    const std::string& key() const { return key_; }
    const std::string& iv() const { return iv_; }

    // Encrypts (0) or decrypts (1); nothing on any failure.
    std::optional<Bytes> crypto(const Bytes& data, int operation) const;

    // Base64 text (64-character lines joined by CR LF) of the encrypted UTF-8 bytes.
    std::optional<std::string> encryptedStringWithString(const std::string& text) const;
    // The inverse; nothing when decoding, decryption or UTF-8 reading fails.
    std::optional<std::string> decryptedStringWithEncryptedString(const std::string& text) const;

  private:
    CipherManager() = default;  // the unusable instance of a process without configuration

    std::string key_;
    std::string iv_;
    bool usable_ = false;
};

}  // namespace tallyra
