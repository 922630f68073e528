// Reading the configuration file: good files give the values, bad ones an
// error that names the file, the line and what is wrong.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include "Installation.h"
#include "TestSupport.h"

namespace tallyra {
namespace {

const std::string kGood =
    "# installation values\n"
    "cipher_key = 0123456789abcdef\n"
    "cipher_iv=fedcba9876543210\n"
    "\n"
    "   cloud_api_origin = https://api.example.test\n"
    "device_api_origin = https://device.example.test:8443\n"
    "dashboard_origin = https://dashboard.example.test\n"
    "service_site_url = https://www.example.test/services?lang=en\n";

TEST(Configuration, GoodFiles) {
    std::string error;
    auto c = parseConfiguration(kGood, "/etc/x.conf", &error);
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->cipherKey, "0123456789abcdef");
    EXPECT_EQ(c->cipherIv, "fedcba9876543210");
    EXPECT_EQ(c->cloudApiOrigin, "https://api.example.test");
    EXPECT_EQ(c->deviceApiOrigin, "https://device.example.test:8443");
    EXPECT_EQ(c->dashboardOrigin, "https://dashboard.example.test");
    EXPECT_EQ(c->serviceSiteUrl, "https://www.example.test/services?lang=en");
    EXPECT_FALSE(c->caFile);

    c = parseConfiguration(kGood + "ca_file = /etc/corvelion/ca.pem\r\n", "/etc/x.conf", &error);
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->caFile.value_or(""), "/etc/corvelion/ca.pem");
}

TEST(Configuration, BadFilesNameFileLineAndReason) {
    auto replace = [](const std::string& what, const std::string& with) {
        std::string s = kGood;
        s.replace(s.find(what), what.size(), with);
        return s;
    };
    const std::pair<std::string, std::string> cases[] = {
        {kGood + "colour = blue\n", "/etc/x.conf:9: unknown key 'colour'"},
        {kGood + "just some words\n", "/etc/x.conf:9: malformed line"},
        {kGood + " = value\n", "/etc/x.conf:9: malformed line (no key"},
        {kGood + "cipher_iv = fedcba9876543210\n", "/etc/x.conf:9: duplicate key 'cipher_iv'"},
        {replace("cipher_iv=fedcba9876543210\n", ""),
         "/etc/x.conf: missing required key 'cipher_iv'"},
        {replace("0123456789abcdef", "0123456789abcdef0"),
         "/etc/x.conf:2: 'cipher_key' must be exactly 16"},
        {replace("0123456789abcdef", "short"), "/etc/x.conf:2: 'cipher_key' must be exactly 16"},
        {replace("https://api.example.test", ""),
         "/etc/x.conf:5: empty value for 'cloud_api_origin'"},
        {replace("https://api.example.test", "api.example.test"),
         "/etc/x.conf:5: 'cloud_api_origin' must be an https:// address (http:// only for a "
         "loopback host)"},
        {"", "/etc/x.conf: missing required key"},
        {kGood + "ca_file = ca.pem\n", "/etc/x.conf:9: 'ca_file' must be an absolute path"},
        {kGood + "ca_file = /etc/ca\x01.pem\n",
         "/etc/x.conf:9: 'ca_file' must be an absolute path"},
    };
    for (const auto& [text, message] : cases) {
        std::string error;
        EXPECT_FALSE(parseConfiguration(text, "/etc/x.conf", &error));
        EXPECT_EQ(error.rfind(message, 0), 0u) << "got: " << error << "\nwanted: " << message;
    }
}

TEST(Configuration, UnreadableFileIsNamed) {
    test::TempDir dir;
    std::string error;
    EXPECT_FALSE(readConfiguration(dir.file("absent.conf"), &error));
    EXPECT_NE(error.find(dir.file("absent.conf") + ": cannot read configuration file"),
              std::string::npos)
        << error;

    test::writeConfigurationFile(dir.file("t.conf"), test::testConfiguration());
    auto c = readConfiguration(dir.file("t.conf"), &error);
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->cipherKey, test::kTestCipherKey);
}

