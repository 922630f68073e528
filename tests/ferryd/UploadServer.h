// Test helper of the ferryd tests: a real HTTP server on loopback that plays
// the device upload API.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tallyra::test {

struct ReceivedUpload {
    std::string method;
    std::string path;
    std::string body;
    std::string contentType;
    std::string contentLength;
    int remotePort = 0;
};

class UploadServer {
public:
    using Responder = std::function<void(const ReceivedUpload&, httplib::Response&)>;

    UploadServer() {
        server_.set_keep_alive_max_count(100000);
        server_.set_tcp_nodelay(true);
        auto handle = [this](const httplib::Request& req, httplib::Response& res) {
            ReceivedUpload upload{req.method,
                                  req.path,
                                  req.body,
                                  req.get_header_value("Content-Type"),
                                  req.get_header_value("Content-Length"),
                                  req.remote_port};
            Responder responder;
            {
                std::lock_guard lock(mutex_);
                uploads_.push_back(upload);
                responder = responder_;
            }
            if (responder) {
                responder(upload, res);
            } else {
                res.set_content(R"({"result":"ok"})", "application/json");
            }
        };
        server_.Post(".*", handle);
        server_.Get(".*", handle);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() before the accept loop runs would be lost and leave it running.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~UploadServer() {
        server_.stop();
        thread_.join();
    }
    UploadServer(const UploadServer&) = delete;
    UploadServer& operator=(const UploadServer&) = delete;

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void setResponder(Responder responder) {
        std::lock_guard lock(mutex_);
        responder_ = std::move(responder);
    }
    std::vector<ReceivedUpload> uploads() const {
        std::lock_guard lock(mutex_);
        return uploads_;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return uploads_.size();
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<ReceivedUpload> uploads_;
    Responder responder_;
};

}  // namespace tallyra::test
