// HttpAsync: asynchronous URL loading on top of HttpClient.
//
// sendAsynchronous() returns at once; the transfer runs on a worker thread of
// its own, and the handler then runs on the queue the caller names: the main
// queue (the cloud client's login, whose properties are assigned on the main
// thread) or a queue made for this one request (the device calls, whose
// handlers run off the main thread). The handler never runs inside the call.
// Transport failures keep HttpClient's URL error numbering, so "not connected
// to the internet" (-1009) stays distinguishable from every other failure.
#pragma once

#include <functional>

#include "Http.h"

namespace tallyra {

enum class HandlerQueue {
    kMain,           // posted to mainQueue() once the transfer has ended
    kNewBackground,  // run on a background thread that serves only this request
};

using HttpResponseHandler = std::function<void(HttpResult result)>;

// Sends `request` with a client made from `options` (the configuration's CA
// file, if any) and delivers the outcome to `handler` on `queue`. Redirects
// are followed or refused as the request says.
void sendAsynchronous(HttpRequest request, HttpOptions options, HandlerQueue queue,
                      HttpResponseHandler handler);

// Test seam: observes each request as it is handed over (on the caller's
// thread) and the response handler as it begins and returns (on the
// handler's thread). Pass an empty observer to remove it.
struct HttpAsyncObserver {
    std::function<void(const HttpRequest&)> willSend;
    std::function<void()> handlerWillRun;
    std::function<void()> handlerDidReturn;
};
void setHttpAsyncObserver(HttpAsyncObserver observer);

}  // namespace tallyra
