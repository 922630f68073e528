// TallyraManager (setup application): the cloud service client, and the two
// class operations on the account file, settings() (read, with defaults) and
// writeParam() (save through the file-writing helper).
//
// A caller makes a fresh client for each flow (create()) and chains the calls
// through their completions: login, then device creation or connection. Each
// completion runs on the main queue with exactly one of result and error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Error.h"
#include "Http.h"
#include "Installation.h"
#include "Json.h"

namespace tallyra::app {

// Domain and code of the error the client makes itself.
inline constexpr const char kCloudClientErrorDomain[] = "jp.corvex.corvelcloudservices";
inline constexpr long kCloudClientErrorCode = -1;
inline constexpr const char kLoginFailureText[] =
    "Unable to login to Corvel Cloud Services\n\nUsername(E-mail) and/or Password is incorrect.\n"
    "Please try again or confirm them on your dashboard.";
// Domain of the errors writeParam reports.
inline constexpr const char kSaveErrorDomain[] = "tallyra.save";
// Domain of the errors dictionaryWithJSONString reports; the code is the
// parser's numeric error id.
inline constexpr const char kJSONErrorDomain[] = "tallyra.json";

using CloudCompletion =
    std::function<void(std::optional<json::Value> result, std::optional<Error> error)>;
using ParamList = std::vector<std::pair<std::string, std::string>>;

class TallyraManager : public std::enable_shared_from_this<TallyraManager> {
  public:
    // ---- account file (class operations) ----

    // The account dictionary of the installation's account file, with the
    // defaults "qr_code_size" 4 and "micro_receipt_setting" 0 filled in where
    // absent. An empty object stands for every failure.
    static json::Value settings(const Installation& installation);

    // Saves the whole account dictionary through the file-writing helper,
    // and returns true once the helper has answered that the file is saved
    // (SaveAnswer.h); a failed save, a close without an answer or no answer
    // in time is a failure. The connection, the sending and the wait for the
    // answer together take at most a few seconds. On failure `failure` (when
    // given) says why in words for the user: domain kSaveErrorDomain, the
    // system's error number of the cause as code (0 when the data could not
    // be made).
    static bool writeParam(const json::Value& dictionary, const Installation& installation,
                           Error* failure = nullptr);

    // The write step of writeParam: one send of the unsent rest, without
    // raising SIGPIPE. Tests put their own step here to see every write;
    // nullptr puts the real one back.
    using SocketWrite = ssize_t (*)(int socket, const void* data, std::size_t length);
    static void setSocketWriteForTesting(SocketWrite write);

    // ---- cloud client ----

    // A fresh client with every property absent. Requests go to the
    // installation's cloud API origin, with its CA file when it names one.
    static std::shared_ptr<TallyraManager> create(const Installation& installation);

    const std::optional<std::string>& retailerSession() const { return retailerSession_; }
    void setRetailerSession(std::optional<std::string> v) { retailerSession_ = std::move(v); }
    const std::optional<std::string>& retailerKey() const { return retailerKey_; }
    void setRetailerKey(std::optional<std::string> v) { retailerKey_ = std::move(v); }
    const std::optional<std::string>& retailerId() const { return retailerId_; }
    void setRetailerId(std::optional<std::string> v) { retailerId_ = std::move(v); }
    const std::optional<std::string>& retailerName() const { return retailerName_; }
    void setRetailerName(std::optional<std::string> v) { retailerName_ = std::move(v); }
    const std::optional<std::string>& deviceId() const { return deviceId_; }
    void setDeviceId(std::optional<std::string> v) { deviceId_ = std::move(v); }
    const std::optional<std::string>& deviceName() const { return deviceName_; }
    void setDeviceName(std::optional<std::string> v) { deviceName_ = std::move(v); }
    const std::optional<std::string>& deviceSession() const { return deviceSession_; }
    void setDeviceSession(std::optional<std::string> v) { deviceSession_ = std::move(v); }

    // The base URL, "?", then the pairs in list order as key=value joined by
    // "&". Keys and values are percent-escaped separately: letters, digits,
    // - _ . ! ~ * ' ( ) and ; / ? : @ $ , pass; every other byte of the UTF-8
    // text becomes "%" and two uppercase hex digits. "&", "=" and "+" are
    // escaped too, so a password holding them reaches the server as typed.
    static std::string appendParamDictionary(const std::string& url, const ParamList& params);

