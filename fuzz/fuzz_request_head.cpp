// What a client sends, read as the gateway reads it: every run of bytes ends in an answer
// (a refusal of 400 to 599), a complete request, or a wait for more that the head limit bounds;
// never in anything else. The first byte cuts the rest into pieces of that size, and the
// pieces come to the same end as the whole.
#include <boost/asio/buffer.hpp>

#include "fuzz_support.h"
#include "server/request_reader.h"

namespace {

using tarvinel::server::RequestReader;

struct End {
  RequestReader::Step step = RequestReader::Step::More;
  unsigned status = 0;
  std::string body;
  std::size_t left = 0;
};

End readAll(std::string_view bytes, std::size_t piece) {
  RequestReader reader;
  boost::beast::flat_buffer buffer;
  std::size_t at = 0;
  for (;;) {
    auto step = reader.read(buffer);
    if (step == RequestReader::Step::Head) continue;
    if (step == RequestReader::Step::More) {
      // Waiting for more is bounded: a head that has not ended within the limit is refused.
      if (!reader.headDone() && buffer.size() > tarvinel::server::kMaxRequestHead) __builtin_trap();
      if (at == bytes.size()) return End{step, 0, "", buffer.size()};
      std::size_t n = std::min(piece, bytes.size() - at);
      boost::asio::buffer_copy(buffer.prepare(n), boost::asio::buffer(bytes.data() + at, n));
      buffer.commit(n);
      at += n;
      continue;
    }
    if (step == RequestReader::Step::Refused) {
      unsigned status = reader.refusal().status;
      if (status < 400 || status > 599 || reader.refusal().message.empty()) __builtin_trap();
      return End{step, status, "", 0};
    }
    auto& req = reader.request();
    if (req.version() != 10 && req.version() != 11) __builtin_trap();
    if (req.method_string().empty() || req.target().empty()) __builtin_trap();
    return End{step, 0, req.body(), buffer.size() + (bytes.size() - at)};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view bytes = tarvinel::fuzz::asText(data + 1, size - 1);
  End whole = readAll(bytes, bytes.size() + 1);
  End pieces = readAll(bytes, std::size_t(data[0] % 64) + 1);
  if (whole.step != pieces.step || whole.status != pieces.status || whole.body != pieces.body) __builtin_trap();
  if (whole.step == RequestReader::Step::Done && whole.left != pieces.left) __builtin_trap();
  return 0;
}