// The good file with the value of `key` replaced.
std::string withValue(const std::string& key, const std::string& value) {
    std::string s = kGood;
    const auto at = s.find(key);
    const auto eq = s.find('=', at);
    const auto end = s.find('\n', eq);
    s.replace(eq + 1, end - eq - 1, " " + value);
    return s;
}

struct ValueCase {
    std::string value;
    std::string expected;  // the value read, or the start of the error after "FILE:LINE: "
    bool good;
};

void expectValues(const std::string& key, int line, const std::vector<ValueCase>& cases,
                  std::string (*read)(const Configuration&)) {
    for (const auto& c : cases) {
        SCOPED_TRACE(key + " = " + c.value);
        std::string error;
        const auto config = parseConfiguration(withValue(key, c.value), "/etc/x.conf", &error);
        if (c.good) {
            ASSERT_TRUE(config) << error;
            EXPECT_EQ(read(*config), c.expected);
        } else {
            EXPECT_FALSE(config);
            const std::string wanted = "/etc/x.conf:" + std::to_string(line) + ": " + c.expected;
            EXPECT_EQ(error.rfind(wanted, 0), 0u) << "got: " << error << "\nwanted: " << wanted;
        }
    }
}

// Every origin is scheme, host and optional port, and nothing after them but
// one "/" (dropped, so that request paths appended to it start with one
// slash); clear text only to a loopback host.
TEST(Configuration, OriginsAreCheckedWhole) {
    const std::string https = "must be an https:// address (http:// only for a loopback host)";
    const struct {
        const char* key;
        int line;
        std::string (*read)(const Configuration&);
    } keys[] = {
        {"cloud_api_origin", 5, [](const Configuration& c) { return c.cloudApiOrigin; }},
        {"device_api_origin", 6, [](const Configuration& c) { return c.deviceApiOrigin; }},
        {"dashboard_origin", 7, [](const Configuration& c) { return c.dashboardOrigin; }},
    };
    for (const auto& k : keys) {
        const std::string name = std::string("'") + k.key + "' ";
        const std::string origin = name + "must be an origin";
        expectValues(k.key, k.line,
                     {
                         {"https://api.example.test", "https://api.example.test", true},
                         {"https://api.example.test/", "https://api.example.test", true},
                         {"https://api.example.test:8443/", "https://api.example.test:8443", true},
                         {"https://[2001:db8::1]:443", "https://[2001:db8::1]:443", true},
                         {"http://127.0.0.1:8080/", "http://127.0.0.1:8080", true},
                         {"http://127.4.5.6", "http://127.4.5.6", true},
                         {"http://localhost:1", "http://localhost:1", true},
                         {"http://[::1]:9", "http://[::1]:9", true},
                         {"http://api.example.test", name + https, false},
                         {"http://10.0.0.1:80", name + https, false},
                         {"http://128.0.0.1", name + https, false},
                         {"http://127.0.0.1.example.test", name + https, false},
                         {"http://[::2]", name + https, false},
                         {"ftp://api.example.test", name + https, false},
                         {"HTTPS://api.example.test", name + https, false},
                         {"https://api.example.test # the cloud", origin, false},
                         {"https://api.example.test x", origin, false},
                         {"https://api.example.test/v1", origin, false},
                         {"https://api.example.test//", origin, false},
                         {"https://api.example.test?x=1", origin, false},
                         {"https://api.example.test#top", origin, false},
                         {"https://user@api.example.test", origin, false},
                         {"https://", origin, false},
                         {"https:///", origin, false},
                         {"https://api.example.test:", origin, false},
                         {"https://api.example.test:0", origin, false},
                         {"https://api.example.test:65536", origin, false},
                         {"https://api.example.test:84a3", origin, false},
                         {"https://api..example.test", origin, false},
                         {"https://[::1", origin, false},
                         {"https://[fe80::1%eth0]", origin, false},
                         {std::string("http://[::1\0\0]:9", 16), origin, false},
                     },
                     k.read);
    }
}

