#include "platform/http_mux.h"

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "platform/curl.h"

namespace tarvinel::platform {

namespace asio = boost::asio;

// Every transfer of a mux runs on its loop's thread: the handlers, every libcurl call on a handle,
// and the waits on the sockets libcurl names, so that a piece arriving on one of many streams costs
// that transfer's work alone. Other threads only post to the loop.
struct HttpMux::Impl {
  static constexpr std::size_t kSpareHandles = 64;
  struct Transfer {
    std::uint64_t id = 0;
    HttpRequest req;
    Handlers handlers;
    // Their deleters are set from the loaded table when the transfer starts.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy{nullptr, nullptr};
    HeaderList headers{nullptr, nullptr};
    HttpResponse response;
    bool headDone = false;
    bool paused = false;
    char error[CURL_ERROR_SIZE] = {};
  };
  // A socket libcurl asked to be told about: what it waits for, and which waits are pending.
  struct Watched {
    explicit Watched(asio::io_context& io, curl_socket_t s) : descriptor(io.get_executor(), s) {}
    asio::posix::basic_stream_descriptor<asio::io_context::executor_type> descriptor;
    int what = 0;
    bool reading = false;
    bool writing = false;
  };

  asio::io_context* io = nullptr;
  // A loop of its own, when none was given.
  std::unique_ptr<asio::io_context> own;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  CURLM* multi = nullptr;
  std::atomic<std::uint64_t> nextId{0};
  // The loop's own.
  std::map<std::uint64_t, std::unique_ptr<Transfer>> running;
  std::map<curl_socket_t, std::shared_ptr<Watched>> sockets;
  // Handles of ended transfers, reset, for the next ones: a new one costs allocations and its
  // receive buffer each time.
  std::vector<CURL*> spare;
  std::optional<asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, asio::io_context::executor_type>> timer;
  std::optional<Clock::time_point> due;      // when libcurl wants to be called
  std::optional<Clock::time_point> timerAt;  // when the timer fires
  bool acting = false;                       // in a call into libcurl: its timer is set after
  bool closing = false;

  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    if (readHeadLine(t->response, std::string_view(data, size * n)) && !t->headDone) {
      t->headDone = true;
      t->response.url = t->req.url;
      if (t->handlers.head) t->handlers.head(t->response);
    }
    return size * n;
  }
  static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    if (t->handlers.data && !t->handlers.data(std::string_view(data, size * n))) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    return size * n;
  }
  static int onSocket(CURL*, curl_socket_t s, int what, void* self, void*) {
    auto* m = static_cast<Impl*>(self);
    if (what == CURL_POLL_REMOVE) {
      m->forget(s);
      return 0;
    }
    auto& w = m->sockets[s];
    if (!w) w = std::make_shared<Watched>(*m->io, s);
    w->what = what;
    m->arm(s, w);
    return 0;
  }
  // libcurl moves its timeout often; the loop's timer is moved only to an earlier time, and on
  // firing early it waits on for the time libcurl wants then.
  static int onTimer(CURLM*, long ms, void* self) {
    auto* m = static_cast<Impl*>(self);
    if (m->closing) return 0;
    if (ms < 0) {
      m->due.reset();
      return 0;
    }
    m->due = Clock::now() + std::chrono::milliseconds(ms);
    if (!m->acting) m->setTimer();
    return 0;
  }
  void setTimer() {
    if (due && (!timerAt || *due < *timerAt)) armTimer(*due);
  }
  void armTimer(Clock::time_point at) {
    timerAt = at;
    timer->expires_at(at);
    timer->async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;  // moved, or closing
      timerAt.reset();
      if (!due) return;
      if (Clock::now() < *due) return armTimer(*due);
      due.reset();
      act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  // The socket stays libcurl's: it is only let go of, never closed here.
  void forget(curl_socket_t s) {
    auto it = sockets.find(s);
    if (it == sockets.end()) return;
    boost::system::error_code ignored;
    it->second->what = 0;
    it->second->descriptor.cancel(ignored);
    it->second->descriptor.release();
    sockets.erase(it);
  }
  // Waits for what libcurl wants of the socket, once each way at a time.
  void arm(curl_socket_t s, const std::shared_ptr<Watched>& w) {
    auto wait = [this, s, weak = std::weak_ptr<Watched>(w)](bool reading) {
      return [this, s, weak, reading](const boost::system::error_code& ec) {
        auto w = weak.lock();
        if (!w) return;
        (reading ? w->reading : w->writing) = false;
        if (ec) return;
        act(s, reading ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
        if (auto it = sockets.find(s); it != sockets.end() && it->second == w) arm(s, w);
      };
    };
    if ((w->what & CURL_POLL_IN) && !w->reading) {
      w->reading = true;
      w->descriptor.async_wait(asio::posix::descriptor_base::wait_read, wait(true));
    }
    if ((w->what & CURL_POLL_OUT) && !w->writing) {
      w->writing = true;
      w->descriptor.async_wait(asio::posix::descriptor_base::wait_write, wait(false));
    }
  }
  // One turn of libcurl's. When it wants to be called again at once (as after a new transfer),
  // it is, a few times, rather than through the timer and another pass of the loop.
  void act(curl_socket_t s, int events) {
    int active = 0;
    acting = true;
    libcurl().curl_multi_socket_action(multi, s, events, &active);
    for (int again = 0; again < 4 && due && *due <= Clock::now(); ++again) {
      due.reset();
      libcurl().curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &active);
    }
    acting = false;
    setTimer();
    reap();
  }
  void finish(std::uint64_t id, std::optional<Error> error) {
    auto it = running.find(id);
    if (it == running.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    running.erase(it);
    libcurl().curl_multi_remove_handle(multi, t->easy.get());
    if (spare.size() < kSpareHandles && !closing) {
      libcurl().curl_easy_reset(t->easy.get());
      spare.push_back(t->easy.release());
    }
    if (t->handlers.done) t->handlers.done(std::move(error));
  }
  void add(std::unique_ptr<Transfer> transfer) {
    Transfer* t = transfer.get();
    t->easy.get_deleter() = libcurl().curl_easy_cleanup;
    t->headers.get_deleter() = libcurl().curl_slist_free_all;
    if (!spare.empty()) {
      t->easy.reset(spare.back());
      spare.pop_back();
    } else {
      t->easy.reset(libcurl().curl_easy_init());
    }
    if (!t->easy) {
      if (t->handlers.done) t->handlers.done(Error("cannot start an HTTP client"));
      return;
    }
    CURL* h = t->easy.get();
    applyRequest(h, t->req, t->req.url, t->headers);
    libcurl().curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t->error);
    libcurl().curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
    libcurl().curl_easy_setopt(h, CURLOPT_HEADERDATA, t);
    libcurl().curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Impl::onBody);
    libcurl().curl_easy_setopt(h, CURLOPT_WRITEDATA, t);
    running.emplace(t->id, std::move(transfer));
    // libcurl asks to be called at once; the request goes out now rather than a turn later.
    acting = true;
    libcurl().curl_multi_add_handle(multi, h);
    due.reset();
    act(CURL_SOCKET_TIMEOUT, 0);
  }
  void resume(std::uint64_t id) {
    auto it = running.find(id);
    if (it == running.end() || !it->second->paused) return;
    it->second->paused = false;
    acting = true;
    libcurl().curl_easy_pause(it->second->easy.get(), CURLPAUSE_CONT);
    acting = false;
    setTimer();
    reap();
  }
  // Ends the transfers libcurl has finished.
  void reap() {
    int left = 0;
    while (CURLMsg* msg = libcurl().curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto found = std::find_if(running.begin(), running.end(),
                                [&](const auto& r) { return r.second->easy.get() == msg->easy_handle; });
      if (found == running.end()) continue;
      Transfer& t = *found->second;
      std::optional<Error> error;
      if (msg->data.result != CURLE_OK) {
        std::string reason = t.error[0] ? t.error : libcurl().curl_easy_strerror(msg->data.result);
        error = transportError(t.req, t.req.url, Error(reason));
      }
      finish(t.id, std::move(error));
    }
  }
  void cancelAll() {
    while (!running.empty()) finish(running.begin()->first, Error::canceled());
  }
  // On the loop's thread, or once it runs no more: ends what still runs and lets go of the sockets.
  void close() {
    closing = true;
    cancelAll();
    while (!sockets.empty()) forget(sockets.begin()->first);
    for (CURL* h : spare) libcurl().curl_easy_cleanup(h);
    spare.clear();
    timer.reset();
  }
};

