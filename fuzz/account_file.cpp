// Feeds bytes through the account file reading. With the first byte even
// the rest is the file's content as it stands: the reading must call it
// undecryptable exactly when a decryption of its own (IndependentCipher.h:
// OpenSSL's EVP straight, the padding checked by hand) fails, and otherwise
// classify the plain text that decryption gives. With the first byte odd the
// rest is plain text, encrypted first: the round trip must come back
// decryptable, and the plain text classified. The classification is checked
// against the strict reading of StrictJson.h: text that is not JSON (or holds
// a number a double cannot hold) is not JSON, a JSON text whose top level is
// no object is not an object, and an object is read into a dictionary equal
// to the strict reading's value of the same text (StrictValue; a text
// nested deeper than it makes values of, by the member names alone), with
// the members the strict reading names.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "AccountFile.h"
#include "CipherManager.h"
#include "IndependentCipher.h"
#include "Json.h"
#include "StrictJson.h"

namespace {

constexpr char kKey[] = "0123456789abcdef";
constexpr char kIv[] = "fedcba9876543210";

// True when the code's value is the strict reading's: the same kind, equal
// numbers (as doubles), strings, items and members, the members in the same
// order. Recurses no deeper than the strict value, which is bounded.
bool sameValue(const tallyra::json::Value& code, const tallyra::fuzz::StrictValue& strict) {
    using Kind = tallyra::fuzz::StrictValue::Kind;
    switch (strict.kind) {
        case Kind::kNull:
            return code.is_null();
        case Kind::kTrue:
        case Kind::kFalse:
            return code.is_boolean() && code.get<bool>() == (strict.kind == Kind::kTrue);
        case Kind::kNumber:
            return code.is_number() && code.get<double>() == strict.number;
        case Kind::kString:
            return code.is_string() && code.get_ref<const std::string&>() == strict.string;
        case Kind::kArray:
            if (!code.is_array() || code.size() != strict.items.size()) return false;
            for (std::size_t i = 0; i < strict.items.size(); ++i) {
                if (!sameValue(code[i], strict.items[i])) return false;
            }
            return true;
        case Kind::kObject: {
            if (!code.is_object() || code.size() != strict.names.size()) return false;
            std::size_t i = 0;
            for (const auto& member : code.items()) {
                if (member.key() != strict.names[i] ||
                    !sameValue(member.value(), strict.items[i])) {
                    return false;
                }
                ++i;
            }
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const tallyra::CipherManager cipher(kKey, kIv);
    if (size == 0) return 0;
    tallyra::Bytes content(data + 1, data + size);
    std::string plain;
    if (data[0] & 1) {
        plain.assign(content.begin(), content.end());
        auto encrypted = cipher.crypto(content, tallyra::CipherManager::kEncrypt);
        if (!encrypted) __builtin_trap();  // encryption cannot fail under a valid key
        content = std::move(*encrypted);
    }
    const tallyra::AccountFileRead read = tallyra::decodeAccountFile(content, cipher);

    const auto decryption = tallyra::test::decryptIndependently(
        std::string_view(reinterpret_cast<const char*>(content.data()), content.size()), kKey, kIv);
    if (!decryption.plain) {
        if (data[0] & 1) __builtin_trap();  // what was just encrypted decrypts
        if (read.outcome != tallyra::AccountFileRead::kUndecryptable) __builtin_trap();
        return 0;
    }
    if (data[0] & 1 && *decryption.plain != plain) __builtin_trap();  // the round trip is exact

    const tallyra::fuzz::StrictJson strict = tallyra::fuzz::readStrictJson(*decryption.plain);
    if (!strict.readable()) {
        if (read.outcome != tallyra::AccountFileRead::kNotJson || read.error.empty()) {
            __builtin_trap();
        }
    } else if (!strict.object) {
        if (read.outcome != tallyra::AccountFileRead::kNotObject || read.error.empty()) {
            __builtin_trap();
        }
    } else {
        if (read.outcome != tallyra::AccountFileRead::kRead) __builtin_trap();
        // The members the strict reading names, escapes decoded, and no other.
        for (const std::string& name : strict.names) {
            if (!read.dictionary.contains(name)) __builtin_trap();
        }
        for (const auto& member : read.dictionary.items()) {
            if (!strict.hasName(member.key())) __builtin_trap();
        }
        // And every value as the strict reading makes it, not as the code's
        // own parser would read the text a second time.
        const auto value = tallyra::fuzz::readStrictValue(*decryption.plain);
        if (strict.depth <= tallyra::fuzz::kMaxStrictValueDepth) {
            if (!value || !sameValue(read.dictionary, *value)) __builtin_trap();
        }
    }
    return 0;
}
