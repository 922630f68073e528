// The account file reading that both deliverables link: read the whole
// file, decrypt it with the payload cipher, parse the plain text as JSON.
// The application's TallyraManager::settings and ferryd's
// TallyraManager::loadCurrentAccountSetting build on it.
#pragma once

#include <optional>
#include <string>

#include "CipherManager.h"
#include "Json.h"

namespace tallyra {

struct AccountFileRead {
    enum Outcome {
        kUnreadable,     // missing or unreadable file
        kUndecryptable,  // empty, damaged, or written under another key or IV
        kNotJson,        // the plain text does not parse
        kNotObject,      // parses, but the top level is not an object
        kRead,
    };
    Outcome outcome = kUnreadable;
    json::Value dictionary;  // the account dictionary when outcome is kRead
    // The reason for kNotJson and kNotObject, fit for the log: where and what
    // kind of error, never text from inside the file.
    std::string error;
};

AccountFileRead readAccountFile(const std::string& path, const CipherManager& cipher);

// The account dictionary as the administrators' commands (tallyra-queue,
// tallyra-status) report it: an empty dictionary when there is no file yet
// (no queue registered), else the dictionary or, in `problem`, why it
// cannot be read, in words fit for them and the log.
struct AccountRecords {
    std::optional<json::Value> dictionary;
    std::string problem;
};
AccountRecords readAccountRecords(const std::string& path, const CipherManager& cipher);

// Decrypts and parses bytes already in memory (the fuzz target enters here).
AccountFileRead decodeAccountFile(const Bytes& content, const CipherManager& cipher);

}  // namespace tallyra