HttpMux::HttpMux(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<HttpMux>> HttpMux::start(asio::io_context& io) {
  if (const auto& loaded = loadCurl(); !loaded) return fail(loaded.error());
  auto impl = std::make_unique<Impl>();
  impl->io = &io;
  impl->timer.emplace(io.get_executor());
  impl->multi = libcurl().curl_multi_init();
  if (impl->multi == nullptr) return fail(Error("cannot start an HTTP client"));
  Impl* raw = impl.get();
  libcurl().curl_multi_setopt(raw->multi, CURLMOPT_SOCKETFUNCTION, &Impl::onSocket);
  libcurl().curl_multi_setopt(raw->multi, CURLMOPT_SOCKETDATA, raw);
  libcurl().curl_multi_setopt(raw->multi, CURLMOPT_TIMERFUNCTION, &Impl::onTimer);
  libcurl().curl_multi_setopt(raw->multi, CURLMOPT_TIMERDATA, raw);
  return std::unique_ptr<HttpMux>(new HttpMux(std::move(impl)));
}

Result<std::unique_ptr<HttpMux>> HttpMux::start() {
  auto own = std::make_unique<asio::io_context>(1);
  auto mux = start(*own);
  if (!mux) return mux;
  Impl& impl = *(*mux)->impl_;
  impl.own = std::move(own);
  impl.work.emplace(impl.own->get_executor());
  impl.thread = std::thread([&impl] { impl.own->run(); });
  return mux;
}

HttpMux::~HttpMux() {
  if (impl_->own) {
    asio::post(*impl_->io, [impl = impl_.get()] {
      impl->close();
      impl->work.reset();
    });
    impl_->thread.join();
  } else {
    impl_->close();  // the loop is stopped: its owner runs it no more
  }
  libcurl().curl_multi_cleanup(impl_->multi);
}

std::uint64_t HttpMux::add(HttpRequest req, Handlers handlers) {
  auto t = std::make_shared<Impl::Transfer>();
  t->id = ++impl_->nextId;
  t->req = std::move(req);
  t->handlers = std::move(handlers);
  std::uint64_t id = t->id;
  asio::post(*impl_->io, [impl = impl_.get(), t] {
    if (!impl->closing) impl->add(std::make_unique<Impl::Transfer>(std::move(*t)));
  });
  return id;
}

void HttpMux::resume(std::uint64_t id) {
  asio::post(*impl_->io, [impl = impl_.get(), id] { impl->resume(id); });
}

void HttpMux::cancel(std::uint64_t id) {
  asio::post(*impl_->io, [impl = impl_.get(), id] { impl->finish(id, Error::canceled()); });
}

void HttpMux::cancelAll() {
  asio::post(*impl_->io, [impl = impl_.get()] { impl->cancelAll(); });
}

}  // namespace tarvinel::platform
