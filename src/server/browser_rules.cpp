/*
 * Decides by string comparison whether a browser's request may reach the gateway, from its Origin
 * and Host headers. checkCORSOrigin vets the shape of a pattern, and originAllowed relies on that
 * shape, as it looks for a star only at the end. hostAllowed splits a Host into name and port, and
 * both must match.
 */
#include "server/browser_rules.h"

#include <algorithm>
#include <charconv>

#include "core/text.h"
#include "platform/sockets.h"

namespace tarvinel::server {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The name without a final ".local", lower case.
std::string bareName(std::string_view name) {
  // The dot goes first, or "Mac.local." would not end in ".local"; it comes out as "mac".
  std::string out = lower(name);
  if (!out.empty() && out.back() == '.') out.pop_back();
  if (out.ends_with(".local")) out.resize(out.size() - 6);
  return out;
}

}  // namespace

Result<void> checkCORSOrigin(std::string_view pattern) {
  bool plain = !pattern.empty() && std::all_of(pattern.begin(), pattern.end(), [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && c != 0x7f && c != ',';
  });
  std::size_t star = pattern.find('*');
  if (!plain || (star != std::string_view::npos && star + 1 != pattern.size())) {
    return fail(errorf("--cors-origin %q: give one origin, such as http://localhost:3000, or one that ends in *",
                       std::string(pattern)));
  }
  return {};
}

bool originAllowed(const std::vector<std::string>& allowed, std::string_view origin) {
  return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& pattern) {
    if (pattern.ends_with('*')) return origin.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1));
    return origin == pattern;
  });
}

namespace {

// ":port" names the gateway's port.
bool samePort(std::string_view rest, int port) {
  if (rest.empty()) return true;
  if (rest[0] != ':' || rest.size() == 1) return false;
  int given = -1;
  auto digits = rest.substr(1);
  // All the digits must parse: at port 8080, ":8080" passes, while ":8080x" stops early and a
  // number too large for int sets ec.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), given);
  return ec == std::errc() && end == digits.data() + digits.size() && given == port;
}

}  // namespace

bool hostAllowed(std::string_view host, int port, std::string_view ownName) {
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    // "[::1]:8080" splits into "::1" and ":8080"; the colons inside the brackets separate no port.
    return platform::loopbackHost(std::string(host.substr(1, close - 1))) && samePort(host.substr(close + 1), port);
  }
  std::size_t colon = host.find(':');
  std::string name = lower(host.substr(0, colon));
  if (colon != std::string_view::npos && !samePort(host.substr(colon), port)) return false;
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return false;
  if (name == "localhost" || name.ends_with(".localhost") || name == "host.docker.internal") return true;
  if (platform::loopbackHost(name)) return true;
  std::string own = bareName(ownName);
  return !own.empty() && bareName(name) == own;
}

}  // namespace tarvinel::server
