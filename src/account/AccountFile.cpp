#include "AccountFile.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "Files.h"
#include "Loggable.h"

namespace tallyra {

namespace {

// What went wrong and where, for the log, without a byte of the plain text:
// the parser's own description quotes the text it stopped at ("last read:
// '...'"), which may be part of a password. A syntax error is described as
// "... at line L, column C: <kind>; last read: '<text>'..." (or "... at byte
// N: <kind>", N counted from 1); the kind, up to the first ';', is the
// parser's own wording, and the position gives the byte offset (counted from
// 0) where it stopped.
std::string parseErrorSummary(std::string_view text, const std::string& description, long code) {
    constexpr long kSyntaxError = 101;
    std::optional<std::size_t> offset;
    std::size_t kindStart = 0;
    std::size_t line = 0;
    std::size_t column = 0;
    std::size_t byte = 0;
    int consumed = 0;
    if (code != kSyntaxError) {
        // Not a syntax error (a number too large, ...): its text may quote the file.
    } else if (const auto at = description.find(" at line ");
               at != std::string::npos &&
               std::sscanf(description.c_str() + at, " at line %zu, column %zu: %n", &line, &column,
                           &consumed) == 2 &&
               consumed > 0 && line > 0) {
        // Lines are counted by line feeds; the column counts the bytes of its
        // line up to and including the one where the parser stopped.
        std::size_t lineStart = 0;
        for (std::size_t seen = 1; seen < line && lineStart <= text.size(); ++seen) {
            const auto newline = text.find('\n', lineStart);
            lineStart = newline == std::string_view::npos ? text.size() + 1 : newline + 1;
        }
        const std::size_t end = lineStart + column;
        offset = std::min(end == 0 ? 0 : end - 1, text.size());
        kindStart = at + static_cast<std::size_t>(consumed);
    } else if (const auto atByte = description.find(" at byte ");
               atByte != std::string::npos &&
               std::sscanf(description.c_str() + atByte, " at byte %zu: %n", &byte, &consumed) ==
                   1 &&
               consumed > 0) {
        offset = std::min(byte == 0 ? 0 : byte - 1, text.size());
        kindStart = atByte + static_cast<std::size_t>(consumed);
    }
    if (!offset) return "JSON error " + std::to_string(code) + " at an unknown byte";
    std::string kind = description.substr(kindStart);
    kind = kind.substr(0, kind.find(';'));
    return "parse error at byte " + std::to_string(*offset) + ": " + kind;
}

}  // namespace

AccountFileRead decodeAccountFile(const Bytes& content, const CipherManager& cipher) {
    AccountFileRead read;
    const auto plain = cipher.crypto(content, CipherManager::kDecrypt);
    if (!plain) {
        read.outcome = AccountFileRead::kUndecryptable;
        return read;
    }
    const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
    std::string description;
    long code = 0;
    auto value = json::parse(text, &description, &code);
    if (!value) {
        read.outcome = AccountFileRead::kNotJson;
        read.error = parseErrorSummary(text, description, code);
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

AccountRecords readAccountRecords(const std::string& path, const CipherManager& cipher) {
    AccountRecords records;
    if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
        records.dictionary = json::Value::object();
        return records;
    }
    AccountFileRead read = readAccountFile(path, cipher);
    switch (read.outcome) {
        case AccountFileRead::kRead:
            records.dictionary = std::move(read.dictionary);
            break;
        case AccountFileRead::kUnreadable:
            records.problem = "cannot read the account file " + loggable(path);
            break;
        case AccountFileRead::kUndecryptable:
            records.problem = "the account file " + loggable(path) +
                              " does not decrypt with the configured key and IV";
            break;
        default:
            records.problem = "the account file " + loggable(path) +
                              " holds no account dictionary: " + read.error;
            break;
    }
    return records;
}

}  // namespace tallyra
