// A raw loopback service that keeps its connections alive and answers every
// request but one: that one it reads whole and then closes the connection
// without a word, as a service does that ends a kept-alive connection right
// after it took a request in. Whether the client sent that request again is
// what the tests of the HTTP layer and of ferryd's pass look at, so the
// server keeps the body of every request that reached it, in order.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "LoopbackServer.h"

namespace tallyra::test {

class ReadThenCloseServer {
  public:
    // Request number `unanswered` (from 0, over all connections) is read and
    // left without an answer; any other gets 200 with `answer` (JSON). Give
    // it a number past the first so that it arrives on a reused connection.
    ReadThenCloseServer(std::size_t unanswered, std::string answer)
        : unanswered_(unanswered),
          answer_(std::move(answer)),
          server_(LoopbackServer::Raw{
              [this](int fd, const std::atomic<bool>& stopping) { serve(fd, stopping); }}) {
        server_.start();
    }
    ReadThenCloseServer(const ReadThenCloseServer&) = delete;
    ReadThenCloseServer& operator=(const ReadThenCloseServer&) = delete;

    std::string origin() const { return server_.origin(); }
    // The body of each request that arrived, the unanswered one included.
    std::vector<std::string> bodies() const {
        std::lock_guard lock(mutex_);
        return bodies_;
    }

  private:
    void serve(int fd, const std::atomic<bool>& stopping) {
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
            "Content-Length: " +
            std::to_string(answer_.size()) + "\r\n\r\n" + answer_;
        while (!stopping) {
            const std::string request = readRequest(fd);
            if (request.empty()) return;  // the client closed its connection
            const auto head = request.find("\r\n\r\n");
            std::size_t number = 0;
            {
                std::lock_guard lock(mutex_);
                number = bodies_.size();
                bodies_.push_back(head == std::string::npos ? std::string()
                                                            : request.substr(head + 4));
            }
            if (number == unanswered_) return;  // closed: read, never answered
            if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
        }
    }

    const std::size_t unanswered_;
    const std::string answer_;
    mutable std::mutex mutex_;
    std::vector<std::string> bodies_;
    LoopbackServer server_;  // last: its thread stops before what it uses goes
};

}  // namespace tallyra::test
