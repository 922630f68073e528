#include "Http.h"

#include <curl/curl.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

namespace tallyra {

void HttpResult::misuse(const char* what) {
    // Not an assert: an optimised build must stop here too, not go on with
    // a value the request never had.
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

void HttpRequest::addHeader(const std::string& name, const std::string& value) {
    headers.emplace_back(name, value);
}

void HttpRequest::setHeader(const std::string& name, const std::string& value) {
    std::erase_if(headers,
                  [&](const auto& h) { return strcasecmp(h.first.c_str(), name.c_str()) == 0; });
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

// curl_global_init once, by whichever client comes first; the result is
// kept for every later client.
bool curlInitialised() {
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return initialised;
}

constexpr unsigned kRouteUp = 0x0001;      // RTF_UP
constexpr unsigned kRouteReject = 0x0200;  // RTF_REJECT: an "unreachable" entry
constexpr std::size_t kMaxRouteLines = 100000;

// What one routing table file says about default routes.
enum class DefaultRoute { kUnknown, kNone, kPresent };

// Reads a routing table of /proc/net: each line's destination and mask (or
// prefix length) fields, its flags and its device, by column. A default route
// is destination 0 with mask 0 (prefix 0), up, not a reject entry, and not on
// loopback.
DefaultRoute readDefaultRoute(const char* path, std::size_t destination, std::size_t mask,
                              std::size_t flags, std::size_t device, bool header) {
    const std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "re"), std::fclose);
    if (!file) return DefaultRoute::kUnknown;
    DefaultRoute found = DefaultRoute::kNone;
    char line[512];
    std::size_t lines = 0;
    while (std::fgets(line, sizeof line, file.get())) {
        if (++lines == 1 && header) continue;
        if (lines > kMaxRouteLines) {
            found =
                DefaultRoute::kPresent;  // a table this large: cannot tell, do not claim "offline"
            break;
        }
        std::vector<std::string> fields;
        for (char *save = nullptr, *field = strtok_r(line, " \t\n", &save); field;
             field = strtok_r(nullptr, " \t\n", &save)) {
            fields.emplace_back(field);
        }
        if (fields.size() <= std::max({destination, mask, flags, device})) continue;
        const bool zero = fields[destination].find_first_not_of('0') == std::string::npos &&
                          fields[mask].find_first_not_of('0') == std::string::npos;
        const unsigned long bits = std::strtoul(fields[flags].c_str(), nullptr, 16);
        if (zero && (bits & kRouteUp) && !(bits & kRouteReject) && fields[device] != "lo") {
            found = DefaultRoute::kPresent;
            break;
        }
    }
    return found;
}

// True when the machine has a default route, IPv4 or IPv6: the difference
// between "this host is not connected to the internet" (no interface, or an
// interface up without a network behind it: a cable with nobody at the other
// end, a link-local address only) and "that host is unreachable". Only the
// main tables are read, as /proc/net shows them.
bool hasRouteToTheInternet() {
    // /proc/net/route: Iface Destination Gateway Flags RefCnt Use Metric Mask ..., after a header.
    const DefaultRoute v4 = readDefaultRoute("/proc/net/route", 1, 7, 3, 0, true);
    // /proc/net/ipv6_route: dest prefix src src-prefix next-hop metric refcnt use flags device.
    const DefaultRoute v6 = readDefaultRoute("/proc/net/ipv6_route", 0, 1, 8, 9, false);
    if (v4 == DefaultRoute::kPresent || v6 == DefaultRoute::kPresent) return true;
    // Neither table readable: cannot tell, so do not claim "offline".
    return v4 == DefaultRoute::kUnknown && v6 == DefaultRoute::kUnknown;
}

struct Transfer {
    std::string body;
    std::chrono::steady_clock::time_point lastActivity;
    curl_off_t lastDown = 0;
    curl_off_t lastUp = 0;
    std::chrono::milliseconds idle{0};
    bool idleExpired = false;
    std::size_t maxBody = 0;
    bool bodyTooLarge = false;
    // Whether the request may go out only once, how often it went out, the
    // redirects followed when it last did, and whether curl's own second
    // send was refused (see beforeRequest).
    CURL* handle = nullptr;
    bool sendOnce = false;
    int requests = 0;
    long redirectsAtRequest = 0;
    bool resendRefused = false;
};

long redirectsFollowed(CURL* handle) {
    long count = 0;
    curl_easy_getinfo(handle, CURLINFO_REDIRECT_COUNT, &count);
    return count;
}

// Keeps the body up to the request's limit; a piece that would pass it ends
// the transfer (a short count), so a large answer never piles up in memory.
size_t writeBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (length > t->maxBody - t->body.size()) {
        t->bodyTooLarge = true;
        return 0;
    }
    t->body.append(data, length);
    t->lastActivity = std::chrono::steady_clock::now();
    return length;
}

