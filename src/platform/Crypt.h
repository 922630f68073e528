// Crypt: the one-shot AES-128-CBC cipher call with PKCS#7 padding, over
// OpenSSL EVP. Shaped like the platform call the payload cipher was written
// against: a status and the number of bytes moved into the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tallyra::crypt {

enum Operation : int { kEncrypt = 0, kDecrypt = 1 };

enum Status : int {
    kSuccess = 0,
    kParamError = -4300,
    kBufferTooSmall = -4301,
    kAlignmentError = -4303,
    kDecodeError = -4304,
    kUnspecifiedError = -4308,
};

inline constexpr std::size_t kKeySize = 16;
inline constexpr std::size_t kBlockSize = 16;

// Encrypts or decrypts `in` into `out` (capacity `outCapacity`); on success
// `*moved` holds the number of output bytes.
Status aes128CbcPkcs7(int operation, const std::uint8_t key[kKeySize],
                      const std::uint8_t iv[kBlockSize], const void* in, std::size_t inLength,
                      void* out, std::size_t outCapacity, std::size_t* moved);

}  // namespace tallyra::crypt
