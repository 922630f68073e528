/*
 * Runs one whole AES-128-CBC operation per call: it checks the arguments and the output capacity
 * first, then drives a fresh OpenSSL context that is freed on every return path.
 */
#include "Crypt.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace tallyra::crypt {

namespace {
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
}  // namespace

Status aes128CbcPkcs7(int operation, const std::uint8_t key[kKeySize],
                      const std::uint8_t iv[kBlockSize], const void* in, std::size_t inLength,
                      void* out, std::size_t outCapacity, std::size_t* moved) {
    if (moved) *moved = 0;
    // EVP takes lengths as int; the limit leaves room for a full block of padding as well.
    if ((operation != kEncrypt && operation != kDecrypt) || !key || !iv || !out ||
        (inLength > 0 && !in) || inLength > static_cast<std::size_t>(INT_MAX) - kBlockSize) {
        return kParamError;
    }
    if (operation == kDecrypt && inLength % kBlockSize != 0) return kAlignmentError;
    // Padding always adds 1 to 16 bytes, so 15 bytes encrypt to 16 and 16 to 32. Decryption asks
    // for the full input length although the plain text is shorter.
    const std::size_t needed =
        operation == kEncrypt ? (inLength / kBlockSize + 1) * kBlockSize : inLength;
    if (outCapacity < needed) return kBufferTooSmall;

    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return kUnspecifiedError;
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv,
                          operation == kEncrypt ? 1 : 0) != 1) {
        return kUnspecifiedError;
    }
    auto* dst = static_cast<unsigned char*>(out);
    int n1 = 0;
    if (inLength > 0 && EVP_CipherUpdate(ctx.get(), dst, &n1, static_cast<const unsigned char*>(in),
                                         static_cast<int>(inLength)) != 1) {
        return kUnspecifiedError;
    }
    int n2 = 0;
    if (EVP_CipherFinal_ex(ctx.get(), dst + n1, &n2) != 1) {
        // Padding is checked only here, so on kDecodeError the buffer may already hold output
        // while *moved stays 0.
        return operation == kDecrypt ? kDecodeError : kUnspecifiedError;
    }
    if (moved) *moved = static_cast<std::size_t>(n1) + static_cast<std::size_t>(n2);
    return kSuccess;
}

}  // namespace tallyra::crypt
