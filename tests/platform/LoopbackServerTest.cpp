// The tests' loopback server itself: what it records, and when, for the
// tests that count on it (the cloud client's, ferryd's, the Http layer's).
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>

#include "Http.h"
#include "LoopbackServer.h"

namespace tallyra {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;

HttpRequest request(const std::string& url, const std::string& method,
                    const std::string& body = "") {
    HttpRequest r;
    r.url = url;
    r.method = method;
    r.body = body;
    r.idleTimeout = 5s;
    return r;
}

TEST(LoopbackServer, EveryRequestIsRecordedWholeBeforeItsAnswerGoesOut) {
    LoopbackServer server;
    // Starts at 0 and is set only inside the handler, so the later check for 1 shows both that the
    // handler ran and that its request was already counted.
    std::size_t countInHandler = 0;
    server.routes().Post("/devices", [&](const httplib::Request&, httplib::Response& res) {
        countInHandler = server.count();
        res.set_content("{}", "application/json");
    });
    const std::string origin = server.start();
    // rfind with position 0 can match only at the start, which makes this a prefix test; the port
    // after it is left open.
    EXPECT_EQ(origin.rfind("http://127.0.0.1:", 0), 0u) << origin;

    HttpClient client;
    // The query holds an escaped ampersand: target must keep k%26 as it was sent, while param
    // gives the decoded k&.
    HttpRequest post = request(origin + "/devices?key=k%26&session=s", "POST", "the body");
    post.setHeader("X-Test", "1");
    const auto answered = client.send(post);
    ASSERT_TRUE(answered.ok()) << answered.error().description;
    EXPECT_EQ(countInHandler, 1u) << "the request in its handler was not counted yet";
    // Nothing routes this one: it is recorded all the same.
    const auto unrouted = client.send(request(origin + "/nowhere", "PUT", "other"));
    // ok() holds for an answer with an error status too, so the 404 is checked apart.
    ASSERT_TRUE(unrouted.ok());
    EXPECT_EQ(unrouted.response().status, 404);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/devices");
    EXPECT_EQ(requests[0].target, "/devices?key=k%26&session=s");
    EXPECT_EQ(requests[0].body, "the body");
    EXPECT_EQ(requests[0].param("key"), "k&");
    EXPECT_EQ(requests[0].header("X-Test"), "1");
    EXPECT_FALSE(requests[0].header("X-Absent"));
    EXPECT_EQ(requests[1].method, "PUT");
    EXPECT_EQ(requests[1].body, "other");
    // The same client port on both requests shows that the second one went over the connection the
    // first had opened.
    EXPECT_EQ(requests[1].remotePort, requests[0].remotePort) << "one client, one connection";
    EXPECT_EQ(server.countTo("/devices"), 1u);
    EXPECT_EQ(server.count(), 2u);
}

TEST(LoopbackServer, TheRawModeHandsEachConnectionToItsScript) {
    LoopbackServer server(LoopbackServer::Raw{[](int fd, const std::atomic<bool>&) {
        // The script sends the request head back as the body, so the client can check what reached
        // the server. Content-Length is the size of that head, and MSG_NOSIGNAL keeps a connection
        // already closed by the client from raising SIGPIPE.
        const std::string head = test::readHead(fd);
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(head.size()) +
            "\r\nConnection: close\r\n\r\n" + head;
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }});
    const std::string origin = server.start();
    for (int i = 0; i < 2; ++i) {
        // A new client in each round brings its own connection, and connections are what count()
        // counts in this mode: two rounds, two connections.
        HttpClient client;
        const auto result = client.send(request(origin + "/raw/" + std::to_string(i), "GET"));
        ASSERT_TRUE(result.ok()) << result.error().description;
        EXPECT_EQ(
            result.response().body.rfind("GET /raw/" + std::to_string(i) + " HTTP/1.1\r\n", 0), 0u)
            << result.response().body;
    }
    EXPECT_EQ(server.count(), 2u);
    EXPECT_TRUE(server.requests().empty()) << "the raw mode records connections, not requests";
}

}  // namespace
}  // namespace tallyra
