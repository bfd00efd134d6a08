/*
 * Starts a gateway for a test and talks to it in two ways: through the program's HTTP client, or
 * over a bare socket whose reads the test controls. Failures in the socket client and at startup
 * are recorded as test expectations, so the test goes on after them.
 */
#include "gateway_fixtures.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "core/json.h"
#include "core/text.h"
#include "server_fixtures.h"

namespace tarvinel::testing {

using namespace std::chrono_literals;

Answer call(int port, const std::string& method, const std::string& path, const std::string& body,
            std::vector<std::pair<std::string, std::string>> headers) {
  platform::HttpRequest req;
  req.method = method;
  req.url = strprintf("http://127.0.0.1:%d%s", port, path);
  req.body = body;
  req.headers = std::move(headers);
  req.timeout = 30s;
  auto r = platform::httpRead(Context(), req, 1 << 20);
  // A failed request becomes status 0, so callers can poll for 200 without handling errors.
  if (!r) return {0, r.error().text(), {}};
  return {r->first.status, r->second, r->first};
}

RawClient::RawClient(int port) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in addr = loopbackAddress(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
}

RawClient::~RawClient() {
  if (fd >= 0) ::close(fd);
}

void RawClient::send(const std::string& text) {
  // MSG_NOSIGNAL turns a closed peer into a failed expectation; a SIGPIPE would end the whole test
  // program.
  EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
}

// Hands over everything buffered, including bytes after the text, and empties the buffer. If the
// peer closes first, it returns what came, even without the text. On a timeout the bytes stay in
// got for the next call.
std::string RawClient::receiveUntil(const std::string& text, bool toTheEnd) {
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < limit) {
    if (!toTheEnd && got.find(text) != std::string::npos) return std::exchange(got, "");
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of 100 ms lets the loop check its 10 s limit while the peer is silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    char piece[4096];
    ssize_t n = ::recv(fd, piece, sizeof piece, 0);
    if (n <= 0) return std::exchange(got, "");
    got.append(piece, std::size_t(n));
  }
  return "";
}

std::unique_ptr<Background> startGateway(const ServerHome& h, const std::vector<std::string>& flags,
                                         const std::map<std::string, std::string>& extra) {
  std::vector<std::string> args = {"serve", "--all", "--port", h.portText()};
  args.insert(args.end(), flags.begin(), flags.end());
  auto env = h.env;
  for (const auto& [k, v] : extra) env[k] = v;
  auto bg = startTarvinel(args, h.tmp.path(), env);
  // The process is returned even if /health never answers; the failed expectation then shows its
  // output.
  EXPECT_TRUE(eventually([&] { return call(h.port, "GET", "/health").status == 200; })) << bg->out();
  return bg;
}

long residentKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The line looks like "VmRSS:    1234 kB": the label is 6 characters, and stol skips the
    // blanks and stops at the unit.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

std::string chat(const std::string& model, bool stream) {
  Json body{{"model", model}, {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}};
  if (stream) body["stream"] = true;
  return encodeJSON(body, false);
}

}  // namespace tarvinel::testing
