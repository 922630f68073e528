#include "HttpAsync.h"

#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "Dispatch.h"

namespace tallyra {

namespace {

std::mutex gObserverMutex;
HttpAsyncObserver gObserver;

HttpAsyncObserver currentObserver() {
    std::lock_guard lock(gObserverMutex);
    return gObserver;
}

// Runs the handler between the observer's two events, on the current thread.
void runHandler(const HttpResponseHandler& handler, HttpResult result) {
    const HttpAsyncObserver observer = currentObserver();
    if (observer.handlerWillRun) observer.handlerWillRun();
    if (handler) handler(std::move(result));
    if (observer.handlerDidReturn) observer.handlerDidReturn();
}

void deliver(HandlerQueue queue, HttpResponseHandler handler, HttpResult result) {
    if (queue == HandlerQueue::kMain) {
        mainQueue().post([handler = std::move(handler), result = std::move(result)]() mutable {
            runHandler(handler, std::move(result));
        });
    } else {
        // The worker thread serves this one request only, so it is the
        // request's own queue: the handler runs on it, off the main thread.
        runHandler(handler, std::move(result));
    }
}

}  // namespace

void setHttpAsyncObserver(HttpAsyncObserver observer) {
    std::lock_guard lock(gObserverMutex);
    gObserver = std::move(observer);
}

void sendAsynchronous(HttpRequest request, HttpOptions options, HandlerQueue queue,
                      HttpResponseHandler handler) {
    const HttpAsyncObserver observer = currentObserver();
    if (observer.willSend) observer.willSend(request);

    auto work = [request = std::move(request), options = std::move(options), queue,
                 handler]() mutable {
        // The client (and its connection) lives only as long as the transfer.
        HttpResult result = HttpClient(std::move(options)).send(request);
        deliver(queue, std::move(handler), std::move(result));
    };
    try {
        std::thread(std::move(work)).detach();
    } catch (const std::system_error& e) {
        // No thread for the transfer: the caller still hears back, later and
        // never inside this call.
        deliver(HandlerQueue::kMain, std::move(handler),
                HttpResult::failure(
                    Error{kURLErrorDomain, kURLErrorUnknown,
                          std::string("cannot start the transfer (") + e.what() + ")"}));
    }
}

}  // namespace tallyra
