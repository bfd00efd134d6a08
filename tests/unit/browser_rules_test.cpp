/*
 * Checks, with tables of inputs and expected answers, how an origin is matched against an allow
 * list, which origin patterns may be put on such a list, and which Host values a server on a given
 * port answers to. The checks are plain calls on strings with no shared state, so rows may be
 * added in any order. Failing rows print their input, and the origin and host tables run to their
 * end even when a row fails.
 */
#include "server/browser_rules.h"

#include <gtest/gtest.h>

namespace tarvinel::server {
namespace {

TEST(BrowserRules, OriginsAreExactOrAPrefixEndingInAStar) {
  const std::vector<std::string> allowed = {"http://localhost:3000", "vscode-webview://*", "https://chat.example"};
  struct Case {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"http://localhost:3000", true},
      {"vscode-webview://1b2c3d", true},
      {"vscode-webview://", true},
      {"https://chat.example", true},
      {"http://localhost:3001", false},
      {"http://localhost:30000", false},
      {"https://chat.example.evil", false},
      {"HTTPS://chat.example", false},
      {"null", false},
      {"", false},
  };
  // Port 30000 begins with the allowed port 3000 origin, yet fails: only an entry ending in a star
  // matches by prefix.
  for (const auto& c : cases) EXPECT_EQ(originAllowed(allowed, c.origin), c.allowed) << c.origin;
  EXPECT_FALSE(originAllowed({}, "http://localhost:3000"));
  // A lone star leaves an empty prefix, which every origin begins with.
  EXPECT_TRUE(originAllowed({"*"}, "https://anywhere.example"));

  for (const char* good : {"http://localhost:3000", "vscode-webview://*", "*", "null", "app://obsidian.md"})
    EXPECT_TRUE(checkCORSOrigin(good)) << good;
  for (const char* bad : {"", "http://a.example, http://b.example", "http://*.example", "http://a b", "x\x7f"}) {
    auto checked = checkCORSOrigin(bad);
    // Stops the test on an accepted pattern, because the next check reads the error.
    ASSERT_FALSE(checked) << bad;
    EXPECT_TRUE(
        checked.error().text().ends_with(": give one origin, such as http://localhost:3000, or one that ends in *"))
        << checked.error().text();
  }
  // The 0x7f byte is shown as four visible characters, so the message stays printable.
  EXPECT_EQ(checkCORSOrigin("x\x7f").error().text(),
            "--cors-origin \"x\\x7f\": give one origin, such as http://localhost:3000, or one that ends in *");
  EXPECT_EQ(
      checkCORSOrigin("http://*.example").error().text(),
      "--cors-origin \"http://*.example\": give one origin, such as http://localhost:3000, or one that ends in *");
}

TEST(BrowserRules, OnLoopbackOnlyThisMachinesNamesAreAnswered) {
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:8080", true},
      {"127.3.2.1:8080", true},
      {"[::1]", true},
      {"[::1]:8080", true},
      {"localhost", true},
      {"LOCALHOST:8080", true},
      {"localhost.:8080", true},
      {"app.localhost:8080", true},
      {"host.docker.internal:8080", true},
      {"annas-mbp", true},
      {"Annas-MBP.local:8080", true},
      {"annas-mbp.local.", true},
      // Another port is another server's name.
      {"localhost:8081", false},
      {"127.0.0.1:80", false},
      {"localhost:", false},
      {"localhost:+8080", false},
      {"localhost:8080x", false},
      // Names an attacker can point at 127.0.0.1.
      {"rebind.example", false},
      {"rebind.example:8080", false},
      {"localhost.rebind.example", false},
      {"annas-mbp.rebind.example", false},
      {"evil-localhost", false},
      {"10.0.0.2", false},
      {"[fe80::1]:8080", false},
      {"[::1", false},
      {"::1", false},
      {"", false},
  };
  // The port may be left out, but if given it must be 8080.
  for (const auto& c : cases) EXPECT_EQ(hostAllowed(c.host, 8080, "Annas-MBP.local"), c.allowed) << c.host;
  // A Mac whose host name lacks ".local" answers to both forms too.
  EXPECT_TRUE(hostAllowed("annas-mbp.local", 8080, "annas-mbp"));
  // With no machine name, the bare suffix must not count as a match.
  EXPECT_FALSE(hostAllowed(".local", 8080, ""));
}

}  // namespace
}  // namespace tarvinel::server
