// The gateway's requests to its engines: bodies in pieces with the chunks' framing gone, kept
// connections and a request that goes again when the engine closed one, a full handler that
// holds its transfer until resumed, cancellation, and failures.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/text.h"
#include "server/upstream.h"

namespace tarvinel::server {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// An engine on loopback that takes one connection at a time and answers each request with what
// reply(n) gives for the n-th request (from 1); an empty reply closes the connection unanswered.
class ScriptedEngine {
 public:
  explicit ScriptedEngine(std::function<std::string(int)> reply)
      : reply_(std::move(reply)), acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedEngine() {
    stopping_ = true;
    boost::system::error_code ignored;
    // Wakes the accept: a connection of our own.
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  int connections() const { return connections_; }
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stopping_) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stopping_) return;
      ++connections_;
      std::string in;
      for (;;) {
        std::size_t head = asio::read_until(s, asio::dynamic_buffer(in), "\r\n\r\n", ec);
        if (ec) break;
        std::size_t length = 0;
        if (auto at = in.find("Content-Length: "); at != std::string::npos && at < head)
          length = std::stoul(in.substr(at + 16));
        if (in.size() < head + length)
          asio::read(s, asio::dynamic_buffer(in), asio::transfer_exactly(head + length - in.size()), ec);
        in.erase(0, head + length);
        std::string out = reply_(++requests_);
        if (out.empty()) break;
        asio::write(s, asio::buffer(out), ec);
        if (ec || out.find("Connection: close") != std::string::npos) break;
      }
    }
  }

  std::function<std::string(int)> reply_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0}, requests_{0};
  std::thread thread_;
};

std::string chunked(const std::vector<std::string>& pieces) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const auto& p : pieces) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", p.size());
    out += size + p + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// The gateway's loop, on a thread; the upstream goes before the loop does.
struct Loop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::atomic<int> turns{0};
  std::function<void()> onTurn;  // set before the first request
  std::unique_ptr<Upstream> upstream = std::make_unique<Upstream>(io, [this] {
    ++turns;
    if (onTurn) onTurn();
  });
  std::thread thread{[this] { io.run(); }};
  // Returns once the loop has finished what it was doing: the turn that ended a request
  // has run its afterTurn too.
  void settle() {
    std::promise<void> done;
    asio::post(io, [&] { done.set_value(); });
    done.get_future().wait();
  }
  ~Loop() {
    work.reset();
    io.stop();
    thread.join();
    upstream.reset();
  }
};

// What one request got, filled on the loop.
struct Got {
  std::mutex mu;
  std::condition_variable cv;
  int status = 0;
  std::string type, body;
  std::optional<Error> error;
  bool ended = false;
  int refuse = 0;  // pieces to refuse before taking any
  std::string refused;

  Upstream::Handlers handlers() {
    return {[this](int s, const std::string& t) {
              std::lock_guard lock(mu);
              status = s;
              type = t;
            },
            [this](std::string_view piece) {
              std::lock_guard lock(mu);
              if (refuse > 0) {
                --refuse;
                refused = std::string(piece);
                cv.notify_all();
                return false;
              }
              body.append(piece);
              return true;
            },
            [this](std::optional<Error> e) {
              std::lock_guard lock(mu);
              error = std::move(e);
              ended = true;
              cv.notify_all();
            }};
  }
  bool wait(const std::function<bool()>& until) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, until);
  }
};

Upstream::Request post(int port) { return {port, "/v1/chat/completions", R"({"model":"tiny"})", "text/event-stream"}; }

TEST(Upstream, StreamsPiecesKeepsTheConnectionAndGoesAgainWhenTheEngineClosedIt) {
  // The second request finds its kept connection closed by the engine as it arrives.
  ScriptedEngine engine([](int n) { return n == 2 ? std::string() : chunked({"data: one\n\n", "data: two\n\n"}); });
  Loop loop;
  for (int i = 0; i < 3; ++i) {
    Got got;
    loop.upstream->add(post(engine.port()), got.handlers());
    ASSERT_TRUE(got.wait([&] { return got.ended; })) << i;
    EXPECT_FALSE(got.error) << got.error->text();
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.type, "text/event-stream");
    EXPECT_EQ(got.body, "data: one\n\ndata: two\n\n");
  }
  EXPECT_EQ(engine.requests(), 4) << "the request the engine dropped went again";
  EXPECT_EQ(engine.connections(), 2) << "the first connection served two requests; the dropped one opened the second";
  EXPECT_GT(loop.turns, 0);
}

