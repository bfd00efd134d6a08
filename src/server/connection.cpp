// A client's connection: its requests read, its answers written, its time kept, its end.
#include "server/connection.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <sstream>

#include "core/text.h"
#include "server/anthropic.h"
#include "server/browser_rules.h"
#include "server/gateway_impl.h"
#include "server/ollama.h"
#include "server/openai.h"

namespace tarvinel::server {

namespace {

// What a client may send ahead while its request is answered (its next requests, pipelined)
// before the connection stops reading until the answer is written.
constexpr std::size_t kMaxEarly = std::size_t(32) << 10;
// How long a refused request's remaining body is read and dropped, so that the client sees the
// answer and not a reset connection.
constexpr auto kLinger = std::chrono::seconds(5);

// Compares without stopping at the first difference, so that the time taken says nothing about
// how much of a guess was right.
bool sameSecret(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ b[i % std::max<std::size_t>(b.size(), 1)]);
  return diff == 0 && !b.empty();
}

// The key as "Authorization: Bearer KEY" (OpenAI's clients) or "x-api-key: KEY" (Anthropic's).
bool authorized(Gateway::Impl& gw, const http::request<http::string_body>& req) {
  if (gw.apiKey.empty()) return true;
  auto header = req[http::field::authorization];
  std::string_view value(header.data(), header.size());
  if (value.starts_with("Bearer ")) return sameSecret(trimSpace(value.substr(7)), gw.apiKey);
  auto key = req["x-api-key"];
  return !key.empty() && sameSecret(trimSpace(std::string_view(key.data(), key.size())), gw.apiKey);
}

// The headers a preflight may ask for: those it names, when they are a plain list of names
// (a browser's SDK sends headers of its own), else the ones the gateway reads.
std::string allowedHeaders(const http::request<http::string_body>& req) {
  auto asked = req[http::field::access_control_request_headers];
  bool plain = !asked.empty() && std::all_of(asked.begin(), asked.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == ',' || c == ' ';
  });
  if (plain) return std::string(asked);
  return "Authorization, Content-Type, X-Api-Key, Anthropic-Version, Anthropic-Beta";
}

// What one read from the socket brought: some bytes, nothing for now, or the client's end.
enum class Got { Some, Nothing, End };

Got readNow(Socket& socket, beast::flat_buffer& buffer, std::size_t room) {
  ErrorCode ec;
  const std::size_t n = socket.read_some(buffer.prepare(room), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return Got::Nothing;
  if (ec) return Got::End;
  buffer.commit(n);
  return Got::Some;
}

}  // namespace

void Connection::failed(std::string_view what) {
  gw.note("a client's connection failed and was closed: " + escapeControls(what));
  if (closed) return;
  const bool begun = writing || (stream && stream->headSent);
  if (exchange) exchange->abandon();
  exchange.reset();
  stream.reset();
  reader.reset();
  if (begun) return close();
  keepAlive = false;
  try {
    respondError(500, "The gateway failed while handling this request.", "server_error", "internal_error");
  } catch (...) {
    close();
  }
}

void Connection::close() {
  if (closed) return;
  auto self = shared_from_this();  // the table's reference goes below
  closed = true;
  ErrorCode ignored;
  socket.close(ignored);
  if (exchange) exchange->abandon();
  exchange.reset();
  gw.connections.erase(this);
  if (!gw.accepting && !gw.stopping) gw.accept();
}

std::optional<Clock::time_point> Connection::deadline() const {
  if (lingering) return since + kLinger;
  switch (wait) {
    case Wait::Request:
    case Wait::AnswerTaken: return since + gw.options.IdleTimeout;
    case Wait::RestOfRequest: return since + gw.options.HeadTimeout;
    case Wait::Nothing: break;
  }
  return std::nullopt;
}

void Connection::timeOut() {
  if (wait != Wait::RestOfRequest || lingering || writing) return close();
  refuse(Refusal{408, "The request did not come whole within " + formatDuration(gw.options.HeadTimeout) + ".",
                 "request_timeout"});
}

