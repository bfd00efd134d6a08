#include "server/upstream.h"

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <limits>
#include <map>
#include <vector>

#include "core/text.h"
#include "server/asio_types.h"

namespace tarvinel::server {

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(10);
// What one read can hand out: the most of a body a single piece holds.
constexpr std::size_t kPiece = std::size_t(64) << 10;
constexpr std::size_t kIdlePerPort = 64;
// What one read from an engine takes at most.
constexpr std::size_t kReadSize = std::size_t(16) << 10;

// A connection to an engine, kept between requests for as long as the engine keeps it.
struct Link {
  Link(asio::io_context& io, int p) : socket(io.get_executor()), port(p) {}
  Socket socket;
  int port;
  beast::flat_buffer buffer;
  void close() {
    ErrorCode ignored;
    socket.close(ignored);
  }
};
using SharedLink = std::shared_ptr<Link>;

void appendNumber(std::string& out, std::size_t n) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

// The engine closed a kept connection before it was used again, or reset it: the request was
// not taken, and goes again on a new connection.
bool closedBeforeUse(const ErrorCode& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted;
}

}  // namespace

struct Upstream::Impl {
  // Where a transfer is: connecting to the engine, writing the request, awaiting the answer's
  // head, receiving its body, or ended (its done given).
  enum class Step { Connecting, Writing, Awaiting, Receiving, Ended };
  struct Transfer {
    std::uint64_t id = 0;
    Step step = Step::Connecting;
    Request req;
    Handlers handlers;
    SharedLink link;
    bool reused = false;  // the connection served an earlier request
    bool retried = false;
    bool answered = false;  // some of the answer came
    bool paused = false;    // the piece read waits for room
    std::size_t held = 0;   // the size of that piece
    bool ended() const { return step == Step::Ended; }
    std::string head;  // the request's, until written
    std::optional<http::response_parser<http::buffer_body>> parser;
    std::unique_ptr<std::array<char, kPiece>> piece;
    std::optional<Timer> connectTimer;
  };
  using SharedTransfer = std::shared_ptr<Transfer>;

  Impl(asio::io_context& i, std::function<void()> after) : io(i), afterTurn(std::move(after)) {}

  asio::io_context& io;
  std::function<void()> afterTurn;
  std::atomic<std::uint64_t> nextId{0};
  // The loop's own.
  std::map<std::uint64_t, SharedTransfer> running;
  std::map<int, std::vector<SharedLink>> idle;
  bool closing = false;

  void start(const SharedTransfer& t) {
    if (auto it = idle.find(t->req.port); it != idle.end()) {
      t->link = std::move(it->second.back());
      it->second.pop_back();
      if (it->second.empty()) idle.erase(it);
      ErrorCode ignored;
      t->link->socket.cancel(ignored);  // its wait for the engine to close it
      t->reused = true;
      return send(t);
    }
    connect(t);
  }

