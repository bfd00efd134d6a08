// Many requests on one thread: heads and bodies in order, a handler with no room pausing its
// transfer alone, cancellation, and failures.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/http_mux.h"
#include "server.h"

namespace tarvinel::platform {
namespace {

using namespace std::chrono_literals;

// What one request delivered, filled on the mux's thread.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  int status = 0;
  std::string body;
  bool ended = false;
  std::optional<Error> error;
  bool refuse = false;  // no room: the data handler says so
  int refused = 0;

  HttpMux::Handlers handlers() {
    return {[this](const HttpResponse& r) {
              std::lock_guard lock(mu);
              status = r.status;
            },
            [this](std::string_view piece) {
              std::lock_guard lock(mu);
              if (refuse) {
                ++refused;
                cv.notify_all();
                return false;
              }
              body.append(piece);
              cv.notify_all();
              return true;
            },
            [this](std::optional<Error> e) {
              std::lock_guard lock(mu);
              ended = true;
              error = std::move(e);
              cv.notify_all();
            }};
  }
  bool waitFor(const std::function<bool()>& check, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, check);
  }
};

HttpRequest get(const std::string& url) {
  HttpRequest req;
  req.url = url;
  return req;
}

TEST(HttpMux, RequestsRunSideBySideAndAFullHandlerPausesOnlyItsOwn) {
  releasekit::Server server;
  std::string big(3 << 20, 'b');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  server.set("/big", big);
  server.set("/small", "hello");
  auto mux = HttpMux::start();
  ASSERT_TRUE(mux) << mux.error().text();

  Received paused, other;
  paused.refuse = true;
  auto bigId = (*mux)->add(get(server.base() + "/big"), paused.handlers());
  auto id = (*mux)->add(get(server.base() + "/small"), other.handlers());
  EXPECT_GT(id, 0u);
  ASSERT_TRUE(paused.waitFor([&] { return paused.refused > 0; }));
  ASSERT_TRUE(other.waitFor([&] { return other.ended; })) << "the paused one does not hold up the other";
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, "hello");
  EXPECT_FALSE(other.error);

  // Room again: the refused piece comes back, and nothing is lost or doubled.
  {
    std::lock_guard lock(paused.mu);
    paused.refuse = false;
  }
  (*mux)->resume(bigId);
  ASSERT_TRUE(paused.waitFor([&] { return paused.ended; }));
  EXPECT_FALSE(paused.error) << paused.error->text();
  EXPECT_EQ(paused.status, 200);
  EXPECT_TRUE(paused.body == big) << paused.body.size() << " of " << big.size() << " bytes";
}

TEST(HttpMux, CancelEndsATransferAndFailuresEndWithoutAHead) {
  releasekit::Server server;
  server.set("/slow", std::string(4 << 20, 's'), releasekit::Fault{.bytesPerSecond = 256 << 10});
  auto mux = HttpMux::start();
  ASSERT_TRUE(mux);
  Received slow;
  auto id = (*mux)->add(get(server.base() + "/slow"), slow.handlers());
  ASSERT_TRUE(slow.waitFor([&] { return !slow.body.empty(); }));
  auto asked = std::chrono::steady_clock::now();
  (*mux)->cancel(id);
  ASSERT_TRUE(slow.waitFor([&] { return slow.ended; }));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  ASSERT_TRUE(slow.error);
  EXPECT_TRUE(isCanceled(*slow.error));
  (*mux)->cancel(id);  // ended already: nothing happens

  // Nothing listens there.
  std::string closed = server.base();
  Received refused;
  {
    releasekit::Server gone;
    closed = gone.base();
  }
  (*mux)->add(get(closed + "/x"), refused.handlers());
  ASSERT_TRUE(refused.waitFor([&] { return refused.ended; }));
  ASSERT_TRUE(refused.error);
  EXPECT_NE(refused.error->text().find("Get \"" + closed + "/x\""), std::string::npos) << refused.error->text();
  EXPECT_EQ(refused.status, 0);

  // Ending the mux ends what still runs.
  Received left;
  (*mux)->add(get(server.base() + "/slow"), left.handlers());
  ASSERT_TRUE(left.waitFor([&] { return !left.body.empty(); }));
  mux->reset();
  EXPECT_TRUE(left.ended);
  EXPECT_TRUE(left.error && isCanceled(*left.error));
}

}  // namespace
}  // namespace tarvinel::platform
