// Reading the configuration file: good files give the values, bad ones an
// error that names the file, the line and what is wrong.
#include <gtest/gtest.h>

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
        {replace("cipher_iv=fedcba9876543210\n", ""), "/etc/x.conf: missing required key 'cipher_iv'"},
        {replace("0123456789abcdef", "0123456789abcdef0"),
         "/etc/x.conf:2: 'cipher_key' must be exactly 16"},
        {replace("0123456789abcdef", "short"), "/etc/x.conf:2: 'cipher_key' must be exactly 16"},
        {replace("https://api.example.test", ""), "/etc/x.conf:5: empty value for 'cloud_api_origin'"},
        {replace("https://api.example.test", "api.example.test"),
         "/etc/x.conf:5: 'cloud_api_origin' must be an http:// or https:// address"},
        {"", "/etc/x.conf: missing required key"},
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
    EXPECT_NE(error.find(dir.file("absent.conf") + ": cannot read configuration file"), std::string::npos)
        << error;

    test::writeConfigurationFile(dir.file("t.conf"), test::testConfiguration());
    auto c = readConfiguration(dir.file("t.conf"), &error);
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->cipherKey, test::kTestCipherKey);
}

}  // namespace
}  // namespace tallyra

namespace tallyra {
namespace {

TEST(Configuration, ShippedExampleIsAValidFile) {
    std::string error;
    const auto c = readConfiguration(test::sourcePath("packaging/tallyra.conf.example"), &error);
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->cipherKey.size(), 16u);
    EXPECT_FALSE(c->caFile);
}

}  // namespace
}  // namespace tallyra
