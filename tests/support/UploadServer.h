// The device upload API on loopback, for the tests of ferryd and of the
// tools that wake it: a LoopbackServer that records every upload and
// answers each with what the test's responder says (an acceptance when it
// has none).
#pragma once

#include <httplib.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "LoopbackServer.h"

namespace tallyra::test {

class UploadServer {
  public:
    using Responder = std::function<void(const RecordedRequest&, httplib::Response&)>;

    UploadServer() {
        auto handle = [this](const httplib::Request& req, httplib::Response& res) {
            Responder responder;
            {
                std::lock_guard lock(mutex_);
                responder = responder_;
            }
            if (responder) {
                responder(RecordedRequest::of(req), res);
            } else {
                res.set_content(R"({"result":"ok"})", "application/json");
            }
        };
        server_.routes().Post(".*", handle);
        server_.routes().Get(".*", handle);
        server_.start();
    }
    UploadServer(const UploadServer&) = delete;
    UploadServer& operator=(const UploadServer&) = delete;

    std::string origin() const { return server_.origin(); }
    void setResponder(Responder responder) {
        std::lock_guard lock(mutex_);
        responder_ = std::move(responder);
    }
    std::vector<RecordedRequest> uploads() const { return server_.requests(); }
    std::size_t count() const { return server_.count(); }

  private:
    std::mutex mutex_;
    Responder responder_;
    LoopbackServer server_;  // last: stopped before what its handlers use goes
};

}  // namespace tallyra::test