  void connect(const SharedTransfer& t) {
    t->link = std::make_shared<Link>(io, t->req.port);
    t->reused = false;
    t->step = Step::Connecting;
    t->connectTimer.emplace(io.get_executor(), kConnectTimeout);
    t->connectTimer->async_wait([t](const ErrorCode& ec) {
      if (!ec && t->step == Step::Connecting && t->link) t->link->close();
    });
    t->link->socket.async_connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(t->req.port)),
        [this, t, link = t->link](const ErrorCode& ec) {
          if (t->ended()) return;
          t->connectTimer->cancel();
          if (ec == asio::error::operation_aborted) return fail(t, "connection timed out");
          if (ec) return fail(t, ec.message());
          ErrorCode ignored;
          t->link->socket.set_option(tcp::no_delay(true), ignored);
          send(t);
        });
  }

  void send(const SharedTransfer& t) {
    const Request& req = t->req;
    t->step = Step::Writing;
    // The head is ours to write: a fixed form, where the target and Accept come from a request
    // the client's parser took, so neither holds a line break.
    std::string& head = t->head;
    head.clear();
    head.append("POST ").append(req.target).append(" HTTP/1.1\r\nHost: 127.0.0.1:");
    appendNumber(head, static_cast<std::size_t>(req.port));
    head.append("\r\nContent-Type: application/json\r\n");
    if (!req.accept.empty()) head.append("Accept: ").append(req.accept).append("\r\n");
    head.append("Content-Length: ");
    appendNumber(head, req.body.size());
    head.append("\r\n\r\n");
    t->parser.emplace();
    t->parser->body_limit((std::numeric_limits<std::uint64_t>::max)());
    // Read into, never read before it is written: not zeroed.
    if (!t->piece) t->piece = std::make_unique_for_overwrite<std::array<char, kPiece>>();
    // Written at once when the socket takes it all, as it does on loopback; the rest waits for
    // room.
    std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(req.body)};
    ErrorCode ec;
    if (!t->link->socket.non_blocking()) t->link->socket.non_blocking(true, ec);
    std::size_t n = ec ? 0 : t->link->socket.write_some(out, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    if (ec) {
      // Its end may not come inside add().
      return asio::post(io, [this, t, ec] {
        if (!t->ended()) broken(t, ec);
      });
    }
    if (n == head.size() + req.body.size()) return readSome(t);
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(out);
    rest.consume(n);
    // Each operation holds its connection: a composed one still uses the socket after a cancel
    // closed it.
    asio::async_write(t->link->socket, rest, [this, t, link = t->link](const ErrorCode& ec, std::size_t) {
      if (t->ended()) return;
      if (ec) return broken(t, ec);
      readSome(t);
    });
  }

  void readSome(const SharedTransfer& t) {
    if (t->step == Step::Writing) t->step = Step::Awaiting;
    auto& buffer = t->link->buffer;
    t->link->socket.async_read_some(buffer.prepare(kReadSize),
                                    [this, t, link = t->link](const ErrorCode& ec, std::size_t n) {
                                      if (t->ended()) return;
                                      link->buffer.commit(n);
                                      onRead(t, ec);
                                    });
  }

  void onRead(const SharedTransfer& t, ErrorCode ec) {
    if (!ec) {
      t->answered = true;
      return handOut(t);
    }
    // An answer whose end is the connection's.
    if (ec == asio::error::eof && t->parser->got_some()) {
      ec = {};
      t->parser->put_eof(ec);
      if (!ec) return handOut(t);
    }
    if (ec == asio::error::eof) ec = http::error::end_of_stream;
    broken(t, ec);
  }

  // All that the read brought is parsed and handed out (the head, the pieces of body, the
  // end) before afterTurn and the next read: what one read delivers leaves in one write.
  void handOut(const SharedTransfer& t) {
    const bool more = parse(t);
    if (afterTurn) afterTurn();
    if (more && !t->ended() && !t->paused) readSome(t);
  }

  // Parses what the buffer holds: true when more must be read, false when the transfer ended
  // or waits for room.
  bool parse(const SharedTransfer& t) {
    auto& parser = *t->parser;
    auto& buffer = t->link->buffer;
    for (;;) {
      if (parser.is_done()) {
        finish(t);
        return false;
      }
      if (buffer.size() == 0) return true;
      auto& body = parser.get().body();
      body.data = t->piece->data();
      body.size = kPiece;
      ErrorCode ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (used == 0 && !ec) ec = http::error::need_more;
      if (ec == http::error::need_buffer) ec = {};
      if (ec && ec != http::error::need_more) {
        broken(t, ec);
        return false;
      }
      if (parser.is_header_done() && t->step != Step::Receiving) {
        t->step = Step::Receiving;
        const auto& res = parser.get();
        if (t->handlers.head)
          t->handlers.head(static_cast<int>(res.result_int()), std::string(res[http::field::content_type]));
        if (t->ended()) return false;
      }
      t->held = kPiece - body.size;
      if (!deliver(t)) return false;
      if (ec == http::error::need_more && !parser.is_done()) return true;
    }
  }

  // The piece parsed goes to the handler: false when it waits for room.
  bool deliver(const SharedTransfer& t) {
    if (t->ended()) return false;
    if (t->held > 0) {
      if (t->handlers.data && !t->handlers.data(std::string_view(t->piece->data(), t->held))) {
        t->paused = true;
        return false;
      }
      t->held = 0;
    }
    return !t->ended();
  }

  // The answer is whole: its connection is kept when the engine lets it live.
  void finish(const SharedTransfer& t) {
    SharedLink link = std::move(t->link);
    const bool keep = t->parser->keep_alive() && link->buffer.size() == 0;
    end(t, std::nullopt);
    if (keep) return keepIdle(link);
    link->close();
  }

  // Until the next request to its engine; an engine that closes it meanwhile is seen at once.
  void keepIdle(const SharedLink& link) {
    if (closing) return link->close();
    auto& list = idle[link->port];
    if (list.size() >= kIdlePerPort) return link->close();
    list.push_back(link);
    link->socket.async_wait(tcp::socket::wait_read, [this, weak = std::weak_ptr<Link>(link)](const ErrorCode& ec) {
      auto l = weak.lock();
      if (ec || !l) return;  // taken for a request, or closing
      auto it = idle.find(l->port);
      if (it == idle.end()) return;
      auto found = std::find(it->second.begin(), it->second.end(), l);
      if (found == it->second.end()) return;
      it->second.erase(found);
      if (it->second.empty()) idle.erase(it);
      l->close();
    });
  }

  void dropLink(const SharedTransfer& t) {
    if (t->link) t->link->close();
    t->link.reset();
  }

  void broken(const SharedTransfer& t, const ErrorCode& ec) {
    if (t->reused && !t->retried && !t->answered && closedBeforeUse(ec)) {
      dropLink(t);
      t->retried = true;
      t->parser.reset();
      return connect(t);
    }
    fail(t, ec.message());
  }

  void fail(const SharedTransfer& t, const std::string& reason) {
    end(t, wrap(strprintf("Post %q", strprintf("http://127.0.0.1:%d%s", t->req.port, t->req.target)), Error(reason)));
  }

  // A connection the transfer still holds goes with it: only a finished answer hands its
  // connection back, before this.
  void end(const SharedTransfer& t, std::optional<Error> error) {
    if (t->ended()) return;
    t->step = Step::Ended;
    dropLink(t);
    running.erase(t->id);
    if (t->connectTimer) t->connectTimer->cancel();
    auto done = std::move(t->handlers.done);
    t->handlers = {};
    if (done) done(std::move(error));
  }

  void cancel(std::uint64_t id) {
    auto it = running.find(id);
    if (it == running.end()) return;
    SharedTransfer t = it->second;  // end() takes it out of running
    end(t, Error::canceled());
  }

  void cancelAll() {
    while (!running.empty()) cancel(running.begin()->first);
  }

  void closeKept(int port) {
    auto it = idle.find(port);
    if (it == idle.end()) return;
    auto list = std::move(it->second);
    idle.erase(it);
    for (auto& link : list) link->close();
  }

  void close() {
    closing = true;
    cancelAll();
    for (auto& [_, list] : idle) {
      for (auto& link : list) link->close();
    }
    idle.clear();
  }
};

