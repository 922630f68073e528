// Error: a failure reason with a domain, a numeric code and a readable
// description. Every layer reports its failures as one of these values.
#pragma once

#include <string>

namespace tallyra {

// Domain of transport errors, numbered like the URL loading system the
// callers were written against (-1001 timed out, -1009 not connected, ...).
inline constexpr const char kURLErrorDomain[] = "NSURLErrorDomain";

enum URLErrorCode : long {
    kURLErrorUnknown = -1,
    kURLErrorCancelled = -999,
    kURLErrorBadURL = -1000,
    kURLErrorTimedOut = -1001,
    kURLErrorUnsupportedURL = -1002,
    kURLErrorCannotFindHost = -1003,
    kURLErrorCannotConnectToHost = -1004,
    kURLErrorNetworkConnectionLost = -1005,
    kURLErrorHTTPTooManyRedirects = -1007,
    kURLErrorNotConnectedToInternet = -1009,
    kURLErrorBadServerResponse = -1011,
    kURLErrorDataLengthExceedsMaximum = -1103,
    kURLErrorSecureConnectionFailed = -1200,
};

struct Error {
    std::string domain;
    long code = 0;
    std::string description;

    bool is(const std::string& d, long c) const { return domain == d && code == c; }
    friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace tallyra