void Connection::evict() {
  if (wait == Wait::RestOfRequest) {
    std::string text = openAIError("The gateway is at its connection limit.", "server_error", "request_timeout");
    text = strprintf(
        "HTTP/1.1 408 Request Timeout\r\nContent-Type: application/json\r\nConnection: close\r\n"
        "Content-Length: %d\r\n\r\n%s\n",
        text.size() + 1, text);
    ErrorCode ignored;
    socket.write_some(asio::buffer(text), ignored);
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  }
  close();
}

// An idle connection holds no buffer: the request is read once its first bytes are there.
void Connection::waitForRequest() {
  if (gw.stopping) return close();
  waitFor(Wait::Request);
  if (buffer.size() > 0) return readRequest();
  buffer.shrink_to_fit();
  awaitReadable();
}

void Connection::awaitReadable() {
  if (watchingReads || closed) return;
  watchingReads = true;
  socket.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const ErrorCode& ec) {
    self->watchingReads = false;
    if (self->closed) return;
    self->guard([&] {
      if (ec) return self->close();
      self->onReadable();
    });
  });
}

void Connection::onReadable() {
  if (lingering) return;  // drop() reads what comes
  if (reader) return readMore();
  if (exchange || writing) return readEarly();
  readRequest();
}

void Connection::readRequest() {
  reader = std::make_unique<RequestReader>();
  // Until its head is read, an answer (a refusal) goes as to a plain HTTP/1.1 request, not as
  // to the last one on this connection.
  method.clear();
  path.clear();
  version = 11;
  keepAlive = true;
  found = nullptr;
  readMore();
}

// Reads what the socket holds (it does not block) and waits for more when that is not all. A
// large body that keeps coming is read a few pieces at a time, between other connections' turns.
void Connection::readMore() {
  for (int i = 0;; ++i) {
    if (!takeBuffered()) return;
    if (i == 16) break;
    // As Beast reads: what the buffer has room for, 512 bytes at least and 64 KiB at most.
    const std::size_t room = std::clamp<std::size_t>(buffer.capacity() - buffer.size(), 512, 65536);
    const Got got = readNow(socket, buffer, room);
    if (got == Got::Nothing) break;
    if (got == Got::End) return close();  // the client left before its request was whole
  }
  awaitReadable();
}

// As much of the request as the buffer holds: the head is judged once whole (the key, a client
// that waits for "100 Continue" before its body), the whole request answered. True when more is
// to be read now.
bool Connection::takeBuffered() {
  for (;;) {
    switch (reader->read(buffer)) {
      case RequestReader::Step::More:
        if (reader->started()) waitFor(Wait::RestOfRequest);
        return true;
      case RequestReader::Step::Refused: {
        const Refusal refusal = reader->refusal();
        refuse(refusal);
        return false;
      }
      case RequestReader::Step::Done:
        waitFor(Wait::Nothing);
        route();
        return false;
      case RequestReader::Step::Head:
        if (!onHead()) return false;
        break;
    }
  }
}

bool Connection::needsKey() const {
  switch (found->key) {
    case Route::Key::Open: return false;
    case Route::Key::OpenWithCORS: return origin.empty();
    case Route::Key::Asked: break;
  }
  return true;
}

// A page on a name rebound to this machine's address is refused by its Host; one from an origin
// that --cors-origin does not allow, by its Origin. False when the request is refused.
bool Connection::browserMayAsk(const http::request<http::string_body>& req) {
  origin.clear();
  auto field = req[http::field::host];
  std::string_view host(field.data(), field.size());
  if (gw.loopbackPort && !host.empty() && !hostAllowed(host, gw.loopbackPort, gw.ownName)) {
    refuse(Refusal{403, strprintf("Host %s does not name this machine.", std::string(host)), "host_not_allowed"},
           "permission_error");
    return false;
  }
  auto value = req[http::field::origin];
  std::string_view given(value.data(), value.size());
  if (given.empty()) return true;
  if (!originAllowed(gw.options.CORSOrigins, given)) {
    refuse(Refusal{403, strprintf("Origin %s may not call this gateway (see --cors-origin).", std::string(given)),
                   "origin_not_allowed"},
           "permission_error");
    return false;
  }
  origin = std::string(given);
  return true;
}

