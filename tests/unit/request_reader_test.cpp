// Reading a request as the gateway does: what each run of bytes comes to, the same whether it
// comes whole or a byte at a time.
#include <gtest/gtest.h>

#include "server/request_reader.h"

namespace tarvinel::server {
namespace {

struct Outcome {
  std::string steps;  // H head, D done, R refused; "" while more is wanted
  unsigned status = 0;
  std::string target, body;
  std::string left;  // what stayed in the buffer
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << "{" << o.steps << " " << o.status << " " << o.target << " body " << o.body.size() << " left "
             << o.left.size() << "}";
}

// Feeds the bytes in pieces of the given size until the request is done or refused.
Outcome drive(const std::string& bytes, std::size_t piece) {
  RequestReader reader;
  boost::beast::flat_buffer buffer;
  Outcome o;
  std::size_t at = 0;
  for (;;) {
    auto step = reader.read(buffer);
    if (step == RequestReader::Step::More) {
      if (at >= bytes.size()) break;
      std::size_t n = std::min(piece, bytes.size() - at);
      boost::asio::buffer_copy(buffer.prepare(n), boost::asio::buffer(bytes.data() + at, n));
      buffer.commit(n);
      at += n;
      continue;
    }
    if (step == RequestReader::Step::Head) {
      o.steps += 'H';
      o.target = std::string(reader.request().target());
      continue;
    }
    o.steps += step == RequestReader::Step::Done ? 'D' : 'R';
    if (step == RequestReader::Step::Done) o.body = reader.request().body();
    if (step == RequestReader::Step::Refused) o.status = reader.refusal().status;
    break;
  }
  auto data = buffer.data();
  o.left = std::string(static_cast<const char*>(data.data()), data.size()) + bytes.substr(at);
  return o;
}

TEST(RequestReader, EachRunOfBytesComesToTheSameEndInAnyPieces) {
  const std::string get = "GET /health?x=1 HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post = "POST /v1/completions HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}";
  const std::string bigHead = "GET / HTTP/1.1\r\nX: " + std::string(kMaxRequestHead, 'a') + "\r\n\r\n";
  const std::pair<std::string, Outcome> cases[] = {
      {get, {"HD", 0, "/health?x=1", "", ""}},
      {post + "GET / HTTP/1.1\r\n", {"HD", 0, "/v1/completions", "{}", "GET / HTTP/1.1\r\n"}},
      {"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n1\r\n \r\n0\r\n\r\n",
       {"HD", 0, "/c", "{} ", ""}},
      // What HTTP/1.1 allows and the parser does not: empty lines first, bare LF line ends.
      {"\r\n\n\r\n" + get, {"HD", 0, "/health?x=1", "", ""}},
      {"GET /lf HTTP/1.1\nHost: x\n\n", {"HD", 0, "/lf", "", ""}},
      {"POST /lf HTTP/1.1\nContent-Length: 3\r\n\nab\n", {"HD", 0, "/lf", "ab\n", ""}},
      // Only empty lines, or a request that has not ended: more is wanted, nothing refused.
      {"\r\n\r\n\n", {"", 0, "", "", ""}},
      {"GET / HTTP/1.1\r\nHost", {"", 0, "", "", "GET / HTTP/1.1\r\nHost"}},
      // Refused at the head, with the body left unread.
      {"POST / HTTP/1.1\r\nContent-Length: 33554433\r\n\r\n{", {"R", 413, "", "", "{"}},
      {"POST / HTTP/1.1\r\nContent-Length: 9223372036854775808\r\n\r\n", {"R", 400, "", "", ""}},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2000001\r\n", {"HR", 413, "/", "", "2000001\r\n"}},
      {"GET / HTTP/1.1\r\nHost : x\r\n\r\n", {"R", 400, "", "", "GET / HTTP/1.1\r\nHost : x\r\n\r\n"}},
      {"GET /\r\n\r\n", {"R", 400, "", "", "GET /\r\n\r\n"}},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", {"HR", 400, "/", "", "zz\r\n"}},
  };
  for (const auto& [bytes, expected] : cases) {
    EXPECT_EQ(drive(bytes, bytes.size()), expected) << bytes;
    EXPECT_EQ(drive(bytes, 1), expected) << "a byte at a time: " << bytes;
  }
  // A head longer than 32 KiB is refused whether its end has come or not.
  EXPECT_EQ(drive(bigHead, bigHead.size()).status, 431u);
  EXPECT_EQ(drive(bigHead.substr(0, kMaxRequestHead + 1), 4096).status, 431u);
}

TEST(RequestReader, TheBodyIsReadOnlyAfterTheHeadIsSeen) {
  RequestReader reader;
  boost::beast::flat_buffer buffer;
  const std::string bytes = "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello";
  boost::asio::buffer_copy(buffer.prepare(bytes.size()), boost::asio::buffer(bytes));
  buffer.commit(bytes.size());
  ASSERT_EQ(reader.read(buffer), RequestReader::Step::Head);
  EXPECT_EQ(buffer.size(), 5u) << "the body was taken with the head";
  EXPECT_FALSE(reader.complete());
  ASSERT_EQ(reader.read(buffer), RequestReader::Step::Done);
  EXPECT_EQ(reader.request().body(), "hello");
}

TEST(RequestReader, HeadEndsAndLineEnds) {
  EXPECT_EQ(headEnd("GET / HTTP/1.1\r\n\r\nbody"), 18u);
  EXPECT_EQ(headEnd("GET / HTTP/1.1\n\nbody"), 16u);
  EXPECT_EQ(headEnd("GET / HTTP/1.1\n\r\n"), 17u);
  EXPECT_EQ(headEnd("GET / HTTP/1.1\r\n\r"), 0u);
  EXPECT_EQ(headEnd("GET / HTTP/1.1\r\nA: b\r\n"), 0u);
  EXPECT_EQ(withCRLF("a\nb\r\nc\n"), "a\r\nb\r\nc\r\n");
}

}  // namespace
}  // namespace tarvinel::server
