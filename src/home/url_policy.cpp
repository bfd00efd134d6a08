/*
 * Decides from the text alone whether a URL may be used. validURL calls parseURL, which cuts the
 * text into scheme, user information, host and rest and has checkHost vet the authority, then
 * takes hostname() and asks isLoopbackLiteral whether plain HTTP is acceptable. No state is kept,
 * so the functions may be called from several threads.
 */
#include "home/url_policy.h"

#include <arpa/inet.h>

#include <cstring>

#include "core/text.h"

namespace tarvinel {

// The policy reads URLs with a splitter of its own rather than libcurl's URL API, which the
// HTTP client uses for everything else: libcurl normalises what it parses ("http://127.1" and
// "http://0x7f.1" become 127.0.0.1, "https:///x" gets the host "x"), so it would accept text that
// the policy must refuse.
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// An empty port passes, so "example.org:" is accepted. Only digits are checked, not the range.
bool validPort(std::string_view port) {
  for (char c : port) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Host characters allowed unescaped in an authority (RFC 3986 reg-name, plus "%" escapes).
bool validHostChar(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  // strchr also finds the terminating zero of its list, so a NUL character needs its own test.
  return std::strchr("-._~!$&'()*+,;=%", c) != nullptr && c != '\0';
}

Result<void> checkHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    // For "[::1]:8080" the bracket closes at index 4 and ":8080" must be a colon and digits. What
    // stands inside the brackets is not checked here.
    auto close = host.find(']');
    if (close == std::string_view::npos) return fail(Error("missing ']' in host"));
    auto after = host.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !validPort(after.substr(1)))) {
      return fail(errorf("invalid port %q after host", std::string(after)));
    }
    return {};
  }
  // An IPv6 address without brackets is refused: "::1" splits at its last colon into port "1" and
  // name ":", and a colon is no host character.
  auto colon = host.rfind(':');
  std::string_view name = host;
  if (colon != std::string_view::npos) {
    if (!validPort(host.substr(colon + 1))) {
      return fail(errorf("invalid port %q after host", std::string(host.substr(colon))));
    }
    name = host.substr(0, colon);
  }
  for (char c : name) {
    if (!validHostChar(c)) return fail(errorf("invalid character %q in host name", std::string(1, c)));
  }
  return {};
}

}  // namespace

std::string internal::URL::hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    // The text starts at index 1, so the length is close - 1: "[::1]:80" gives 3 characters,
    // "::1".
    return std::string(h.substr(1, close == std::string_view::npos ? h.npos : close - 1));
  }
  auto colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

Result<internal::URL> internal::parseURL(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail(Error("net/url: invalid control character in URL"));
    }
  }
  URL url;
  std::size_t i = 0;
  if (!text.empty() && isAlpha(text[0])) {
    i = 1;
    while (i < text.size() &&
           (isAlpha(text[i]) || isDigit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.')) {
      ++i;
    }
    if (i < text.size() && text[i] == ':') {
      // "localhost:8080" gets the scheme "localhost" and no host, so validURL refuses it.
      url.scheme = toLower(text.substr(0, i));
      ++i;
    } else {
      i = 0;  // no scheme: the whole text is a path
    }
  } else if (!text.empty() && text[0] == ':') {
    return fail(Error("missing protocol scheme"));
  }
  std::string_view rest = text.substr(i);
  if (!url.scheme.empty() && rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      url.hasUserinfo = true;
      url.userinfo = std::string(authority.substr(0, at));
      authority.remove_prefix(at + 1);
    }
    if (auto s = checkHost(authority); !s) return fail(s.error());
    url.host = std::string(authority);
  }
  url.rest = std::string(rest);
  return url;
}

bool internal::isLoopbackLiteral(std::string_view host) {
  std::string h(host);
  in_addr v4{};
  // inet_pton takes only the full four-part form, so "127.1" is no literal. The address arrives in
  // network order and is swapped before its top byte is compared.
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6.s6_addr, loopback, 16) == 0) return true;
    return std::memcmp(v6.s6_addr, mapped, 12) == 0 && v6.s6_addr[12] == 127;
  }
  return false;
}

Result<void> validURL(std::string_view text) {
  auto url = internal::parseURL(text);
  // The parse result is tested first, since the other two tests read the URL that a failed parse
  // does not have.
  if (!url || url->hostname().empty() || url->hasUserinfo) return fail(Error("invalid download/API URL"));
  if (url->scheme == "https") return {};
  if (url->scheme == "http" && internal::isLoopbackLiteral(url->hostname())) return {};
  return fail(Error("HTTPS is required (HTTP is allowed only on loopback for development)"));
}

}  // namespace tarvinel