// The head is whole and its body not read yet: its row of the route table is found, and a
// request without the right key is refused now, before any of its body is kept. False when the
// request goes no further for now.
bool Connection::onHead() {
  const auto& req = reader->request();
  method = std::string(req.method_string());
  path = std::string(req.target().substr(0, req.target().find('?')));
  version = req.version();
  keepAlive = req.keep_alive();
  found = &findRoute(method, path);
  if (!browserMayAsk(req)) return false;
  if (needsKey() && !authorized(gw, req)) {
    refuse(Refusal{401, "Incorrect API key provided.", "invalid_api_key"});
    return false;
  }
  if (reader->complete() || buffer.size() > 0 || !beast::iequals(req[http::field::expect], "100-continue")) return true;
  // Not an answer: the client is told to go on with its body.
  auto go = std::make_shared<http::response<http::empty_body>>(http::status::continue_, version);
  http::async_write(socket, *go, [self = shared_from_this(), go](ErrorCode ec, std::size_t) {
    self->guard([&] {
      if (ec) return self->close();
      self->readMore();
    });
  });
  return false;
}

// A request is being answered. What comes now is the client's next request, kept in the buffer
// so that the socket stays watched and a client that leaves ends its request at once; past
// kMaxEarly the connection reads nothing until its answer is written, and a client that left is
// noticed then.
void Connection::readEarly() {
  while (buffer.size() < kMaxEarly) {
    const Got got = readNow(socket, buffer, kMaxEarly - buffer.size());
    if (got == Got::Nothing) return awaitReadable();
    if (got == Got::End) return close();
  }
}

SharedExchange Connection::take() {
  auto ex = std::make_shared<Exchange>(gw, weak_from_this());
  auto& req = reader->request();
  ex->path = path;
  ex->accept = std::string(req[http::field::accept]);
  ex->body = std::move(req.body());
  reader.reset();
  exchange = ex;
  return ex;
}

void Connection::write(const Buffers& out, void (Connection::*then)(ErrorCode), bool later) {
  writing = true;
  waitFor(Wait::AnswerTaken);
  ErrorCode ec;
  std::size_t n = socket.write_some(out, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    n = 0;
  }
  if (ec || n == asio::buffer_size(out)) {
    if (!later) {
      writing = false;
      return (this->*then)(ec);
    }
    asio::post(gw.io, [self = shared_from_this(), then, ec] {
      self->writing = false;
      const ErrorCode e = self->closed ? ErrorCode(asio::error::operation_aborted) : ec;
      self->guard([&] { ((*self).*then)(e); });
    });
    return;
  }
  beast::buffers_suffix<Buffers> rest(out);
  rest.consume(n);
  asio::async_write(socket, rest, [self = shared_from_this(), then](ErrorCode ec, std::size_t) {
    self->writing = false;
    self->guard([&] { ((*self).*then)(ec); });
  });
}

// Sends what the engine gave, one write at a time: the head until sent, the body that came
// since the last write, and its end once the engine finished it. When the engine failed, the
// connection ends instead, so that the client cannot take a cut stream for a whole one.
void Connection::pump() {
  if (writing || closed || !stream) return;
  Stream& st = *stream;
  const bool chunked = version >= 11;
  const bool body = !st.pending.empty();
  const bool engineDone = exchange && exchange->phase() == Phase::Draining;
  const bool last = engineDone && !st.engineFailed && chunked;
  if (!body && st.headSent && !last) {
    if (engineDone) close();  // failed, or HTTP/1.0's end
    return;
  }
  st.sending.swap(st.pending);
  Buffers out;
  if (!st.headSent) out.push_back(asio::buffer(st.head));
  if (body && chunked) {
    char size[24];
    auto end = std::to_chars(size, size + sizeof size, st.sending.size(), 16).ptr;
    st.chunkSize.assign(size, end).append("\r\n");
    out.push_back(asio::buffer(st.chunkSize));
  }
  if (body) out.push_back(asio::buffer(st.sending));
  if (body && chunked) out.push_back(asio::buffer("\r\n", 2));
  if (last) out.push_back(asio::buffer("0\r\n\r\n", 5));
  st.lastSent = last;
  write(out, &Connection::sent, false);
}

