// The tests' one HTTP server: on 127.0.0.1 and a port of its own, served on
// threads of the test, in one of three modes:
//   - cpp-httplib over plain HTTP (the default) or over TLS (Tls{...}): the
//     test adds its routes to routes(), and every request that reaches the
//     server is recorded;
//   - raw (Raw{script}): each accepted connection is handed to the script,
//     one at a time, for answers no library would give (slow, truncated,
//     reset, not HTTP); without a script nothing is ever accepted, so the
//     kernel completes the handshake and the request sits unread.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "UniqueFd.h"

namespace tallyra::test {

// What one request looked like when it reached the server.
struct RecordedRequest {
    std::string method;
    std::string path;
    std::string target;  // path and query exactly as sent
    std::string body;
    httplib::Headers headers;
    httplib::Params params;  // the query, decoded by the server
    int remotePort = 0;      // the client's port: one per connection

    static RecordedRequest of(const httplib::Request& req);

    bool hasParam(const std::string& k) const { return params.count(k) != 0; }
    std::string param(const std::string& k) const {
        const auto it = params.find(k);
        return it == params.end() ? std::string() : it->second;
    }
    std::optional<std::string> header(const std::string& k) const {
        const auto it = headers.find(k);
        if (it == headers.end()) return std::nullopt;
        return it->second;
    }
};

class LoopbackServer {
  public:
    // Serves one accepted connection of the raw mode; `stopping` is set
    // when the server is being stopped. The connection is closed when the
    // script returns.
    using Script = std::function<void(int fd, const std::atomic<bool>& stopping)>;
    struct Tls {
        std::string certificate;  // PEM files
        std::string key;
    };
    struct Raw {
        Script script;
    };

    LoopbackServer();
    explicit LoopbackServer(const Tls& tls);
    explicit LoopbackServer(Raw raw);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // The cpp-httplib server, to add routes to (not in the raw mode).
    httplib::Server& routes();

    // Binds a free port and starts serving; returns the origin, e.g.
    // "http://127.0.0.1:4711" ("https://..." over TLS).
    std::string start();
    // Stops serving (also done on destruction).
    void stop();
    std::string origin() const;
    int port() const { return port_; }

    // The requests that reached the server, in the order they arrived. A
    // request's body is there once its handler has run, before its answer
    // goes out.
    std::vector<RecordedRequest> requests() const;
    // Requests that have arrived (their handlers may still run); in the raw
    // mode, connections accepted.
    std::size_t count() const;
    std::size_t countTo(const std::string& path) const;

  private:
    void record();
    void serveRaw();

    std::unique_ptr<httplib::Server> server_;  // nothing in the raw mode
    Script script_;
    bool tls_ = false;
    UniqueFd listener_;  // the raw mode's
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> accepted_{0};
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<RecordedRequest> requests_;
    std::map<const httplib::Request*, std::size_t> inProgress_;  // to the record of each
};

// For raw scripts: reads a request's head, up to the blank line, for at most
// `limit`; returns what arrived.
std::string readHead(int fd, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Reads a request's head and as much body as its Content-Length announces
// (until the client stops sending); returns what arrived.
std::string readRequest(int fd);

}  // namespace tallyra::test
