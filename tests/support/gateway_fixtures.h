// Clients of the gateway for the tests: one request through the program's own HTTP client, a
// raw connection that sends what it is given and reads only when asked, and request bodies.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/http.h"
#include "server_fixtures.h"

namespace tarvinel::testing {

struct Answer {
  int status = 0;
  std::string body;
  platform::HttpResponse head;
};

// One request to 127.0.0.1:port; status 0 and the error's text when it failed.
Answer call(int port, const std::string& method, const std::string& path, const std::string& body = "",
            std::vector<std::pair<std::string, std::string>> headers = {});

// A connection to 127.0.0.1:port of the test's own making.
struct RawClient {
  explicit RawClient(int port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  void send(const std::string& text);
  // What has come until it holds the text or the peer closed (toTheEnd: until the peer
  // closed); empty after 10 s.
  std::string receiveUntil(const std::string& text, bool toTheEnd = false);
  int fd = -1;
  std::string got;
};

// serve --all for the home on its port, with the flags and more environment, once /health
// answers.
std::unique_ptr<Background> startGateway(const ServerHome& h, const std::vector<std::string>& flags,
                                         const std::map<std::string, std::string>& extra = {});

// The resident memory of a process, from /proc.
long residentKiB(int pid);
// AddressSanitizer's quarantine keeps freed memory resident: bounds on a process's resident
// memory hold only in a build without it (GCC and clang say so differently).
#if defined(__SANITIZE_ADDRESS__)
#define TARVINEL_RESIDENT_MEMORY_INEXACT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVINEL_RESIDENT_MEMORY_INEXACT 1
#endif
#endif

// A chat completion request's body for the model.
std::string chat(const std::string& model, bool stream = false);

}  // namespace tarvinel::testing
