/*
 * Classifies service answers by their "error" member and words the causes. Acceptance and refusal
 * are not opposites: {"error": null} is neither, since the member is present but is not an object.
 */
#include "ServiceAnswer.h"

namespace tallyra::app {

bool isAcceptedAnswer(const std::optional<json::Value>& result) {
    return result && result->is_object() && !result->contains("error");
}

bool isRefusal(const std::optional<json::Value>& result) {
    if (!result || !result->is_object()) return false;
    const auto refusal = result->find("error");
    return refusal != result->end() && refusal->is_object();
}

// Takes the value of the "error" member, not the whole answer. The code is compared as a double,
// so 401 and 401.0 both match.
bool saysIncorrectPassword(const json::Value& error) {
    if (!error.is_object()) return false;
    const auto code = error.find("code");
    return code != error.end() && code->is_number() && code->get<double>() == 401.0;
}

std::string describeError(const Error& error) {
    return error.description + " (error " + std::to_string(error.code) + ")";
}

// Given {"error": {"code": 401}} and "the sign-in", the result is "The service did not accept the
// sign-in (error code 401)." An "error" that is not an object adds no cause to the sentence.
std::string refusalCause(const std::optional<json::Value>& result, const char* call) {
    std::string cause = std::string("The service did not accept ") + call;
    if (result && result->is_object()) {
        const auto refusal = result->find("error");
        if (refusal != result->end() && refusal->is_object()) {
            const auto code = refusal->find("code");
            if (code != refusal->end() && code->is_number()) {
                cause += " (error code " + json::compact(*code).value_or("?") + ")";
            }
        } else if (refusal == result->end()) {
            cause += ": its answer lacks values the device record needs";
        }
    } else {
        cause += ": its answer is not a JSON object";
    }
    return cause + ".";
}

}  // namespace tallyra::app
