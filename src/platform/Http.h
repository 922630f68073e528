// Http: URL loading over libcurl.
//
// HttpClient sends requests one at a time and keeps its connection alive
// between them (one curl easy handle, in a multi handle of its own; send()
// waits for the result, start() and finish() let the caller work while the
// service answers). Transport failures come back as an
// Error in the URL error numbering (domain "NSURLErrorDomain": -1001 timed
// out, -1003 host not found, -1004 cannot connect, -1005 connection lost,
// -1009 not connected to the internet: no route to it, -1103 answer larger
// than the request's limit, -1200 secure connection failed).
// A request other than a GET is sent once: when a reused connection closes
// after it went out and before an answer came, the service may have acted on
// it, so it is not sent again on a new connection (that send ends with
// -1005); a followed redirect does send it again, to the new address.
// TLS peer and host are always verified; an optional CA file adds a CA. The
// environment's proxy variables are never read.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Error.h"
#include "Installation.h"

namespace tallyra {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // No byte moved for this long ends the transfer with -1001.
    std::chrono::milliseconds idleTimeout{60000};
    // The whole transfer may take at most this long (-1001 as well).
    std::optional<std::chrono::milliseconds> totalTimeout;
    bool followRedirects = false;
    // An answer body larger than this is not kept: the transfer ends as soon
    // as the body passes it, with -1103.
    std::size_t maxBodyBytes = kDefaultMaxBodyBytes;
    static constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{1} << 20;

    // Adds a header line (a second one with the same name is kept too).
    void addHeader(const std::string& name, const std::string& value);
    // Replaces every header of that name (case-insensitive) by this one.
    void setHeader(const std::string& name, const std::string& value);
    // Replaces all headers.
    void setHeaders(std::vector<std::pair<std::string, std::string>> fields);
    std::optional<std::string> header(const std::string& name) const;
};

struct HttpResponse {
    long status = 0;
    std::string body;
    std::string url;  // the URL that answered (after followed redirects)
};

// What one request came to: the HTTP answer that arrived, or the transport
// failure that ended it; always exactly one of the two. Ask ok() first: the
// accessor of the other alternative is a programming error, which ends the
// program with a message on stderr in every build type.
class HttpResult {
  public:
    HttpResult(HttpResponse response) : outcome_(std::move(response)) {}  // NOLINT: implicit
    HttpResult(Error error) : outcome_(std::move(error)) {}               // NOLINT: implicit

    static HttpResult success(HttpResponse response) { return HttpResult(std::move(response)); }
    static HttpResult failure(Error error) { return HttpResult(std::move(error)); }

    // True when an HTTP answer arrived (whatever its status).
    bool ok() const { return std::holds_alternative<HttpResponse>(outcome_); }

    const HttpResponse& response() const&;
    HttpResponse&& response() &&;
    const Error& error() const&;
    Error&& error() &&;

  private:
    static constexpr const char kNotAnswered[] = "HttpResult::response() of a failed request";
    static constexpr const char kAnswered[] = "HttpResult::error() of a request that was answered";
    // Prints `what` and aborts.
    [[noreturn]] static void misuse(const char* what);
    // The alternative T of `self` (const or not, as `self` is); misuse when
    // it holds the other one.
    template <class T, class Self>
    static auto* held(Self& self, const char* what) {
        auto* value = std::get_if<T>(&self.outcome_);
        if (!value) misuse(what);
        return value;
    }

    std::variant<HttpResponse, Error> outcome_;
};

inline const HttpResponse& HttpResult::response() const& {
    return *held<HttpResponse>(*this, kNotAnswered);
}
inline HttpResponse&& HttpResult::response() && {
    return std::move(*held<HttpResponse>(*this, kNotAnswered));
}
inline const Error& HttpResult::error() const& { return *held<Error>(*this, kAnswered); }
inline Error&& HttpResult::error() && { return std::move(*held<Error>(*this, kAnswered)); }

struct HttpOptions {
    std::optional<std::string> caFile;
    // The only proxy a request goes through; the environment's proxy
    // variables are never read.
    std::optional<std::string> proxy;

    // The options an installation's configuration gives.
    static HttpOptions from(const Configuration& config) { return {config.caFile, config.proxy}; }
};

class HttpClient {
  public:
    explicit HttpClient(HttpOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    HttpResult send(const HttpRequest& request);
    // Starts `request` and returns without waiting for the network: over a
    // live connection (or a new one that is ready at once) the request has
    // gone out. The request must live, unchanged, until finish() has
    // returned its result; until then no other request may start.
    void start(const HttpRequest& request);
    HttpResult finish();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Maps a curl result (and the socket errno of a failed connect) to the URL
// error numbering; exposed for tests.
Error urlErrorFromCurl(int curlCode, long osErrno, const std::string& curlMessage);

}  // namespace tallyra
