// ServiceAnswer: what the window's flows make of a service answer or a
// failed call: whether the answer can be gone on with, whether it says the
// password is wrong, and the cause the diagnostic log and an alert's details
// tell (never the service's own message text).
#pragma once

#include <optional>
#include <string>

#include "Error.h"
#include "Json.h"

namespace tallyra::app {

// A service answer the flows can go on with: a JSON object without an
// "error" member (whatever its value, null included).
bool isAcceptedAnswer(const std::optional<json::Value>& result);

// Whether the answer is the service's refusal: a JSON object whose "error"
// member is an object (the device connection's refusal of a device it does
// not know, for instance).
bool isRefusal(const std::optional<json::Value>& result);

// Whether the sign-in answer says the password is wrong: an "error" object
// whose "code" is the number 401 (a string "401" is not).
bool saysIncorrectPassword(const json::Value& error);

// An error as the diagnostic log and an alert's details tell it: its own
// description and its code (the domain's name is of no use to a reader).
std::string describeError(const Error& error);

// Why a service answer that parsed could not be used by `call` ("the
// sign-in"): the refusal's code when it has one (never its message, which is
// the service's text).
std::string refusalCause(const std::optional<json::Value>& result, const char* call);

}  // namespace tallyra::app
