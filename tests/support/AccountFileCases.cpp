/*
 * Builds a table of account files, from a missing one to intact ones with odd records, each paired
 * with what two readers must give back for it. A case's write function puts the file at a path;
 * the caller then compares a reader's result with the stored expectation. Failures are expected as
 * an empty object from one reader and as nothing from the other. The log line stays empty while no
 * text could be decrypted, and is set once decrypted text turns out to be unusable. Good files
 * come last and differ in which members their records lack.
 */
#include "AccountFileCases.h"

#include <sys/stat.h>

#include "PrinterRecord.h"
#include "TestSupport.h"

namespace tallyra::test {

namespace {

// The two settings other than their defaults, so that a reader's defaults
// over them would show.
json::Value fullRecord() {
    // The fill-in values expected further down are 4 and 0, so 3 and 2 cannot be mistaken for
    // them.
    return printerRecord({{"qr_code_size", 3}, {"micro_receipt_setting", 2}});
}

// Works on its own copy, so the caller's record stays as it was. Removal runs before setting, so a
// name given in both lists ends up present with the new value.
json::Value withMembers(json::Value record, std::initializer_list<const char*> remove,
                        std::initializer_list<std::pair<const char*, json::Value>> set) {
    for (const char* m : remove) record.erase(m);
    for (const auto& [k, v] : set) record[k] = v;
    return record;
}

}  // namespace

// The write member is a plain function pointer, so the lambdas here can capture nothing. That is
// why some of them build a record again instead of using the constants below; the two must be kept
// equal by hand.
std::vector<AccountFileCase> accountFileCases() {
    // The settings result for every case that fails: an object without members, not null.
    const json::Value empty = json::Value::object();
    const json::Value bare =
        withMembers(fullRecord(), {"qr_code_size", "micro_receipt_setting"}, {});
    // The same record once the absent settings are filled in: 4 for qr_code_size and 0 for
    // micro_receipt_setting.
    const json::Value bareFilled =
        withMembers(bare, {}, {{"qr_code_size", 4}, {"micro_receipt_setting", 0}});
    const json::Value qr5 =
        withMembers(fullRecord(), {"micro_receipt_setting"}, {{"qr_code_size", 5}});
    const json::Value noUpload = withMembers(fullRecord(), {"upload"}, {});

    std::vector<AccountFileCase> cases;
    cases.push_back({"missing file", [](const std::string&) {}, empty, "", std::nullopt});
    cases.push_back({"a FIFO in the file's place",
                     [](const std::string& p) {
                         // mkfifo creates no parent directories, so they must exist first. The
                         // path needs a slash: without one, rfind gives npos and the whole path
                         // would become a directory. An ordinary blocking open of a FIFO for
                         // reading waits for a writer, so a reader that does this hangs here
                         // instead of failing.
                         makeDirectories(p.substr(0, p.rfind('/')));
                         ::mkfifo(p.c_str(), 0600);
                     },
                     empty, "", std::nullopt});
    cases.push_back({"zero-length file", [](const std::string& p) { writeFile(p, ""); }, empty, "",
                     std::nullopt});
    cases.push_back({"garbage",
                     [](const std::string& p) {
                         // 10 bytes and 22 more make 32, two whole 16-byte blocks, so the length
                         // alone does not give this file away as the 17 bytes of the next case do.
                         // The explicit 10 must match the literal's length.
                         writeFile(p, std::string("\x13\x99garbage!", 10) + std::string(22, 'z'));
                     },
                     empty, "", std::nullopt});
    cases.push_back({"not a whole number of blocks",
                     [](const std::string& p) { writeFile(p, std::string(17, 'x')); }, empty, "",
                     std::nullopt});
    cases.push_back({"file written under another key",
                     [](const std::string& p) {
                         // The text is good JSON, so the key is the only thing wrong with this
                         // file.
                         writeEncryptedFile(p, R"({"P": {"upload": 1}})", "ffffffffffffffff");
                     },
                     empty, "", std::nullopt});
    // Offsets in the expected lines count from zero: the h of hello is already no start of a JSON
    // value, hence byte 0.
    cases.push_back(
        {"text that is not JSON",
         [](const std::string& p) { writeEncryptedFile(p, "hello, not json", kTestCipherKey); },
         empty,
         "Couldn't convert json to dictionary: parse error at byte 0: syntax error "
         "while parsing value - invalid literal",
         std::nullopt});
    // The parser stops in the middle of a record, just after the password:
    // its own description would quote the password.
    cases.push_back({"JSON broken right after a password",
                     [](const std::string& p) {
                         // 18 characters precede the password and it takes 14, so its closing
                         // quote is at offset 32, the space at 33 and the g that stops the parser
                         // at 34. A password of another length moves the offset in the expected
                         // line.
                         writeEncryptedFile(p,
                                            std::string(R"({"Q":{"password":")") +
                                                kBrokenJsonPassword +
                                                R"(" garbage... "device_id": "D-1"}})",
                                            kTestCipherKey);
                     },
                     empty,
                     "Couldn't convert json to dictionary: parse error at byte 34: syntax error "
                     "while parsing object - invalid literal",
                     std::nullopt});
    cases.push_back({"a number too large for a double",
                     [](const std::string& p) {
                         // The syntax is valid, but 1e999 is beyond the largest double, about
                         // 1.8e308. The JSON library reports this as an out-of-range error, number
                         // 406, which carries no position, unlike a parse error.
                         writeEncryptedFile(p, R"({"Q": {"upload": 1e999}})", kTestCipherKey);
                     },
                     empty,
                     "Couldn't convert json to dictionary: JSON error 406 at an unknown byte",
                     std::nullopt});
    cases.push_back({"JSON broken on a later line",
                     [](const std::string& p) {
                         // The raw line feed inside the string is at offset 30: the second line
                         // starts at 2, the third at 11, the value's opening quote is at 27, and p
                         // and w follow at 28 and 29. The offset runs over the whole text and does
                         // not restart on each line.
                         writeEncryptedFile(p, "{\n  \"Q\": {\n    \"password\": \"pw\nxx\"}}",
                                            kTestCipherKey);
                     },
                     empty,
                     "Couldn't convert json to dictionary: parse error at byte 30: syntax error "
                     "while parsing value - invalid string: control character U+000A (LF) must be "
                     "escaped to \\u000A or \\n",
                     std::nullopt});
    cases.push_back(
        {"top level not an object",
         [](const std::string& p) { writeEncryptedFile(p, "[1, 2, 3]", kTestCipherKey); }, empty,
         "Couldn't convert json to dictionary: the account file's top level is a JSON "
         "array, not an object",
         std::nullopt});
    cases.push_back(
        {"record without the two settings",
         [](const std::string& p) {
             json::Value d;
             // Must equal the record in bare, which is what the loader is expected to return,
             // while settings returns it with both defaults added.
             d["Corvel_RC80"] =
                 withMembers(fullRecord(), {"qr_code_size", "micro_receipt_setting"}, {});
             writeAccountFile(p, d);
         },
         json::Value{{"Corvel_RC80", bareFilled}}, "", json::Value{{"Corvel_RC80", bare}}});
    cases.push_back(
        {"record with qr_code_size 5",
         [](const std::string& p) {
             json::Value d;
             // Only the absent setting is filled in, with 0; the 5 must survive, although the
             // default is 4.
             d["Q"] = withMembers(fullRecord(), {"micro_receipt_setting"}, {{"qr_code_size", 5}});
             writeAccountFile(p, d);
         },
         json::Value{{"Q", withMembers(qr5, {}, {{"micro_receipt_setting", 0}})}}, "",
         json::Value{{"Q", qr5}}});
    cases.push_back({"record without upload",
                     [](const std::string& p) {
                         json::Value d;
                         // Both settings are present, so there is nothing to fill in, and the
                         // absence of upload must show in both results.
                         d["U"] = withMembers(fullRecord(), {"upload"}, {});
                         writeAccountFile(p, d);
                     },
                     json::Value{{"U", noUpload}}, "", json::Value{{"U", noUpload}}});
    cases.push_back({"record that is not an object",
                     [](const std::string& p) {
                         // Neither value is an object, so there is no record to add defaults to;
                         // both readers must hand back the number and the array unchanged.
                         writeAccountFile(p, json::Value{{"odd", 7}, {"list", {1}}});
                     },
                     json::Value{{"odd", 7}, {"list", {1}}}, "",
                     json::Value{{"odd", 7}, {"list", {1}}}});
    return cases;
}

}  // namespace tallyra::test