TEST(Upstream, WhatOneReadBringsIsHandedOutBeforeItsTurnEnds) {
  // The head and the first piece came together: the gateway writes them to its client at the
  // turn's end, in one write, so both must be handed out by then.
  ScriptedEngine engine([](int) { return chunked({"data: one\n\n", "data: two\n\n"}); });
  // Declared before the loop, which writes to them until its thread is joined.
  std::mutex mu;
  std::vector<std::string> log;
  Loop loop;
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    log.push_back(std::move(what));
  };
  loop.onTurn = [&] { note("turn"); };
  Got got;
  auto handlers = got.handlers();
  handlers.head = [&, head = handlers.head](int s, const std::string& t) {
    note("head");
    head(s, t);
  };
  handlers.data = [&, data = handlers.data](std::string_view piece) {
    note(std::string(piece));
    return data(piece);
  };
  loop.upstream->add(post(engine.port()), handlers);
  ASSERT_TRUE(got.wait([&] { return got.ended; }));
  EXPECT_FALSE(got.error);
  loop.settle();
  {
    std::lock_guard lock(mu);
    ASSERT_NE(std::find(log.begin(), log.end(), "turn"), log.end());
    auto at = [&](const std::string& what) { return std::find(log.begin(), log.end(), what) - log.begin(); };
    EXPECT_LT(at("head"), at("data: one\n\n"));
    EXPECT_LT(at("data: one\n\n"), at("turn")) << "the head went out alone";
  }

  // An answer whose end is the end of its connection is whole.
  ScriptedEngine closing([](int) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n{\"ok\":true}");
  });
  Got whole;
  loop.upstream->add(post(closing.port()), whole.handlers());
  ASSERT_TRUE(whole.wait([&] { return whole.ended; }));
  EXPECT_FALSE(whole.error) << whole.error->text();
  EXPECT_EQ(whole.body, "{\"ok\":true}");
}

TEST(Upstream, AFullHandlerGetsTheSamePieceAgainAfterResume) {
  ScriptedEngine engine([](int) { return chunked({"first", "second", "third"}); });
  Loop loop;
  Got got;
  got.refuse = 2;
  auto id = loop.upstream->add(post(engine.port()), got.handlers());
  ASSERT_TRUE(got.wait([&] { return got.refuse == 1; }));
  std::string first = got.refused;
  loop.upstream->resume(id);
  ASSERT_TRUE(got.wait([&] { return got.refuse == 0; }));
  EXPECT_EQ(got.refused, first) << "the refused piece comes again, not the next one";
  {
    std::lock_guard lock(got.mu);
    EXPECT_FALSE(got.ended);
  }
  loop.upstream->resume(id);
  ASSERT_TRUE(got.wait([&] { return got.ended; }));
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.body, "firstsecondthird");
}

TEST(Upstream, CancelAndFailuresEndTheRequest) {
  std::mutex hold;
  std::unique_lock held(hold);
  ScriptedEngine silent([&](int) {
    std::lock_guard wait(hold);  // answers once the test lets go
    return std::string();
  });
  Loop loop;
  Got waiting;
  auto id = loop.upstream->add(post(silent.port()), waiting.handlers());
  std::this_thread::sleep_for(100ms);
  loop.upstream->cancel(id);
  ASSERT_TRUE(waiting.wait([&] { return waiting.ended; }));
  ASSERT_TRUE(waiting.error);
  EXPECT_TRUE(isCanceled(*waiting.error));
  EXPECT_EQ(waiting.status, 0);
  held.unlock();

  int closedPort = 0;
  {
    ScriptedEngine gone([](int) { return std::string(); });
    closedPort = gone.port();
  }
  Got refused;
  loop.upstream->add(post(closedPort), refused.handlers());
  ASSERT_TRUE(refused.wait([&] { return refused.ended; }));
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->text().rfind(strprintf("Post \"http://127.0.0.1:%d/v1/chat/completions\": ", closedPort), 0),
            0u)
      << refused.error->text();

  // An engine that answers with a cut body: the end says so.
  ScriptedEngine cut(
      [](int) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nshort"); });
  Got partial;
  loop.upstream->add(post(cut.port()), partial.handlers());
  ASSERT_TRUE(partial.wait([&] { return partial.ended; }));
  EXPECT_TRUE(partial.error);
  EXPECT_EQ(partial.body, "short");
}

}  // namespace
}  // namespace tarvinel::server