// The service's page is a whole address: its path and query stay, only its
// scheme and host are held to the origin rules, and it is one word.
TEST(Configuration, ServiceSiteUrlIsAPageAddress) {
    const std::string https =
        "'service_site_url' must be an https:// address (http:// only for a loopback host)";
    const std::string address = "'service_site_url' must be";
    expectValues("service_site_url", 8,
                 {
                     {"https://www.example.test/", "https://www.example.test/", true},
                     {"https://www.example.test:8443/a/b?c=d#e",
                      "https://www.example.test:8443/a/b?c=d#e", true},
                     {"https://www.example.test", "https://www.example.test", true},
                     {"http://127.0.0.1:9/services", "http://127.0.0.1:9/services", true},
                     {"http://www.example.test/services", https, false},
                     {"https:///services", address, false},
                     {"https://www.example.test/services # our page", address, false},
                     {"https://www.example.test:x/", address, false},
                 },
                 [](const Configuration& c) { return c.serviceSiteUrl; });
}

TEST(Configuration, ProxyIsAnAddressWithHostAndPort) {
    std::string error;
    auto c = parseConfiguration(kGood, "/etc/x.conf", &error);
    ASSERT_TRUE(c) << error;
    EXPECT_FALSE(c->proxy) << "no proxy key: requests go direct";

    const std::string proxy = "'proxy' must be an http://, https:// or socks5:// address";
    const std::vector<ValueCase> cases = {
        {"http://proxy.example.test:3128", "http://proxy.example.test:3128", true},
        {"http://proxy.example.test:3128/", "http://proxy.example.test:3128", true},
        {"https://proxy.example.test", "https://proxy.example.test", true},
        {"socks5://127.0.0.1:1080", "socks5://127.0.0.1:1080", true},
        {"http://[2001:db8::2]:8080", "http://[2001:db8::2]:8080", true},
        {"proxy.example.test:3128", proxy, false},
        {"ftp://proxy.example.test", proxy, false},
        {"http://user:secret@proxy.example.test:3128", proxy, false},
        {"http://proxy.example.test:3128/path", proxy, false},
        {"http://proxy.example.test:3128 # the shop's proxy", proxy, false},
        {"http://proxy.example.test:99999", proxy, false},
        {"http://", proxy, false},
    };
    for (const auto& v : cases) {
        SCOPED_TRACE("proxy = " + v.value);
        c = parseConfiguration(kGood + "proxy = " + v.value + "\n", "/etc/x.conf", &error);
        if (v.good) {
            ASSERT_TRUE(c) << error;
            EXPECT_EQ(c->proxy.value_or(""), v.expected);
        } else {
            EXPECT_FALSE(c);
            EXPECT_EQ(error.rfind("/etc/x.conf:9: " + v.expected, 0), 0u) << error;
        }
    }
    c = parseConfiguration(
        kGood + "proxy = http://p.example.test:1\nproxy = http://p.example.test:2\n", "/etc/x.conf",
        &error);
    EXPECT_FALSE(c);
    EXPECT_EQ(error, "/etc/x.conf:10: duplicate key 'proxy'");
}

