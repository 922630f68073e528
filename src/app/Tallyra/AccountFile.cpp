/*
 * Turns an encrypted account file into a JSON dictionary: read, decrypt, parse, then check that
 * the top level is an object. The first step that fails sets the outcome and ends the work, so the
 * dictionary is filled only with kRead.
 */
#include "AccountFile.h"

#include "Files.h"

namespace tallyra {

AccountFileRead decodeAccountFile(const Bytes& content, const CipherManager& cipher) {
    AccountFileRead read;
    const auto plain = cipher.crypto(content, CipherManager::kDecrypt);
    if (!plain) {
        read.outcome = AccountFileRead::kUndecryptable;
        return read;
    }
    // A view into the decrypted bytes, not a copy, so plain must outlive the parsing.
    const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
    auto value = json::parse(text, &read.error);
    if (!value) {
        read.outcome = AccountFileRead::kNotJson;
        return read;
    }
    if (!value->is_object()) {
        read.outcome = AccountFileRead::kNotObject;
        read.error = std::string("the account file's top level is a JSON ") + value->type_name() +
                     ", not an object";
        return read;
    }
    read.outcome = AccountFileRead::kRead;
    read.dictionary = std::move(*value);
    return read;
}

AccountFileRead readAccountFile(const std::string& path, const CipherManager& cipher) {
    const auto content = readRegularFile(path);
    if (!content) return AccountFileRead{};
    return decodeAccountFile(Bytes(content->begin(), content->end()), cipher);
}

}  // namespace tallyra