// Called before the request goes out on a connection: once, again for each
// followed redirect (which asks for the request at the new address), and
// again when curl, by itself, sends the request once more on a new
// connection after a reused one closed without an answer. In that last case
// the service may have read the whole request and acted on it (stored a
// receipt), so a request that is not a GET does not go out a second time:
// the transfer ends, a lost connection to the caller, who decides whether to
// send it again.
int beforeRequest(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    const long redirects = redirectsFollowed(t->handle);
    if (t->sendOnce && t->requests > 0 && redirects == t->redirectsAtRequest) {
        t->resendRefused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    ++t->requests;
    t->redirectsAtRequest = redirects;
    return CURL_PREREQFUNC_OK;
}

Error bodyTooLargeError(std::size_t limit) {
    return Error{kURLErrorDomain, kURLErrorDataLengthExceedsMaximum,
                 "The answer is larger than the limit of " + std::to_string(limit) + " bytes."};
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
            // No route to the internet is the one failure the callers single
            // out: without one, even a refused connection counts as offline.
            const bool offline = (curlCode == CURLE_COULDNT_CONNECT && osErrno == ENETUNREACH) ||
                                 !hasRouteToTheInternet();
            if (offline) {
                return make(kURLErrorNotConnectedToInternet,
                            "The Internet connection appears to be offline.");
            }
            if (curlCode == CURLE_COULDNT_CONNECT) {
                return make(kURLErrorCannotConnectToHost, "Could not connect to the server.");
            }
            return make(kURLErrorCannotFindHost,
                        "A server with the specified hostname could not be found.");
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
            return make(
                kURLErrorSecureConnectionFailed,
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

namespace {

struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// What a request sets on the handle besides its body and its headers. A
// request of the same shape as the one before it finds the handle set up.
struct RequestShape {
    std::string method;
    std::string url;
    bool followRedirects = false;
    std::chrono::milliseconds idle{0};
    std::optional<std::chrono::milliseconds> totalTimeout;
    std::size_t maxBodyBytes = 0;
    bool hasBody = false;

    static std::chrono::milliseconds idleOf(const HttpRequest& request) {
        return std::max(request.idleTimeout, std::chrono::milliseconds(1));
    }
    explicit RequestShape(const HttpRequest& request)
        : method(request.method),
          url(request.url),
          followRedirects(request.followRedirects),
          idle(idleOf(request)),
          totalTimeout(request.totalTimeout),
          maxBodyBytes(request.maxBodyBytes),
          hasBody(!request.body.empty()) {}
    bool fits(const HttpRequest& request) const {
        return method == request.method && url == request.url &&
               followRedirects == request.followRedirects && idle == idleOf(request) &&
               totalTimeout == request.totalTimeout && maxBodyBytes == request.maxBodyBytes &&
               hasBody == !request.body.empty();
    }
};

}  // namespace

struct HttpClient::Impl {
    HttpOptions options;
    CURL* curl = nullptr;
    // The connection cache lives here, so it outlasts each transfer.
    CURLM* multi = nullptr;
    // The transfer under way, from start() to finish().
    const HttpRequest* request = nullptr;
    bool started = false;
    Transfer transfer;
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    std::unique_ptr<curl_slist, SlistFree> headerList;
    // The shape the handle is set up for, and the request's address parsed
    // once for all requests to it.
    std::optional<RequestShape> shape;
    std::unique_ptr<CURLU, UrlFree> url;

    void setUp(const HttpRequest& request);
};

namespace {

// Runs the transfers of `multi` until the one of `curl` is done; its result.
// What has arrived is taken before anything waits: an answer that came while
// the caller did other work costs no wait.
CURLcode waitForTransfer(CURLM* multi, CURL* curl) {
    for (;;) {
        int running = 0;
        if (const CURLMcode code = curl_multi_perform(multi, &running); code != CURLM_OK)
            return code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
        int queued = 0;
        while (const CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == curl)
                return message->data.result;
        }
        // At least once a second, so that the idle timer is checked.
        if (const CURLMcode code = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
            code != CURLM_OK)
            return code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
    }
}

}  // namespace

HttpClient::HttpClient(HttpOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    if (!curlInitialised()) return;  // finish() reports it
    impl_->curl = curl_easy_init();
    impl_->multi = curl_multi_init();
}

HttpClient::~HttpClient() {
    if (impl_->started) curl_multi_remove_handle(impl_->multi, impl_->curl);
    if (impl_->curl) curl_easy_cleanup(impl_->curl);
    if (impl_->multi) curl_multi_cleanup(impl_->multi);
}

HttpResult HttpClient::send(const HttpRequest& request) {
    start(request);
    return finish();
}

void HttpClient::Impl::setUp(const HttpRequest& request) {
    // Reset keeps the live connection in the cache for the next request.
    curl_easy_reset(curl);
    shape.emplace(request);

    // The address is parsed once, as curl parses one given as text; one it
    // refuses goes to curl as text, which then reports it as it always does.
    url.reset(curl_url());
    if (url && curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(),
                            CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        curl_easy_setopt(curl, CURLOPT_CURLU, url.get());
    } else {
        url.reset();
        curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.caFile) curl_easy_setopt(curl, CURLOPT_CAINFO, options.caFile->c_str());
    // An empty proxy turns off the proxy variables of the environment.
    curl_easy_setopt(curl, CURLOPT_PROXY, options.proxy ? options.proxy->c_str() : "");

    if (request.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, beforeRequest);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer);

    if (request.followRedirects) {
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 16L);
        // A followed redirect never leaves https: the query may carry secrets.
        const bool secure = strncasecmp(request.url.c_str(), "https://", 8) == 0;
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    } else {
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    }

    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(shape->idle.count()));
    if (request.totalTimeout) {
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(request.totalTimeout->count()));
    }
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    // An announced length past the limit is refused before the body comes.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(std::min<std::size_t>(
                         request.maxBodyBytes,
                         static_cast<std::size_t>(std::numeric_limits<curl_off_t>::max()))));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
}

