// One HTTP/1.x request read from what a client sends, as the gateway takes it. The bytes come
// from the caller's buffer; nothing here touches a socket, so the fuzz target drives it as the
// gateway does.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <string>

namespace tarvinel::server {

inline constexpr std::size_t kMaxRequestHead = std::size_t(32) << 10;
inline constexpr std::size_t kMaxRequestBody = std::size_t(32) << 20;

// What the client gets instead of its request being handled: always an answer, never a silent
// close.
struct Refusal {
  unsigned status = 400;
  std::string message;
  std::string code;
};

// Empty lines before the request line are skipped and lines ended by a bare LF read as if ended
// by CRLF, as HTTP/1.1 allows. The head is at most 32 KiB and is parsed whole once its empty
// line has come; the body (at most 32 MiB) is read only after the caller has seen the head, so
// a request refused for its head (a key, a length) never has a byte of its body kept.
class RequestReader {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  enum class Step {
    More,     // all that was given is taken; the request goes on when more comes
    Head,     // the head is complete (once per request): the caller decides before the body
    Done,     // the whole request is in
    Refused,  // refusal() says the answer
  };

  RequestReader();
  // Takes what it can from the front of buffer, consuming it. Bytes past the request's end
  // stay there: the next request's.
  Step read(boost::beast::flat_buffer& buffer);
  // Some byte of the request itself (past empty lines) has come.
  bool started() const { return started_; }
  bool headDone() const { return headDone_; }
  // The whole request is in.
  bool complete() const { return parser_.is_done(); }
  Request& request() { return parser_.get(); }
  const Refusal& refusal() const { return refusal_; }

 private:
  Step readHead(boost::beast::flat_buffer& buffer);
  Step readBody(boost::beast::flat_buffer& buffer);
  Step refuse(unsigned status, std::string message, std::string code);

  boost::beast::http::request_parser<boost::beast::http::string_body> parser_;
  bool started_ = false;
  bool headDone_ = false;
  std::size_t scanned_ = 0;  // how far the search for the head's end has looked
  Refusal refusal_;
};

// Where the head that starts text ends (just past its empty line), with lines ended by LF or
// CRLF; 0 while its end has not come.
std::size_t headEnd(std::string_view text, std::size_t from = 0);
// The head with each line ended by CRLF.
std::string withCRLF(std::string_view head);

}  // namespace tarvinel::server
