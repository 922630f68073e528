// TallyraManager (setup application): the cloud service client. The account
// file operations live in TallyraManagerSettings.cpp and
// TallyraManagerWriteParam.cpp.
#include "TallyraManager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <initializer_list>

#include "DiagnosticLog.h"
#include "Dispatch.h"
#include "HttpAsync.h"
#include "PercentEncoding.h"
#include "Utf8.h"

namespace tallyra::app {

namespace {

using std::chrono::seconds;

constexpr const char kLoginPath[] = "/retailers/login";
constexpr const char kDevicesPath[] = "/devices";
constexpr const char kConnectPath[] = "/devices/connect";

// The login may wait 30 s for more data and take 30 s in all.
constexpr seconds kLoginIdleTimeout{30};
constexpr seconds kLoginTotalTimeout{30};
// Device creation may wait 30 s for more data, a connection 10 s; either
// takes at most a minute in all, so that an answer that keeps trickling in
// cannot hold the window's button disabled for hours.
constexpr seconds kCreationIdleTimeout{30};
constexpr seconds kConnectionIdleTimeout{10};
constexpr seconds kDeviceTotalTimeout{60};

// The tests' limit in milliseconds, 0 for none; read on the main thread,
// set on the test's.
std::atomic<long long> totalTimeoutForTesting{0};

// The whole-request limit a request of a call gets: the call's own, or the
// tests' short one in its place.
std::chrono::milliseconds totalTimeoutOr(std::chrono::milliseconds limit) {
    const long long forTesting = totalTimeoutForTesting.load();
    return forTesting > 0 ? std::chrono::milliseconds(forTesting) : limit;
}

// A body counts as parsed when it is UTF-8 text that parses as JSON (any
// top-level value).
std::optional<json::Value> parseBody(const std::string& body) {
    if (!isValidUtf8(body)) return std::nullopt;
    std::optional<Error> error;
    std::optional<json::Value> value = TallyraManager::dictionaryWithJSONString(body, &error);
    if (!value || error) return std::nullopt;
    return value;
}

// The string member `name` of the body's "result" object. A body that is not
// an object, a "result" that is missing or not an object, and a member that
// is missing or not a string all give nothing.
std::optional<std::string> resultMember(const json::Value& body, const char* name) {
    if (!body.is_object()) return std::nullopt;
    const auto result = body.find("result");
    if (result == body.end() || !result->is_object()) return std::nullopt;
    const auto member = result->find(name);
    if (member == result->end() || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
}

// The completion always runs on a later turn of the main queue, never inside
// the call or the response handler.
void postCompletion(CloudCompletion completion, std::optional<json::Value> result,
                    std::optional<Error> error) {
    mainQueue().post([completion = std::move(completion), result = std::move(result),
                      error = std::move(error)]() mutable {
        if (completion) completion(std::move(result), std::move(error));
    });
}

// The steps every call's response handler shares: a transport error goes to
// the completion unchanged; a status the call does not accept, or a body that
// does not parse, is the cloud client error. Returns the parsed body, or
// nothing once the completion has been posted.
// `cause` receives, for the cloud client error, what was wrong with the
// answer (never its body, which may carry a session); `unreachable` whether
// no answer came from the service (TallyraManager::serviceUnreachable).
std::optional<json::Value> acceptedBody(HttpResult& result, std::initializer_list<long> accepted,
                                        CloudCompletion& completion, std::string& cause,
                                        bool& unreachable) {
    if (!result.ok()) {
        unreachable = TallyraManager::isNoAnswerError(result.error());
        postCompletion(std::move(completion), std::nullopt, std::move(result).error());
        return std::nullopt;
    }
    const long status = result.response().status;
    if (std::find(accepted.begin(), accepted.end(), status) == accepted.end()) {
        // A 5xx status is the service's front saying that the service
        // itself is down or overloaded: no answer of the service came.
        unreachable = status >= 500 && status <= 599;
        cause = "The service answered with HTTP status " + std::to_string(status) + ".";
        postCompletion(std::move(completion), std::nullopt, TallyraManager::cloudClientError());
        return std::nullopt;
    }
    std::optional<json::Value> body = parseBody(result.response().body);
    if (!body) {
        cause =
            "The service's answer (HTTP status " + std::to_string(status) + ") is not JSON text.";
        postCompletion(std::move(completion), std::nullopt, TallyraManager::cloudClientError());
    }
    return body;
}

}  // namespace

void TallyraManager::setTotalTimeoutForTesting(std::optional<std::chrono::milliseconds> limit) {
    totalTimeoutForTesting = limit ? std::max<long long>(limit->count(), 1) : 0;
}

std::shared_ptr<TallyraManager> TallyraManager::create(const Installation& installation) {
    return std::shared_ptr<TallyraManager>(new TallyraManager(installation));
}

std::string TallyraManager::appendParamDictionary(const std::string& url, const ParamList& params) {
    std::string query;
    for (const auto& [key, value] : params) {
        if (!query.empty()) query += '&';
        query += percentEscape(key);
        query += '=';
        query += percentEscape(value);
    }
    return url + "?" + query;
}

std::optional<json::Value> TallyraManager::dictionaryWithJSONString(const std::string& text,
                                                                    std::optional<Error>* error) {
    if (error) error->reset();
    std::string description;
    long code = 0;
    std::optional<json::Value> value = json::parse(text, &description, &code);
    if (!value && error) *error = Error{kJSONErrorDomain, code, description};
    return value;
}

std::optional<json::Value> TallyraManager::dictionaryWithJSONString(const std::string& text) {
    std::optional<Error> error;
    std::optional<json::Value> value = dictionaryWithJSONString(text, &error);
    if (error) {
        diagnosticLog("failed to parse Json %ld", error->code);
        return std::nullopt;
    }
    return value;
}

bool TallyraManager::isNoAnswerError(const Error& error) {
    if (error.domain != kURLErrorDomain) return false;
    switch (error.code) {
        case kURLErrorTimedOut:
        case kURLErrorCannotFindHost:
        case kURLErrorCannotConnectToHost:
        case kURLErrorNetworkConnectionLost:
        case kURLErrorNotConnectedToInternet:
        case kURLErrorSecureConnectionFailed:
            return true;
        default:
            return false;
    }
}

Error TallyraManager::cloudClientError() {
    return Error{kCloudClientErrorDomain, kCloudClientErrorCode, kLoginFailureText};
}

void TallyraManager::loginWithName(const std::string& name, const std::string& password,
                                   CloudCompletion completion) {
    HttpRequest request;
    request.method = "GET";
    // The URL carries the password: it is never logged.
    request.url = appendParamDictionary(installation_.config.cloudApiOrigin + kLoginPath,
                                        {{"user_name", name}, {"password", password}});
    request.addHeader("User-Agent", "CorvelCloud");
    request.addHeader("Content-Type", "application/json");
    request.idleTimeout = kLoginIdleTimeout;
    request.totalTimeout = totalTimeoutOr(kLoginTotalTimeout);
    request.followRedirects = false;

    // The handler holds the client, so it stays alive while the login is in flight.
    sendAsynchronous(
        std::move(request), HttpOptions::from(installation_.config), HandlerQueue::kMain,
        [self = shared_from_this(), completion = std::move(completion)](HttpResult result) mutable {
            self->handleLoginResponse(std::move(result), std::move(completion));
        });
}

void TallyraManager::handleLoginResponse(HttpResult result, CloudCompletion completion) {
    failureCause_.clear();
    serviceUnreachable_ = false;
    std::optional<json::Value> body =
        acceptedBody(result, {200, 400, 401}, completion, failureCause_, serviceUnreachable_);
    if (!body) return;
    setRetailerKey(resultMember(*body, "key"));
    setRetailerName(resultMember(*body, "name"));
    setRetailerId(resultMember(*body, "retailer_id"));
    setRetailerSession(resultMember(*body, "session"));
    postCompletion(std::move(completion), std::move(body), std::nullopt);
}

bool TallyraManager::creationAndConnectionWithCompletion(CloudCompletion completion) {
    if (!retailerName() || !retailerSession()) {
        diagnosticLog("Not logined");
        return false;
    }
    sendDeviceCall(DeviceCall::kCreation, std::move(completion));
    return true;
}

bool TallyraManager::connectionWithCompletion(CloudCompletion completion) {
    if (!retailerId() || !retailerSession() || !deviceId()) {
        diagnosticLog("param is nil.");
        return false;
    }
    sendDeviceCall(DeviceCall::kConnection, std::move(completion));
    return true;
}

void TallyraManager::sendDeviceCall(DeviceCall call, CloudCompletion completion) {
    // A login answer without a key leaves nothing to send as "key": rather
    // than a request the service can only refuse, the caller hears the cloud
    // client error, as for any other unusable login.
    if (!retailerKey()) {
        diagnosticLog("No retailer key: the device request is not sent.");
        failureCause_ = "The sign-in answer held no retailer key.";
        serviceUnreachable_ = false;
        postCompletion(std::move(completion), std::nullopt, cloudClientError());
        return;
    }

    ParamList params{{"key", *retailerKey()}, {"session", *retailerSession()}};
    HttpRequest request;
    request.method = "POST";
    if (call == DeviceCall::kCreation) {
        request.url =
            appendParamDictionary(installation_.config.cloudApiOrigin + kDevicesPath, params);
        request.idleTimeout = kCreationIdleTimeout;
    } else {
        params.emplace_back("device_id", *deviceId());
        request.url =
            appendParamDictionary(installation_.config.cloudApiOrigin + kConnectPath, params);
        request.idleTimeout = kConnectionIdleTimeout;
    }
    request.totalTimeout = totalTimeoutOr(kDeviceTotalTimeout);
    request.followRedirects = true;

    sendAsynchronous(std::move(request), HttpOptions::from(installation_.config),
                     HandlerQueue::kNewBackground,
                     [self = shared_from_this(), call,
                      completion = std::move(completion)](HttpResult result) mutable {
                         self->handleDeviceResponse(call, std::move(result), std::move(completion));
                     });
}

void TallyraManager::handleDeviceResponse(DeviceCall call, HttpResult result,
                                          CloudCompletion completion) {
    failureCause_.clear();
    serviceUnreachable_ = false;
    std::optional<json::Value> body =
        acceptedBody(result, {200}, completion, failureCause_, serviceUnreachable_);
    if (!body) return;
    if (call == DeviceCall::kCreation) setDeviceId(resultMember(*body, "device_id"));
    setDeviceName(resultMember(*body, "name"));
    setDeviceSession(resultMember(*body, "session"));
    postCompletion(std::move(completion), std::move(body), std::nullopt);
}

}  // namespace tallyra::app
