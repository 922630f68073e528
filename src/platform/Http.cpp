#include "Http.h"

#include <curl/curl.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <strings.h>

namespace tallyra {

void HttpRequest::addHeader(const std::string& name, const std::string& value) {
    headers.emplace_back(name, value);
}

void HttpRequest::setHeader(const std::string& name, const std::string& value) {
    std::erase_if(headers, [&](const auto& h) { return strcasecmp(h.first.c_str(), name.c_str()) == 0; });
    headers.emplace_back(name, value);
}

void HttpRequest::setHeaders(std::vector<std::pair<std::string, std::string>> fields) {
    headers = std::move(fields);
}

std::optional<std::string> HttpRequest::header(const std::string& name) const {
    for (const auto& h : headers) {
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
    }
    return std::nullopt;
}

namespace {

// True when some interface other than loopback is up and has an address: the
// difference between "this host has no network at all" and "that host is
// unreachable".
bool hasUsableInterface() {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return true;  // cannot tell: do not claim "offline"
    bool usable = false;
    for (auto* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || (it->ifa_flags & IFF_LOOPBACK) || !(it->ifa_flags & IFF_UP)) continue;
        const int family = it->ifa_addr->sa_family;
        if (family == AF_INET || family == AF_INET6) {
            usable = true;
            break;
        }
    }
    freeifaddrs(list);
    return usable;
}

struct Transfer {
    std::string body;
    std::chrono::steady_clock::time_point lastActivity;
    curl_off_t lastDown = 0;
    curl_off_t lastUp = 0;
    std::chrono::milliseconds idle{0};
    bool idleExpired = false;
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->body.append(data, size * count);
    t->lastActivity = std::chrono::steady_clock::now();
    return size * count;
}

// The head of a response moves bytes too, though they never reach the
// progress counters: each header line counts as activity.
size_t onHeaderLine(char*, size_t size, size_t count, void* user) {
    static_cast<Transfer*>(user)->lastActivity = std::chrono::steady_clock::now();
    return size * count;
}

// A true idle timer. The low-speed options average over a window: a server
// that trickles one byte a second never trips them, one that sends a byte
// every few seconds within a longer idle time does, and so does a slow head
// (its bytes are not counted at all).
int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    const auto now = std::chrono::steady_clock::now();
    if (dlnow != t->lastDown || ulnow != t->lastUp) {
        t->lastDown = dlnow;
        t->lastUp = ulnow;
        t->lastActivity = now;
        return 0;
    }
    if (now - t->lastActivity >= t->idle) {
        t->idleExpired = true;
        return 1;
    }
    return 0;
}

struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::once_flag gCurlInit;

}  // namespace

Error urlErrorFromCurl(int curlCode, long osErrno, const std::string& curlMessage) {
    auto make = [&](long code, const char* text) {
        std::string description = text;
        if (!curlMessage.empty()) description += " (" + curlMessage + ")";
        return Error{kURLErrorDomain, code, description};
    };
    switch (curlCode) {
        case CURLE_OPERATION_TIMEDOUT:
            return make(kURLErrorTimedOut, "The request timed out.");
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT: {
            // No route to any network, or no usable interface at all, is the
            // one failure the callers single out.
            const bool offline = (curlCode == CURLE_COULDNT_CONNECT && osErrno == ENETUNREACH) ||
                                 !hasUsableInterface();
            if (offline) {
                return make(kURLErrorNotConnectedToInternet,
                            "The Internet connection appears to be offline.");
            }
            if (curlCode == CURLE_COULDNT_CONNECT) {
                return make(kURLErrorCannotConnectToHost, "Could not connect to the server.");
            }
            return make(kURLErrorCannotFindHost, "A server with the specified hostname could not be found.");
        }
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_USE_SSL_FAILED:
            return make(kURLErrorSecureConnectionFailed,
                        "An SSL error has occurred and a secure connection to the server cannot be made.");
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return make(kURLErrorNetworkConnectionLost, "The network connection was lost.");
        case CURLE_URL_MALFORMAT:
            return make(kURLErrorBadURL, "unsupported URL");
        case CURLE_UNSUPPORTED_PROTOCOL:
            return make(kURLErrorUnsupportedURL, "unsupported URL");
        case CURLE_TOO_MANY_REDIRECTS:
            return make(kURLErrorHTTPTooManyRedirects, "too many HTTP redirects");
        case CURLE_WEIRD_SERVER_REPLY:
            return make(kURLErrorBadServerResponse, "bad server response");
        default:
            return make(kURLErrorUnknown, "An unknown error occurred.");
    }
}