void Connection::sent(ErrorCode ec) {
  if (ec || closed) return close();
  waitFor(Wait::Nothing);
  Stream& st = *stream;
  st.headSent = true;
  st.head.clear();
  st.sending.clear();
  if (st.lastSent) return endStream();
  if (exchange && exchange->paused) {
    exchange->paused = false;
    gw.upstream->resume(exchange->upstream);
  }
  pump();
}

void Connection::endStream() {
  stream.reset();
  origin.clear();
  if (exchange) exchange->to(Phase::Done);
  exchange.reset();
  if (closed || !keepAlive) return close();
  waitForRequest();
}

// An answer of the gateway's own. It goes on a later turn of the loop, as every answer of its
// own does, so that requests sent ahead are answered one turn at a time.
void Connection::respond(unsigned status, const std::string& body, const char* type, bool retry) {
  http::response<http::string_body> res;
  res.version(version);
  res.result(status);
  if (*type) res.set(http::field::content_type, type);
  if (retry) res.set(http::field::retry_after, "1");
  if (!origin.empty()) {
    res.set(http::field::access_control_allow_origin, origin);
    res.set(http::field::vary, "Origin");
    if (found && found->handler == &Connection::preflight) {
      res.set(http::field::access_control_allow_methods, "GET, POST, OPTIONS");
      if (reader) res.set(http::field::access_control_allow_headers, allowedHeaders(reader->request()));
      res.set(http::field::access_control_max_age, "600");
    } else {
      res.set(http::field::access_control_expose_headers, "Retry-After");
    }
  }
  res.keep_alive(keepAlive);
  if (method == "HEAD") {
    res.content_length(body.size());
  } else if (status != 204) {
    res.body() = body;
    res.prepare_payload();
  }
  std::ostringstream text;
  text << res;
  answer = std::move(text).str();
  reader.reset();
  if (exchange && exchange->phase() != Phase::Answering) exchange->to(Phase::Answering);
  write(Buffers{asio::buffer(answer)}, &Connection::written, true);
}

void Connection::respondError(unsigned status, const std::string& message, const std::string& type,
                              const std::string& code, bool retry) {
  Dialect dialect = exchange ? exchange->dialect : found ? found->dialect : Dialect::OpenAI;
  std::string body = dialect == Dialect::Anthropic ? anthropic::errorBody(status, message)
                     : dialect == Dialect::Ollama  ? ollama::errorBody(message)
                                                   : openAIError(message, type, code);
  respond(status, body + "\n", "application/json", retry);
}

// A request refused before its body was read: the answer, then the connection ends.
void Connection::refuse(const Refusal& r, const std::string& type) {
  keepAlive = false;
  lingering = true;
  respondError(r.status, r.message, type, r.code);
}

void Connection::written(ErrorCode ec) {
  origin.clear();
  answer.clear();
  answer.shrink_to_fit();
  if (exchange) exchange->to(Phase::Done);
  exchange.reset();
  if (ec) return close();
  if (lingering) return linger();
  if (!keepAlive) {
    ErrorCode ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    return close();
  }
  waitForRequest();
}

// What the client still sends is read and dropped for a while, so that its end of the
// connection sees the answer before the connection closes.
void Connection::linger() {
  ErrorCode ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  since = Clock::now();
  drop(std::make_shared<std::array<char, 16384>>());
}

void Connection::drop(std::shared_ptr<std::array<char, 16384>> sink) {
  socket.async_read_some(asio::buffer(*sink), [self = shared_from_this(), sink](ErrorCode ec, std::size_t) {
    if (ec || self->closed) return self->close();
    self->guard([&] { self->drop(sink); });
  });
}

}  // namespace tarvinel::server
