// The upload-setting query: how the receipt filter, which runs as the
// spooler's user and may not read the account file or the configuration,
// learns whether a queue's printer record has upload on. A small root
// service (tallyra-upload-query) answers on a UNIX stream socket; this is
// its protocol, and the client that the filter calls.
//
// One question per connection, one line each way:
//   request:  the queue name and a line feed. The name is any name that the
//             scheduler takes for a queue, byte for byte as it is: 1 to 127
//             bytes, none of them a control character (0x00 to 0x1F), space,
//             DEL, '/' or '#'; every other byte is taken, those from 0x80 on
//             too, whether or not they form UTF-8 (the scheduler does not
//             ask). So "Kassé" travels as its UTF-8 bytes and "Pct%41" as
//             those six characters, never decoded;
//   answer:   "yes", "no", "no-record", or "error <reason>", and a line feed.
// The reason of an error completes "the upload-setting service ...", e.g.
// "cannot read the account file: ...", in words for a job's status line; it
// never holds the cipher key or a value of a record.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "UniqueFd.h"

namespace tallyra {

enum class UploadSetting { kUploads, kDoesNotUpload, kNoRecord };

// The longest queue name that can be asked about, in bytes.
inline constexpr std::size_t kMaxQueryQueueBytes = 127;
// The longest answer line, line feed included: a reason is cut to fit.
inline constexpr std::size_t kMaxQueryAnswerBytes = 512;

// Whether `queue` can be put in a request: a name the scheduler takes for a
// queue (above).
bool isQueryableQueueName(std::string_view queue);

// The queue name of a request line (its line feed removed); nothing when the
// line is not a request, with `why` (when given) saying what is wrong.
std::optional<std::string> queueOfUploadQueryRequest(std::string_view line, std::string* why);

// The answer line (line feed included) for `setting`.
std::string uploadQueryAnswer(UploadSetting setting);

// The answer line for a question the service cannot answer: "error " and
// `reason` with line breaks and other control characters made spaces, cut
// so that the line fits in kMaxQueryAnswerBytes.
std::string uploadQueryErrorAnswer(std::string_view reason);

// A question put to the service whose answer is read later, so that the
// asker can go on meanwhile (the receipt side renders while the service
// looks the queue up).
class UploadQuestion {
  public:
    // Connects to the service at `socketPath` and asks about `queue`; the
    // whole question, answer included, has `timeout`. Nothing, with `error`
    // saying why, when the question cannot be put.
    static std::optional<UploadQuestion> ask(const std::string& socketPath, std::string_view queue,
                                             std::chrono::milliseconds timeout, std::string* error);

    // The connection: readable once the answer (or a part of it) has come.
    int fd() const { return fd_.get(); }
    // The milliseconds left until the deadline, rounded up: a poll timeout.
    int pollTimeout() const;
    // The answer, waited for until the deadline: as askUploadSetting's.
    std::optional<UploadSetting> answer(std::string* error);

  private:
    UploadQuestion(UniqueFd fd, std::chrono::steady_clock::time_point deadline,
                   std::string noAnswer);
    UniqueFd fd_;
    std::chrono::steady_clock::time_point deadline_;
    std::string noAnswer_;
};

// Asks the service at `socketPath` whether `queue` uploads, within `timeout`
// in all (connect, send, answer). Nothing, with `error` saying why in words
// for a job's status line ("the upload-setting service is not running (no
// listener at /run/...)", "no answer within 2 s", "the upload-setting service
// cannot read the account file: ..."), when there is no clear answer.
std::optional<UploadSetting> askUploadSetting(const std::string& socketPath, std::string_view queue,
                                              std::chrono::milliseconds timeout,
                                              std::string* error);

}  // namespace tallyra
