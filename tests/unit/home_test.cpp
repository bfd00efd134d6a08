#include <gtest/gtest.h>

#include "home/patterns.h"
#include "home/url_policy.h"

namespace tarvinel {
namespace {

TEST(URLPolicy, HTTPSOrLoopbackHTTP) {
  const std::string kHTTPS = "HTTPS is required (HTTP is allowed only on loopback for development)";
  const std::string kInvalid = "invalid download/API URL";
  const std::pair<std::string, std::string> cases[] = {
      {"https://releases.example.com", ""},
      {"https://releases.example.com:8443/v1?x=1", ""},
      {"HTTPS://Example.com", ""},
      {"http://127.0.0.1:9000", ""},
      {"http://127.255.0.9/x", ""},
      {"http://[::1]:8080/", ""},
      {"http://[::ffff:127.0.0.1]/", ""},
      {"http://localhost:9000", kHTTPS},
      {"http://127.1:9000", kHTTPS},  // not a literal address as written
      {"http://10.0.0.1", kHTTPS},
      {"http://[::2]/", kHTTPS},
      {"ftp://example.com/file", kHTTPS},
      {"https://user@example.com", kInvalid},
      {"https://user:secret@example.com/", kInvalid},
      {"http://user@127.0.0.1/", kInvalid},
      {"https://", kInvalid},
      {"https:///path", kInvalid},
      {"https://:443", kInvalid},
      {"example.com/path", kInvalid},
      {"https://example.com:port", kInvalid},
      {"https://exa mple.com", kInvalid},
      {"https://example.com/\n", kInvalid},
      {"", kInvalid},
  };
  for (const auto& [url, want] : cases) {
    auto s = validURL(url);
    if (want.empty()) {
      EXPECT_TRUE(s) << url << ": " << s.error().text();
    } else {
      ASSERT_FALSE(s) << url;
      EXPECT_EQ(s.error().text(), want) << url;
    }
  }
}

TEST(URLPolicy, ParsesHostsAsWritten) {
  auto u = internal::parseURL("http://[::1]:8011/v1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->host, "[::1]:8011");
  EXPECT_EQ(u->hostname(), "::1");
  EXPECT_EQ(u->rest, "/v1");
}

TEST(Patterns, WholeNamesOnly) {
  std::string longest(128, 'a'), tooLong(129, 'a');
  const std::tuple<const RE2*, std::string, bool> cases[] = {
      {&modelNamePattern(), "qwen3:8b", true},
      {&modelNamePattern(), "Qwen3-4B-4bit.v2_x", true},
      {&modelNamePattern(), longest, true},
      {&modelNamePattern(), tooLong, false},
      {&modelNamePattern(), ".hidden", false},
      {&modelNamePattern(), "_x", false},
      {&modelNamePattern(), ":x", false},
      {&modelNamePattern(), "-x", false},
      {&modelNamePattern(), "a b", false},
      {&modelNamePattern(), "a/b", false},
      {&modelNamePattern(), "", false},
      {&modelNamePattern(), "x\n", false},
      {&repositoryPattern(), "Qwen/Qwen3-8B", true},
      {&repositoryPattern(), "mlx-community/Qwen3-4B-4bit", true},
      {&repositoryPattern(), "Qwen", false},
      {&repositoryPattern(), "a/b/c", false},
      {&repositoryPattern(), "a:b/c", false},
      {&repositoryPattern(), std::string(96, 'o') + "/" + std::string(96, 'n'), true},
      {&repositoryPattern(), std::string(97, 'o') + "/n", false},
      {&revisionPattern(), "main", true},
      {&revisionPattern(), "0123456789abcdef0123456789abcdef01234567", true},
      {&revisionPattern(), "v1.0", true},
      {&revisionPattern(), "refs:pr", false},
      {&revisionPattern(), "-main", false},
  };
  for (const auto& [re, text, want] : cases) EXPECT_EQ(matches(*re, text), want) << text;
}

}  // namespace
}  // namespace tarvinel