Upstream::Upstream(asio::io_context& io, std::function<void()> afterTurn)
    : impl_(std::make_unique<Impl>(io, std::move(afterTurn))) {}

// The loop runs no more: what still runs ends now.
Upstream::~Upstream() { impl_->close(); }

std::uint64_t Upstream::add(Request req, Handlers handlers) {
  auto t = std::make_shared<Impl::Transfer>();
  t->id = ++impl_->nextId;
  t->req = std::move(req);
  t->handlers = std::move(handlers);
  std::uint64_t id = t->id;
  auto go = [impl = impl_.get(), t] {
    if (impl->closing) return;
    impl->running.emplace(t->id, t);
    impl->start(t);
  };
  // Starting only begins the work: no handler runs before its first wait is over.
  if (impl_->io.get_executor().running_in_this_thread()) {
    go();
  } else {
    asio::post(impl_->io, go);
  }
  return id;
}

void Upstream::resume(std::uint64_t id) {
  asio::post(impl_->io, [impl = impl_.get(), id] {
    auto it = impl->running.find(id);
    if (it == impl->running.end() || !it->second->paused) return;
    Impl::SharedTransfer t = it->second;
    t->paused = false;
    if (impl->deliver(t)) impl->handOut(t);
  });
}

void Upstream::cancel(std::uint64_t id) {
  asio::post(impl_->io, [impl = impl_.get(), id] { impl->cancel(id); });
}

void Upstream::closeKept(int port) { impl_->closeKept(port); }

void Upstream::cancelAll() {
  asio::post(impl_->io, [impl = impl_.get()] { impl->cancelAll(); });
}

}  // namespace tarvinel::server
