// Link URLs, token redaction, server-name checks and the system root loader: no sockets.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "relay/link_options.hpp"
#include "relay/link_url.hpp"
#include "relay/server_name.hpp"
#include "test_support.hpp"

namespace korvane {
namespace {

struct EncodeCase {
  const char* name;
  std::string input;
  std::string expected;
};

class PercentEncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(PercentEncodeTest, EncodesByteByByte) {
  EXPECT_EQ(percentEncode(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, PercentEncodeTest,
    ::testing::Values(
        EncodeCase{"Ampersand", "a&b", "a%26b"}, EncodeCase{"Equals", "a=b", "a%3Db"},
        EncodeCase{"Space", "a b", "a%20b"}, EncodeCase{"Plus", "a+b", "a%2Bb"},
        EncodeCase{"Slash", "a/b", "a%2Fb"},
        EncodeCase{"Chinese", "\xE4\xB8\xAD\xE6\x96\x87", "%E4%B8%AD%E6%96%87"},
        EncodeCase{"Unreserved", "AZaz09-._~", "AZaz09-._~"}, EncodeCase{"Empty", "", ""},
        EncodeCase{"PercentAndHash", "%#?", "%25%23%3F"},
        EncodeCase{"ControlAndHighBytes", std::string("\x00\x1f\x7f\xff", 4), "%00%1F%7F%FF"}),
    [](const auto& info) { return std::string(info.param.name); });

struct UrlCase {
  const char* name;
  std::string url;
  std::string expected;
};

class LinkUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(LinkUrlTest, HasTheExactForm) { EXPECT_EQ(GetParam().url, GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Roles, LinkUrlTest,
    ::testing::Values(
        UrlCase{"Agent", agentUrl("wss://relay.example", "R58M12", "tok"),
                "wss://relay.example/?role=agent&deviceId=R58M12&token=tok"},
        UrlCase{"AgentTokenCannotAddKeys", agentUrl("wss://r", "d", "a&role=x=y"),
                "wss://r/?role=agent&deviceId=d&token=a%26role%3Dx%3Dy"},
        UrlCase{"AgentSerialWithSpaceAndColon", agentUrl("wss://r", "192.168.1.5:5555 x", "t"),
                "wss://r/?role=agent&deviceId=192.168.1.5%3A5555%20x&token=t"},
        UrlCase{"AgentEmptyToken", agentUrl("wss://r", "d", ""),
                "wss://r/?role=agent&deviceId=d&token="},
        UrlCase{"AdbAgentKeyOrder", adbAgentUrl("wss://r:8443", "dev 1", "c/1+2", "\xE4\xB8\xAD"),
                "wss://r:8443/?role=adb-agent&deviceId=dev%201&connId=c%2F1%2B2&token=%E4%B8%AD"},
        UrlCase{"AdbClientPort", adbClientUrl("wss://r", 5555, "-._~"),
                "wss://r/?role=adb-client&port=5555&token=-._~"},
        UrlCase{"AdbClientPortNotPadded", adbClientUrl("wss://r", 7, ""),
                "wss://r/?role=adb-client&port=7&token="},
        UrlCase{"AdbClientLargestPort", adbClientUrl("wss://r", 65535, "a b"),
                "wss://r/?role=adb-client&port=65535&token=a%20b"}),
    [](const auto& info) { return std::string(info.param.name); });

class RedactTokenTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(RedactTokenTest, HidesOnlyTheTokenValue) {
  EXPECT_EQ(redactToken(GetParam().url), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, RedactTokenTest,
    ::testing::Values(
        UrlCase{"Last", "wss://r/?role=agent&deviceId=d&token=SECRET", "wss://r/?role=agent&deviceId=d&token=***"},
        UrlCase{"First", "wss://r/?token=SECRET&role=x", "wss://r/?token=***&role=x"},
        UrlCase{"Encoded", agentUrl("wss://r", "d", "a&b=c d"), "wss://r/?role=agent&deviceId=d&token=***"},
        UrlCase{"Empty", "wss://r/?role=agent&token=", "wss://r/?role=agent&token=***"},
        UrlCase{"Twice", "wss://r/?token=a&token=b", "wss://r/?token=***&token=***"},
        UrlCase{"BeforeFragment", "wss://r/?token=a#frag", "wss://r/?token=***#frag"},
        UrlCase{"SimilarKeysKept", "wss://r/?tokens=a&xtoken=b&token", "wss://r/?tokens=a&xtoken=b&token"},
        UrlCase{"NoQuery", "wss://r/path", "wss://r/path"},
        UrlCase{"NotAUrl", "no url at all ?token=x y", "no url at all ?token=***"}),
    [](const auto& info) { return std::string(info.param.name); });

struct NameCase {
  const char* name;
  std::string host;
  ServerNameKind kind;
};

class ServerNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ServerNameTest, Classifies) { EXPECT_EQ(classifyServerName(GetParam().host), GetParam().kind); }

INSTANTIATE_TEST_SUITE_P(
    Hosts, ServerNameTest,
    ::testing::Values(
        NameCase{"Simple", "relay.korvane.app", ServerNameKind::Dns},
        NameCase{"Localhost", "localhost", ServerNameKind::Dns},
        NameCase{"TrailingDot", "relay.example.", ServerNameKind::Dns},
        NameCase{"Underscore", "my_host.example", ServerNameKind::Dns},
        NameCase{"DigitsFirstLabel", "1relay.example", ServerNameKind::Dns},
        NameCase{"Ipv4", "127.0.0.1", ServerNameKind::Ipv4},
        NameCase{"Ipv6", "::1", ServerNameKind::Ipv6},
        NameCase{"Ipv6Full", "2001:db8::8a2e:370:7334", ServerNameKind::Ipv6},
        NameCase{"ShortIpv4", "127.1", ServerNameKind::Invalid},
        NameCase{"NumericTld", "relay.123", ServerNameKind::Invalid},
        NameCase{"Empty", "", ServerNameKind::Invalid},
        NameCase{"EmptyLabel", "relay..example", ServerNameKind::Invalid},
        NameCase{"LeadingHyphen", "-relay.example", ServerNameKind::Invalid},
        NameCase{"TrailingHyphen", "relay-.example", ServerNameKind::Invalid},
        NameCase{"Space", "relay example", ServerNameKind::Invalid},
        NameCase{"Percent", "relay%41.example", ServerNameKind::Invalid},
        NameCase{"LongLabel", std::string(64, 'a') + ".example", ServerNameKind::Invalid},
        NameCase{"LongestLabel", std::string(63, 'a') + ".example", ServerNameKind::Dns},
        NameCase{"TooLong", std::string(250, 'a') + ".exa", ServerNameKind::Invalid},
        NameCase{"Nul", std::string("relay\0.example", 14), ServerNameKind::Invalid}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- System roots ----------------------------------------------------------------------------

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string pemToDer(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return {};
  unsigned char* out = nullptr;
  const int size = i2d_X509(cert, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(size));
  OPENSSL_free(out);
  X509_free(cert);
  return der;
}

// Sets or clears an environment variable for one test and puts the old value back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class SystemRootsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("korvane-roots-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    caPem_ = readFile(test::certPath("ca.pem"));
    roguePem_ = readFile(test::certPath("rogue-ca.pem"));
    ASSERT_FALSE(caPem_.empty());
    ASSERT_FALSE(roguePem_.empty());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    const auto path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::filesystem::path dir_;
  std::string caPem_;
  std::string roguePem_;
};

const std::string kBrokenCertificate =
    "-----BEGIN CERTIFICATE-----\nTUlJQm5vdCBhIGNlcnRpZmljYXRl\n-----END CERTIFICATE-----\n";
const std::string kKeyBlock = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";

TEST_F(SystemRootsTest, BundleKeepsGoodCertificatesAndRecordsBadOnes) {
  const auto bundle = write("bundle.pem", "# comment\n" + caPem_ + kBrokenCertificate + kKeyBlock +
                                              "junk between blocks\n" + roguePem_ + caPem_);
  ScopedEnv file("SSL_CERT_FILE", bundle);
  ScopedEnv dir("SSL_CERT_DIR", std::nullopt);

  const auto roots = systemRootCertificates();
  ASSERT_EQ(roots.der.size(), 2u);  // the repeated CA counts once
  EXPECT_EQ(roots.der[0], pemToDer(caPem_));
  EXPECT_EQ(roots.der[1], pemToDer(roguePem_));
  ASSERT_EQ(roots.errors.size(), 1u);
  EXPECT_NE(roots.errors[0].find(bundle), std::string::npos);
}

TEST_F(SystemRootsTest, MissingOrEmptyBundleGivesNoRootsAndSaysWhy) {
  for (const std::string& path : {(dir_ / "absent.pem").string(), write("empty.pem", "")}) {
    ScopedEnv file("SSL_CERT_FILE", path);
    ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
    const auto roots = systemRootCertificates();
    EXPECT_TRUE(roots.der.empty()) << path;
    ASSERT_EQ(roots.errors.size(), 1u) << path;
    EXPECT_NE(roots.errors[0].find(path), std::string::npos);
  }
}

TEST_F(SystemRootsTest, CertificateFoldersAddTheirFiles) {
  const auto bundle = write("bundle.pem", caPem_);
  std::filesystem::create_directories(dir_ / "a");
  std::filesystem::create_directories(dir_ / "b");
  write("a/rogue.crt", roguePem_);
  write("a/ca-again.pem", caPem_);
  write("a/README", "not a certificate\n");
  write("b/broken.pem", kBrokenCertificate);
  ScopedEnv file("SSL_CERT_FILE", bundle);
  ScopedEnv dir("SSL_CERT_DIR", (dir_ / "a").string() + ":" + (dir_ / "b").string() + ":" +
                                    (dir_ / "absent").string());

  const auto roots = systemRootCertificates();
  ASSERT_EQ(roots.der.size(), 2u);
  EXPECT_EQ(roots.der[0], pemToDer(caPem_));
  EXPECT_EQ(roots.der[1], pemToDer(roguePem_));
  // The broken file and the missing folder; a README without certificates is no error.
  ASSERT_EQ(roots.errors.size(), 2u);
  EXPECT_NE(roots.errors[0].find("broken.pem"), std::string::npos);
  EXPECT_NE(roots.errors[1].find("absent"), std::string::npos);
}

TEST_F(SystemRootsTest, DefaultsToOpenSslBundle) {
  ScopedEnv file("SSL_CERT_FILE", std::nullopt);
  ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
  const std::string defaultFile = X509_get_default_cert_file();
  if (!std::filesystem::exists(defaultFile)) GTEST_SKIP() << "no system bundle at " << defaultFile;
  const auto roots = systemRootCertificates();
  EXPECT_GT(roots.der.size(), 10u);
}

}  // namespace
}  // namespace korvane
