// The URL policy for every base URL and download URL: HTTPS, or HTTP to a loopback address.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tarvinel {

namespace internal {

// The parts of an absolute URL the policy needs. The text is judged as
// written: no host name is looked up or normalised.
struct URL {
  std::string scheme;    // lower case
  std::string userinfo;  // what stands before "@" in the authority, if anything
  bool hasUserinfo = false;
  std::string host;  // as written, with "[...]" around an IPv6 literal and any ":port"
  std::string rest;  // path, query and fragment

  // The host without brackets and port.
  std::string hostname() const;
};

// Splits the text the way URL parsers do for absolute URLs; fails on control characters, a
// malformed scheme, bracket or port.
Result<URL> parseURL(std::string_view text);

// True for a literal IPv4 address in 127.0.0.0/8 or the IPv6 loopback address (also when
// written as an IPv4-mapped address). Host names, "localhost" included, are not literals.
bool isLoopbackLiteral(std::string_view host);

}  // namespace internal

// Succeeds for https URLs and for http URLs whose host is a loopback literal; fails with
// "invalid download/API URL" for text that does not parse, has no host or carries user
// information, and with "HTTPS is required (HTTP is allowed only on loopback for development)"
// otherwise. Judges the text alone, never the network.
Result<void> validURL(std::string_view text);

}  // namespace tarvinel
