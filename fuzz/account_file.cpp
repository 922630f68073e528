// Feeds bytes through the account file reading: as ciphertext straight into
// the decryption, and (first byte odd) as plain text encrypted first, so that
// the JSON reading sees arbitrary text too.
#include <cstddef>
#include <cstdint>

#include "AccountFile.h"
#include "CipherManager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const tallyra::CipherManager cipher("0123456789abcdef", "fedcba9876543210");
    if (size == 0) return 0;
    tallyra::Bytes content(data + 1, data + size);
    if (data[0] & 1) {
        auto encrypted = cipher.crypto(content, tallyra::CipherManager::kEncrypt);
        if (!encrypted) __builtin_trap();  // encryption cannot fail under a valid key
        content = std::move(*encrypted);
    }
    const tallyra::AccountFileRead read = tallyra::decodeAccountFile(content, cipher);
    if (read.outcome == tallyra::AccountFileRead::kRead && !read.dictionary.is_object()) __builtin_trap();
    return 0;
}