void HttpClient::start(const HttpRequest& request) {
    CURL* curl = impl_->curl;
    if (!curl || !impl_->multi || impl_->started) return;  // finish() reports it
    impl_->request = &request;
    // A request like the one before it (a pass's uploads are) keeps the
    // handle's set-up; only its body and its headers are its own.
    if (!impl_->shape || !impl_->shape->fits(request)) impl_->setUp(request);

    Transfer& transfer = impl_->transfer;
    transfer = Transfer{};
    transfer.idle = impl_->shape->idle;
    transfer.lastActivity = std::chrono::steady_clock::now();
    transfer.maxBody = request.maxBodyBytes;
    transfer.handle = curl;
    transfer.sendOnce = request.method != "GET";
    char* errorBuffer = impl_->errorBuffer;
    errorBuffer[0] = '\0';
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);

    // A GET sends no body; another method sends one when it has one.
    if (request.method == "POST" || (request.method != "GET" && !request.body.empty())) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    }

    curl_slist* raw = nullptr;
    std::string line;
    for (const auto& [name, value] : request.headers) {
        line.assign(name).append(": ").append(value);
        raw = curl_slist_append(raw, line.c_str());
    }
    // Never wait for a "100 Continue" that a plain server does not send.
    raw = curl_slist_append(raw, "Expect:");
    // A request carries only the headers its caller set: no form content type
    // on a POST without one.
    if (!request.header("Content-Type")) raw = curl_slist_append(raw, "Content-Type:");
    impl_->headerList.reset(raw);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, impl_->headerList.get());

    impl_->started = curl_multi_add_handle(impl_->multi, curl) == CURLM_OK;
    // As far as it goes without waiting: on a live connection the request
    // goes out at once; a new connection is taken on for as long as its
    // socket is ready at once (one on loopback is).
    for (int round = 0; impl_->started && round < 16; ++round) {
        int running = 0;
        if (curl_multi_perform(impl_->multi, &running) != CURLM_OK || running == 0) break;
        long sent = 0;
        curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &sent);
        int ready = 0;
        if (sent > 0 || curl_multi_poll(impl_->multi, nullptr, 0, 0, &ready) != CURLM_OK ||
            ready == 0)
            break;
    }
}

HttpResult HttpClient::finish() {
    if (!impl_->started) {
        return HttpResult::failure(
            Error{kURLErrorDomain, kURLErrorUnknown, "cannot create a transfer handle"});
    }
    const HttpRequest& request = *impl_->request;
    CURL* curl = impl_->curl;
    const Transfer& transfer = impl_->transfer;
    const char* errorBuffer = impl_->errorBuffer;

    const CURLcode code = waitForTransfer(impl_->multi, curl);
    curl_multi_remove_handle(impl_->multi, curl);
    impl_->started = false;
    // The handle must not keep pointers to what the next request replaces.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    impl_->headerList.reset();

    if (code != CURLE_OK) {
        if ((code == CURLE_WRITE_ERROR && transfer.bodyTooLarge) ||
            code == CURLE_FILESIZE_EXCEEDED) {
            return HttpResult::failure(bodyTooLargeError(request.maxBodyBytes));
        } else if (code == CURLE_ABORTED_BY_CALLBACK && transfer.resendRefused) {
            return HttpResult::failure(urlErrorFromCurl(
                CURLE_RECV_ERROR, 0, "closed without an answer; the request is not sent again"));
        } else if (code == CURLE_ABORTED_BY_CALLBACK && transfer.idleExpired) {
            return HttpResult::failure(
                urlErrorFromCurl(CURLE_OPERATION_TIMEDOUT, 0, "no data moved for the idle time"));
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
            return HttpResult::failure(urlErrorFromCurl(
                spokeNoHttp ? CURLE_WEIRD_SERVER_REPLY : code, osErrno, errorBuffer));
        }
    }
    HttpResponse response;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    char* effective = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
        response.url = effective;
    }
    response.body = std::move(impl_->transfer.body);
    return HttpResult::success(std::move(response));
}

}  // namespace tallyra