// Only a regular file is read, without blocking, and only up to 64 KiB:
// anything else is refused with the reason, never read as an empty file.
TEST(Configuration, OnlyASmallRegularFileIsRead) {
    test::TempDir dir;
    const std::string fifo = dir.file("fifo.conf");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string socketPath = dir.file("socket.conf");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::listen(sock, 1);

    // Exactly at the limit is still read; one byte more is not.
    std::string atLimit = kGood + "#";
    atLimit += std::string(std::size_t{64} * 1024 - atLimit.size() - 1, 'x') + "\n";
    ASSERT_EQ(atLimit.size(), 64u * 1024u);
    test::writeFile(dir.file("at-limit.conf"), atLimit);
    test::writeFile(dir.file("over-limit.conf"), atLimit + "\n");
    std::string error;
    EXPECT_TRUE(readConfiguration(dir.file("at-limit.conf"), &error)) << error;

    const std::pair<std::string, std::string> cases[] = {
        {dir.path(), "not a regular file (a directory)"},
        {fifo, "not a regular file (a FIFO)"},
        {socketPath, "not a regular file (a socket)"},
        {"/dev/null", "not a regular file (a character device)"},
        {dir.file("over-limit.conf"), "larger than 64 KiB"},
        {dir.file("absent.conf"), "No such file or directory"},
    };
    for (const auto& [path, reason] : cases) {
        SCOPED_TRACE(path);
        error.clear();
        EXPECT_FALSE(readConfiguration(path, &error));
        EXPECT_EQ(error,
                  std::string(path).append(": cannot read configuration file: ").append(reason));
    }
    ::close(sock);
}

}  // namespace
}  // namespace tallyra

namespace tallyra {
namespace {

// The shipped example as it stands is refused for its placeholders, naming
// the line of each; with values of the administrator's own in their place it
// is a valid file.
TEST(Configuration, ShippedExampleIsValidOnceItsPlaceholdersAreReplaced) {
    const std::string path = test::sourcePath("packaging/tallyra.conf.example");
    std::string text = test::readFile(path);
    const auto lineOf = [&text](const std::string& start) {
        const auto at = text.find("\n" + start);
        return std::to_string(std::count(text.begin(), text.begin() + at + 1, '\n') + 1);
    };
    std::string error;
    EXPECT_FALSE(readConfiguration(path, &error));
    EXPECT_EQ(error, path + ":" + lineOf("cipher_key = ") +
                         ": 'cipher_key' still holds the placeholder of the example; make a value "
                         "of its own (openssl rand -hex 8 gives 16 characters)");
    const auto replace = [&text](const std::string& from, const std::string& to) {
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at))
            text.replace(at, from.size(), to);
    };
    replace("CHANGE-ME-16char", "0123456789abcdef");
    EXPECT_FALSE(parseConfiguration(text, "tallyra.conf.example", &error));
    EXPECT_EQ(error, "tallyra.conf.example:" + lineOf("cipher_iv = ") +
                         ": 'cipher_iv' still holds the placeholder of the example; make a value "
                         "of its own (openssl rand -hex 8 gives 16 characters)");
    replace("CHANGE-ME-16-iv!", "fedcba9876543210");
    EXPECT_FALSE(parseConfiguration(text, "tallyra.conf.example", &error));
    EXPECT_EQ(error, "tallyra.conf.example:" + lineOf("cloud_api_origin = ") +
                         ": 'cloud_api_origin' still names the example's placeholder host "
                         "'api.cloud.example'; set the service's own address");
    replace(".cloud.example", ".shop-service.test");
    const auto c = parseConfiguration(text, "tallyra.conf.example", &error);
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->cipherKey.size(), 16u);
    EXPECT_FALSE(c->caFile);
    EXPECT_FALSE(c->proxy);

    // Its commented examples of the optional keys are valid values too.
    for (const std::string key : {"ca_file", "proxy"}) {
        const auto at = text.find("\n# " + key + " = ");
        ASSERT_NE(at, std::string::npos) << key;
        text.erase(at + 1, 2);
    }
    const auto all = parseConfiguration(text, "tallyra.conf.example", &error);
    ASSERT_TRUE(all) << error;
    EXPECT_EQ(all->caFile.value_or(""), "/etc/corvelion/ca.pem");
    EXPECT_EQ(all->proxy.value_or(""), "http://proxy.shop.example:3128");
}

}  // namespace
}  // namespace tallyra
