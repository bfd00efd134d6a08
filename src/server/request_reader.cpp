#include "server/request_reader.h"

#include <boost/beast/http/error.hpp>

#include <limits>

namespace tarvinel::server {

namespace beast = boost::beast;
namespace http = beast::http;

std::size_t headEnd(std::string_view text, std::size_t from) {
  for (std::size_t at = text.find('\n', from); at != std::string_view::npos; at = text.find('\n', at + 1)) {
    if (at + 1 >= text.size()) return 0;
    if (text[at + 1] == '\n') return at + 2;
    if (text[at + 1] == '\r') {
      if (at + 2 >= text.size()) return 0;
      if (text[at + 2] == '\n') return at + 3;
    }
  }
  return 0;
}

namespace {

bool hasBareLF(std::string_view head) {
  for (std::size_t at = head.find('\n'); at != std::string_view::npos; at = head.find('\n', at + 1)) {
    if (at == 0 || head[at - 1] != '\r') return true;
  }
  return false;
}

// How many bytes of empty lines text starts with; a CR at its very end may start one more.
std::size_t emptyLines(std::string_view text) {
  std::size_t skip = 0;
  while (skip < text.size()) {
    if (text[skip] == '\n') {
      ++skip;
    } else if (text[skip] == '\r' && skip + 1 < text.size() && text[skip + 1] == '\n') {
      skip += 2;
    } else {
      break;
    }
  }
  return skip;
}

std::string_view view(const beast::flat_buffer& buffer) {
  auto data = buffer.data();
  return {static_cast<const char*>(data.data()), data.size()};
}

}  // namespace

std::string withCRLF(std::string_view head) {
  std::string out;
  out.reserve(head.size() + 32);
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) out += '\r';
    out += head[i];
  }
  return out;
}

RequestReader::RequestReader() {
  // The head is parsed only once it is whole and no longer than kMaxRequestHead as sent; CRs
  // added to bare LFs may make it longer than that.
  parser_.header_limit(static_cast<std::uint32_t>(2 * kMaxRequestHead));
  // The length a head announces is judged here, after the head (a 400 or a 413). Not none:
  // Beast 1.74 compares the length with the optional itself, and every length is more than none.
  parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser_.eager(false);
}

RequestReader::Step RequestReader::refuse(unsigned status, std::string message, std::string code) {
  refusal_ = Refusal{status, std::move(message), std::move(code)};
  return Step::Refused;
}

RequestReader::Step RequestReader::read(beast::flat_buffer& buffer) {
  return headDone_ ? readBody(buffer) : readHead(buffer);
}

RequestReader::Step RequestReader::readHead(beast::flat_buffer& buffer) {
  if (!started_) {
    buffer.consume(emptyLines(view(buffer)));
    auto rest = view(buffer);
    if (rest.empty() || rest == "\r") return Step::More;
    started_ = true;
  }
  const std::string_view data = view(buffer);
  const std::size_t end = headEnd(data, scanned_);
  if (end == 0) {
    if (data.size() > kMaxRequestHead) return refuse(431, "The request head is larger than 32 KiB.", "head_too_large");
    scanned_ = data.size() >= 2 ? data.size() - 2 : 0;
    return Step::More;
  }
  if (end > kMaxRequestHead) return refuse(431, "The request head is larger than 32 KiB.", "head_too_large");
  std::string fixed;
  std::string_view head = data.substr(0, end);
  if (hasBareLF(head)) head = fixed = withCRLF(head);
  beast::error_code ec;
  parser_.put(boost::asio::buffer(head.data(), head.size()), ec);
  if (ec || !parser_.is_header_done()) {
    return refuse(400,
                  "The request is not valid HTTP/1.1: " + (ec ? ec.message() : std::string("incomplete head")) + ".",
                  "bad_request");
  }
  buffer.consume(end);
  headDone_ = true;
  if (auto length = parser_.content_length()) {
    if (*length > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      return refuse(400, "The request's Content-Length is not a number below 2^63.", "bad_request");
    }
    if (*length > kMaxRequestBody) return refuse(413, "The request body is larger than 32 MiB.", "body_too_large");
  }
  parser_.body_limit(kMaxRequestBody);  // for a chunked body, counted as it comes
  return Step::Head;
}

RequestReader::Step RequestReader::readBody(beast::flat_buffer& buffer) {
  if (parser_.is_done()) return Step::Done;
  if (buffer.size() == 0) return Step::More;
  parser_.eager(true);
  beast::error_code ec;
  buffer.consume(parser_.put(buffer.data(), ec));
  if (ec == http::error::need_more) return Step::More;
  if (ec == http::error::body_limit) return refuse(413, "The request body is larger than 32 MiB.", "body_too_large");
  if (ec) return refuse(400, "The request body is not valid HTTP/1.1: " + ec.message() + ".", "bad_request");
  return parser_.is_done() ? Step::Done : Step::More;
}

}  // namespace tarvinel::server
