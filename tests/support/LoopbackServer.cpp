/*
 * Runs an HTTP or TLS server, or a bare listening socket, on loopback in a background thread, and
 * keeps what arrived for the test to inspect. Whether server_ is set decides between the library
 * and the raw path in start, stop, routes and count. With the library, hooks around the routes
 * fill a list guarded by a mutex; in raw mode an atomic counter takes its place. A test constructs
 * the server, adds routes if it has any, calls start, and reads the records while it runs or
 * afterwards.
 */
#include "LoopbackServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "TestSupport.h"

namespace tallyra::test {

using namespace std::chrono_literals;

RecordedRequest RecordedRequest::of(const httplib::Request& req) {
    return {req.method, req.path, req.target, req.body, req.headers, req.params, req.remote_port};
}

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()) { record(); }

LoopbackServer::LoopbackServer(const Tls& tls)
    : server_(std::make_unique<httplib::SSLServer>(tls.certificate.c_str(), tls.key.c_str())),
      tls_(true) {
    // This marks the test as failed but does not end it, so construction goes on.
    EXPECT_TRUE(server_->is_valid())
        << "cannot serve TLS with " << tls.certificate << " and " << tls.key;
    record();
}

// Leaving server_ null is what selects the raw mode.
LoopbackServer::LoopbackServer(Raw raw) : script_(std::move(raw.script)) {}

// The thread must be joined before the members go: destroying a joinable std::thread ends the
// process.
LoopbackServer::~LoopbackServer() { stop(); }

// Each request is recorded as it arrives (its handlers may look at the
// record), and completed with its body once the handlers have run, before
// the answer is written.
void LoopbackServer::record() {
    // Many requests on one connection (a daemon's whole pass), answered at once.
    server_->set_keep_alive_max_count(100000);
    server_->set_tcp_nodelay(true);
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        std::lock_guard lock(mutex_);
        // The index is taken before the push, so it is that of the new record. An index stays
        // right when the vector grows and moves its elements, where a pointer would not.
        inProgress_[&req] = requests_.size();
        requests_.push_back(RecordedRequest::of(req));
        // Unhandled lets the request go on to the test's routes.
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server_->set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        std::lock_guard lock(mutex_);
        const auto it = inProgress_.find(&req);
        if (it == inProgress_.end()) return;  // a request the server could not read
        requests_[it->second].body = req.body;
        // A later request may live at the same address, so the entry must not outlast this one.
        inProgress_.erase(it);
    });
}

httplib::Server& LoopbackServer::routes() {
    if (!server_) throw std::logic_error("a raw loopback server has no routes");
    return *server_;
}

std::string LoopbackServer::start() {
    if (server_) {
        port_ = server_->bind_to_any_port("127.0.0.1");
        EXPECT_GT(port_, 0) << "cannot bind a loopback port";
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        // stop() before the accept loop runs would be lost and leave it running.
        EXPECT_TRUE(waitFor([this] { return server_->is_running(); }, 5s));
        return origin();
    }
    // The address leaves the port at zero, so bind picks a free one; getsockname then writes it
    // back into address, from which port_ is read.
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 8) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "cannot listen on loopback: " << std::strerror(errno);
    }
    port_ = ntohs(address.sin_port);
    // With no script there is no thread, and connections wait in the kernel's backlog.
    if (script_) thread_ = std::thread([this] { serveRaw(); });
    return origin();
}

void LoopbackServer::serveRaw() {
    while (!stopping_) {
        pollfd p{listener_.get(), POLLIN, 0};
        // The 20 ms limit brings the loop back to its check of stopping_; a plain blocking accept
        // could wait forever and hold up stop().
        if (::poll(&p, 1, 20) <= 0) continue;
        const UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.valid()) continue;
        // Counted before the script runs, so a test can see a connection that is still being
        // served.
        ++accepted_;
        // The script runs on this thread, so one that ignores its stopping flag keeps the join in
        // stop() waiting.
        script_(connection.get(), stopping_);
    }
}

// The flag is set first so that the raw loop and a running script can see it, then the library is
// told to stop, and only then is the thread joined. A second call finds nothing to join, so the
// destructor may follow an explicit stop.
void LoopbackServer::stop() {
    stopping_ = true;
    if (server_ && thread_.joinable()) server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string LoopbackServer::origin() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t LoopbackServer::count() const {
    if (!server_) return accepted_;
    std::lock_guard lock(mutex_);
    return requests_.size();
}

// Compares the path without its query. In raw mode nothing is recorded, so the result is 0.
std::size_t LoopbackServer::countTo(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : requests_) n += r.path == path ? 1 : 0;
    return n;
}

// The result can run past the blank line, since a read takes up to 1024 bytes at once. On a
// timeout or a closed connection it is whatever came so far, so callers must expect a partial
// head.
std::string readHead(int fd, std::chrono::milliseconds limit) {
    std::string head;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (head.find("\r\n\r\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buffer[1024];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return head;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    return head;
}

// There is no time limit here: recv blocks until the announced bytes are in, the client closes or
// an error occurs.
std::string readRequest(int fd) {
    std::string request;
    char buffer[4096];
    // The headers, then as much body as they announce.
    std::size_t wanted = std::string::npos;
    while (wanted == std::string::npos || request.size() < wanted) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
        const auto end = request.find("\r\n\r\n");
        if (wanted == std::string::npos && end != std::string::npos) {
            const auto field = request.find("Content-Length: ");
            // 16 is the length of the searched text, space included, and the match is
            // case-sensitive. Without the field the body counts as empty.
            const std::size_t body = field == std::string::npos
                                         ? 0
                                         : std::strtoul(request.c_str() + field + 16, nullptr, 10);
            // The 4 covers the blank line's own bytes: with the blank line found at 100 and a body
            // of 20, reading goes on until 124 bytes are there.
            wanted = end + 4 + body;
        }
    }
    return request;
}

}  // namespace tallyra::test