    // Parses with fragments allowed; nothing on failure, with the parser's
    // error in `error`.
    static std::optional<json::Value> dictionaryWithJSONString(const std::string& text,
                                                               std::optional<Error>* error);
    // The same, logging "failed to parse Json %ld" on failure.
    static std::optional<json::Value> dictionaryWithJSONString(const std::string& text);

    // Domain kCloudClientErrorDomain, code -1, the login-failure text: every
    // failure that is not a transport failure, for all three calls.
    static Error cloudClientError();

    // The three calls return at once. The completion runs later on the main
    // queue, after the call's properties are assigned, with exactly one of
    // result (the parsed body) and error (the transport's own error or the
    // cloud client error). A refusal written into the body is a result.
    //
    // Login: GET /retailers/login; statuses 200, 400 and 401 are read, a
    // redirect is refused; assigns the four retailer properties.
    void loginWithName(const std::string& name, const std::string& password,
                       CloudCompletion completion);
    // Device creation: POST /devices; needs retailerName and retailerSession
    // (else logs "Not logined" and does nothing more); assigns the three
    // device properties from a 200 answer.
    //
    // Both device calls return whether the completion will run: false when
    // a precondition failed and nothing was sent, so the caller can tell
    // the user instead of waiting for ever.
    bool creationAndConnectionWithCompletion(CloudCompletion completion);
    // Device connection: POST /devices/connect; needs retailerId,
    // retailerSession and deviceId (else logs "param is nil." and does
    // nothing more); assigns deviceName and deviceSession from a 200 answer.
    //
    // A device call on a client that has no retailerKey sends nothing: it
    // logs a line and delivers the cloud client error.
    bool connectionWithCompletion(CloudCompletion completion);

    const Installation& installation() const { return installation_; }

    // What was wrong with the answer of the last call that ended in the
    // cloud client error (an HTTP status it does not accept, a body that is
    // not JSON), in words for the diagnostic log and an alert's details;
    // empty after any other outcome. Read it in the completion.
    const std::string& failureCause() const { return failureCause_; }

    // Whether the last call's failure means that no answer came from the
    // service: a transport failure (no connection could be made, the name
    // did not resolve, the time ran out, the connection was lost, the secure
    // connection failed, no network) or an HTTP status of 500 to 599, which
    // says the service is down. False after an answer the service gave (a
    // refusal, a status it does not accept, a body that is not JSON) and
    // after a success. Read it in the completion.
    bool serviceUnreachable() const { return serviceUnreachable_; }
    // Whether `error`, as a call's completion received it, is a transport
    // failure where no answer came (the first half of serviceUnreachable).
    static bool isNoAnswerError(const Error& error);

    // Every call's request has a whole-request limit (no answer, however
    // slowly it arrives, keeps a flow waiting past it); it ends the request
    // as the transport's timeout (kURLErrorDomain, kURLErrorTimedOut). Tests
    // put a short limit here in place of the real ones, so that they need
    // not wait a minute; std::nullopt puts the real ones back.
    static void setTotalTimeoutForTesting(std::optional<std::chrono::milliseconds> limit);

  private:
    explicit TallyraManager(Installation installation) : installation_(std::move(installation)) {}

    enum class DeviceCall { kCreation, kConnection };
    void sendDeviceCall(DeviceCall call, CloudCompletion completion);
    void handleLoginResponse(HttpResult result, CloudCompletion completion);
    void handleDeviceResponse(DeviceCall call, HttpResult result, CloudCompletion completion);

    Installation installation_;
    std::optional<std::string> retailerSession_;
    std::optional<std::string> retailerKey_;
    std::optional<std::string> retailerId_;
    std::optional<std::string> retailerName_;
    std::optional<std::string> deviceId_;
    std::optional<std::string> deviceName_;
    std::optional<std::string> deviceSession_;
    std::string failureCause_;
    bool serviceUnreachable_ = false;
};

}  // namespace tallyra::app