struct HttpClient::Impl {
    HttpOptions options;
    CURL* curl = nullptr;
};

HttpClient::HttpClient(HttpOptions options) : impl_(std::make_unique<Impl>()) {
    std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    impl_->options = std::move(options);
    impl_->curl = curl_easy_init();
}

HttpClient::~HttpClient() {
    if (impl_->curl) curl_easy_cleanup(impl_->curl);
}

HttpResult HttpClient::send(const HttpRequest& request) {
    HttpResult result;
    CURL* curl = impl_->curl;
    if (!curl) {
        result.error = Error{kURLErrorDomain, kURLErrorUnknown, "cannot create a transfer handle"};
        return result;
    }
    // Reset keeps the live connection in the handle's cache for the next request.
    curl_easy_reset(curl);

    Transfer transfer;
    transfer.idle = std::max(request.idleTimeout, std::chrono::milliseconds(1));
    transfer.lastActivity = std::chrono::steady_clock::now();
    char errorBuffer[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (impl_->options.caFile) curl_easy_setopt(curl, CURLOPT_CAINFO, impl_->options.caFile->c_str());
    // An empty proxy turns off the proxy variables of the environment.
    curl_easy_setopt(curl, CURLOPT_PROXY,
                     impl_->options.proxy ? impl_->options.proxy->c_str() : "");

    if (request.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (!request.body.empty()) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body.size()));
        }
    }

    curl_slist* raw = nullptr;
    for (const auto& [name, value] : request.headers) {
        raw = curl_slist_append(raw, (name + ": " + value).c_str());
    }
    // Never wait for a "100 Continue" that a plain server does not send.
    raw = curl_slist_append(raw, "Expect:");
    // A request carries only the headers its caller set: no form content type
    // on a POST without one.
    if (!request.header("Content-Type")) raw = curl_slist_append(raw, "Content-Type:");
    std::unique_ptr<curl_slist, SlistFree> headerList(raw);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList.get());

    if (request.followRedirects) {
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 16L);
        // A followed redirect never leaves https: the query may carry secrets.
        const bool secure = strncasecmp(request.url.c_str(), "https://", 8) == 0;
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    } else {
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    }

    const long idleMs = static_cast<long>(transfer.idle.count());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, idleMs);
    if (request.totalTimeout) {
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.totalTimeout->count()));
    }
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);

    const CURLcode code = curl_easy_perform(curl);
    // The handle must not keep pointers to this call's locals.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);

    if (code != CURLE_OK) {
        if (code == CURLE_ABORTED_BY_CALLBACK && transfer.idleExpired) {
            result.error = urlErrorFromCurl(CURLE_OPERATION_TIMEDOUT, 0, "no data moved for the idle time");
        } else {
            long osErrno = 0;
            curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno);
            long status = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            // "Unsupported protocol" after a connection without any HTTP
            // answer means the server spoke something else (after a redirect
            // the status is the 3xx: a refused scheme).
            const bool spokeNoHttp = code == CURLE_UNSUPPORTED_PROTOCOL && status == 0 &&
                                     (strncasecmp(request.url.c_str(), "http://", 7) == 0 ||
                                      strncasecmp(request.url.c_str(), "https://", 8) == 0);
            result.error = urlErrorFromCurl(spokeNoHttp ? CURLE_WEIRD_SERVER_REPLY : code, osErrno, errorBuffer);
        }
        return result;
    }
    HttpResponse response;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    char* effective = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
        response.url = effective;
    }
    response.body = std::move(transfer.body);
    result.response = std::move(response);
    return result;
}

}  // namespace tallyra
