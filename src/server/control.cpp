/*
 * Talks to a running server over its unix socket and reads the log files directly. Requests go
 * through control, which gets the path from socketPath and lets a ControlExchange run on an event
 * loop of its own, so the caller blocks until it ends. currentStatus, Processes and Stop turn the
 * answer, or the lack of one, into a result; Stop then polls currentStatus until nothing runs. The
 * log functions need no server.
 */
#include "server/control.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "server/gateway_options.h"

#include <cerrno>

#include "core/text.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/user.h"
#include "server/agent.h"
#include "server/engine_record.h"

namespace tarvinel::server {

namespace {

using namespace std::chrono_literals;

}  // namespace

// Empty and zero fields are left out, but "started" is written even without a start, as kZeroTime,
// which statusFromJSON turns back into an empty Started. A gateway with nothing loaded still gets
// its "gateway" object, so it differs from a status with no Gateway.
Json toJSON(const Status& s) {
  Json j{{"running", s.Running}, {"ready", s.Ready}};
  if (!s.Model.empty()) j["model"] = s.Model;
  if (!s.Endpoint.empty()) j["endpoint"] = s.Endpoint;
  if (s.PID != 0) j["pid"] = s.PID;
  j["started"] = s.Started ? formatTimeRFC3339(*s.Started) : std::string(kZeroTime);
  if (!s.Error.empty()) j["error"] = s.Error;
  if (s.OrphanPID != 0) j["orphan_pid"] = s.OrphanPID;
  if (s.Gateway) j["gateway"] = Json{{"loaded", *s.Gateway}};
  return j;
}

Result<Status> statusFromJSON(const Json& j) {
  if (!j.is_object()) return fail(errorf("json: cannot unmarshal %s into a status", j.type_name()));
  Status s;
  auto running = jsonBool(j, "running");
  auto ready = jsonBool(j, "ready");
  auto model = jsonString(j, "model");
  auto endpoint = jsonString(j, "endpoint");
  auto started = jsonString(j, "started");
  auto error = jsonString(j, "error");
  // Strings are checked before booleans, so with several bad fields the error returned is the
  // first in this order. No value is taken before its check.
  for (const auto* r : {&model, &endpoint, &started, &error}) {
    if (!*r) return fail(r->error());
  }
  if (!running) return fail(running.error());
  if (!ready) return fail(ready.error());
  s.Running = *running;
  s.Ready = *ready;
  s.Model = *model;
  s.Endpoint = *endpoint;
  s.Error = *error;
  // A missing or null pid leaves PID at its default; 12.5 or "12" is an error.
  if (auto it = j.find("pid"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return fail(Error("json: cannot unmarshal pid"));
    s.PID = it->get<int>();
  }
  if (!started->empty() && *started != kZeroTime) {
    s.Started = parseTimeRFC3339(*started);
    if (!s.Started) return fail(errorf("parsing time %q", *started));
  }
  // An object without a "loaded" array still sets Gateway, to an empty list.
  if (auto g = j.find("gateway"); g != j.end() && g->is_object()) {
    std::vector<std::string> loaded;
    if (auto l = g->find("loaded"); l != g->end() && l->is_array()) {
      for (const auto& name : *l) {
        if (!name.is_string()) return fail(Error("json: cannot unmarshal gateway.loaded"));
        loaded.push_back(name.get<std::string>());
      }
    }
    s.Gateway = std::move(loaded);
  }
  return s;
}

// The same user and Home give the same path. Its length does not depend on Home's: for user 501 it
// is "/tmp/tarvinel-501-", 12 hex digits and "/control.sock", 43 characters. A unix socket address
// holds only about a hundred.
Result<std::string> socketPath(const App& app) {
  std::string digest = platform::sha256Hex(app.Home).substr(0, 12);
  std::string dir = strprintf("/tmp/tarvinel-%d-%s", platform::userID(), digest);
  if (auto s = platform::makeDirectory(dir, 0700); !s) return fail(s.error());
  auto info = platform::fileInfo(dir, false);
  if (!info) return fail(info.error());
  // Other users can create names in /tmp, so what is there must be a directory of this user's with
  // no group or other bits: 0700 & 077 is 0, while 0750 & 077 is 050 and is refused.
  if (info->type != platform::FileInfo::Type::Directory || (info->mode & 077) != 0 ||
      info->owner != platform::userID()) {
    return fail(Error("unsafe tarvinel control socket directory"));
  }
  return dir + "/control.sock";
}

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using ErrorCode = boost::system::error_code;

// One request and its short answer over the control socket. Beast over Asio's local socket
// makes the exchange without loading an HTTP client library, so status and the dashboard's
// snapshots start as fast with a server running as without.
class ControlExchange {
 public:
  ControlExchange(const std::string& socket, const std::string& method, const std::string& path, Clock::duration limit)
      : socket_(socket), path_(path), limit_(limit), request_{http::string_to_verb(method), path, 11} {
    request_.set(http::field::host, "tarvinel");
    request_.keep_alive(false);
    parser_.body_limit(kMaxStatusBody);
  }

  // For one call per object: the loop is not restarted, and answer() moves the body out of the
  // parser.
  Result<std::pair<platform::HttpResponse, std::string>> run(const Context& ctx) {
    // One timer bounds the whole exchange, retries included. On expiry, closing the stream ends a
    // pending connect, write or read with an error, and run() returns once no work is left. When
    // finish() cancels the timer, ec is set and late_ stays false.
    deadline_.async_wait([this](const ErrorCode& ec) {
      if (ec) return;
      late_ = true;
      ErrorCode ignored;
      stream_.close(ignored);
      pause_.cancel();
    });
    connect();
    {
      // Stopping the loop leaves handlers unrun, so failure_ may be unset with no answer read.
      // That is why the context is checked before answer().
      auto stop = ctx.onCancel([this] { io_.stop(); });
      io_.run();
    }
    if (auto s = ctx.check(); !s) return fail(s.error());
    return answer();
  }

 private:
  // A unix socket whose backlog is full refuses a connection that does not wait (EAGAIN, or
  // ENOBUFS from Linux) where one that blocks would wait for room: it is tried again until the
  // time is up.
  void connect() {
    stream_.async_connect(asio::local::stream_protocol::endpoint(socket_), [this](const ErrorCode& ec) {
      if (ec != asio::error::try_again && ec != asio::error::would_block && ec != asio::error::no_buffer_space) {
        return ec ? finish(ec) : ask();
      }
      ErrorCode ignored;
      // The next async_connect opens a new socket, as it does whenever the stream is closed.
      stream_.close(ignored);
      pause_.expires_after(10ms);
      pause_.async_wait([this](const ErrorCode& ec) {
        // late_ covers a pause that has already expired with its handler queued: cancel() no
        // longer reaches it, and it would connect again after the deadline.
        if (!ec && !late_) connect();
      });
    });
  }

  void ask() {
    step_ = "write";
    http::async_write(stream_, request_, [this](const ErrorCode& ec, std::size_t) {
      if (ec) return finish(ec);
      step_ = "read";
      // Beast 1.74 lets a response's Content-Length past the body limit through: the head is
      // read first and its length judged here.
      http::async_read_header(stream_, buffer_, parser_, [this](const ErrorCode& ec, std::size_t) {
        if (ec) return finish(ec);
        // A body without a Content-Length counts as 0 here and goes on; the parser's own
        // body_limit then holds it.
        if (parser_.content_length().value_or(0) > kMaxStatusBody) return finish(http::error::body_limit);
        http::async_read(stream_, buffer_, parser_, [this](const ErrorCode& ec, std::size_t) { finish(ec); });
      });
    });
  }

  void finish(const ErrorCode& ec) {
    failure_ = ec;
    // A pending timer is work to the loop: without this, run() would last until the limit even
    // with the answer in hand.
    deadline_.cancel();
  }

  // What the exchange came to. An answer past the limit is a server that answers, whose answer
  // cannot be read: its head with no body.
  Result<std::pair<platform::HttpResponse, std::string>> answer() {
    // Comes first because closing the stream on expiry can leave an error in failure_ too, which
    // would hide the timeout.
    if (late_) return fail(errorf("control socket %s: no answer within %s", socket_, formatDuration(limit_)));
    const bool tooLong = failure_ == http::error::body_limit || parser_.get().body().size() > kMaxStatusBody;
    if (failure_ && !tooLong) {
      // A refused connection, say, carries a system error number and is reported with the step it
      // happened in. An end of stream belongs to another category and has only its message.
      if (failure_.category() == boost::system::system_category())
        return fail(Error::sys(step_, socket_, failure_.value()));
      return fail(errorf("control socket %s: %s", socket_, failure_.message()));
    }
    platform::HttpResponse head;
    head.status = static_cast<int>(parser_.get().result_int());
    head.url = "http://tarvinel" + path_;
    for (const auto& field : parser_.get()) head.headers.emplace_back(field.name_string(), field.value());
    return std::pair{std::move(head), tooLong ? std::string() : std::move(parser_.get().body())};
  }

  std::string socket_, path_;
  Clock::duration limit_;
  // Members are built in this order: limit_ must come before deadline_, and io_ before the stream
  // and timers, which are then also destroyed before it.
  asio::io_context io_{1};
  asio::local::stream_protocol::socket stream_{io_};
  asio::steady_timer deadline_{io_, limit_};
  asio::steady_timer pause_{io_};  // between tries at connecting
  http::request<http::empty_body> request_;
  boost::beast::flat_buffer buffer_;
  http::response_parser<http::string_body> parser_;
  ErrorCode failure_;
  const char* step_ = "connect";
  bool late_ = false;
};

}  // namespace

Result<std::pair<platform::HttpResponse, std::string>> control(const Context& ctx, const App& app,
                                                               const std::string& method, const std::string& path) {
  auto socket = socketPath(app);
  if (!socket) return fail(socket.error());
  Clock::duration limit = 2s;
  // With 500 ms left the limit is 500 ms, with 10 s left it is 2 s, and past the deadline it is 0
  // rather than negative.
  if (auto left = ctx.remaining()) limit = std::min(limit, std::max(*left, Clock::duration(0)));
  return ControlExchange(*socket, method, path, limit).run(ctx);
}

Status currentStatus(const Context& ctx, const App& app) {
  auto answer = control(ctx, app, "GET", "/status");
  if (!answer) {
    // Only looked at: ending an orphan takes up to ten seconds and belongs to stop and serve.
    Status stopped;
    stopped.OrphanPID = orphanedEngine(app).value_or(0);
    return stopped;
  }
  auto parsed = parseJSON(answer->second);
  auto status = parsed ? statusFromJSON(*parsed) : Result<Status>(fail(parsed.error()));
  // A server did answer, so this is told apart from a stopped one by Error. An answer over the
  // size limit comes with an empty body and ends here too.
  if (!status) {
    Status unreadable;
    unreadable.Error = "Could not read server status";
    return unreadable;
  }
  return *status;
}

// An empty optional means that no server answered or that it has no /ps; an error means that it
// answered with something unusable.
Result<std::optional<Json>> Processes(const Context& ctx, const App& app) {
  auto answer = control(ctx, app, "GET", "/ps");
  if (!answer || answer->first.status == 404) return std::optional<Json>();
  if (answer->first.status != 200) return fail(errorf("ps failed (HTTP %d)", answer->first.status));
  auto parsed = parseJSON(answer->second);
  if (!parsed || !parsed->is_array()) return fail(Error("could not read the gateway's answer"));
  return std::optional<Json>(std::move(*parsed));
}

Result<void> Stop(const Context& ctx, const App& app) {
  auto answer = control(ctx, app, "POST", "/stop");
  if (!answer) {
    // An engine left running by a supervisor that was killed is this home's server too.
    auto orphan = endOrphanedEngine(ctx, app);
    if (!orphan) return fail(orphan.error());
    if (*orphan) {
      (void)unloadAgent(app);
      return {};
    }
    return fail(coded("not_running", "no managed server is running"));
  }
  if (answer->first.status != 202) return fail(errorf("stop failed (HTTP %d)", answer->first.status));
  // A 202 does not mean the server has ended, so its status is polled. The time is checked after
  // each poll, which may itself take up to control's 2 s, so the wait can run past 12 s.
  auto deadline = Clock::now() + 12s;
  for (;;) {
    if (!currentStatus(ctx, app).Running) {
      (void)unloadAgent(app);
      return {};
    }
    if (Clock::now() >= deadline) return fail(Error("server is still stopping; check tarvinel logs"));
    if (auto s = ctx.sleep(100ms); !s) return s;
  }
}

namespace {

// How many bytes at the end of text start a UTF-8 character that has not come whole.
std::size_t incompleteTail(std::string_view text) {
  // Three bytes back is enough, as a character has at most four. For text ending in E2 82, the
  // first step skips 82, the second finds E2 with length 3 > 2, and 2 is returned. With AC added,
  // E2 is found at 3 and the result is 0.
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, text.size()); ++back) {
    auto b = static_cast<unsigned char>(text[text.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  // Reached on empty text, and when the bytes looked at are all continuation bytes, as after a
  // whole four-byte character.
  return 0;
}

}  // namespace

Result<bool> Logs(const Context& ctx, const App& app, std::ostream& out, bool follow, const std::string& model,
                  bool forTerminal) {
  std::string path = model.empty() ? app.path("server.log") : engineLogPath(app, model);
  auto log = platform::File::openRegular(path);
  if (!log) {
    if (errnoOf(log.error()) == ENOENT) return false;
    return fail(log.error());
  }
  auto size = log->size();
  if (!size) return fail(size.error());
  // Only the last 64 KiB are shown: a log of 100000 bytes is read from 34464.
  if (*size > 65536) {
    if (auto s = log->seek(*size - 65536); !s) return fail(s.error());
  }
  char buf[4096];
  std::string held;  // for a terminal: a character cut by the end of a read
  for (;;) {
    auto n = log->read(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n > 0 && forTerminal) {
      held.append(buf, *n);
      // The cut character stays in held and is joined by the next read, so escapeControls does not
      // get it in halves.
      std::size_t keep = incompleteTail(held);
      out << escapeControls(std::string_view(held).substr(0, held.size() - keep), "\n\t");
      held.erase(0, held.size() - keep);
      out.flush();
      continue;
    }
    if (*n > 0) {
      out.write(buf, static_cast<std::streamsize>(*n));
      out.flush();
      continue;
    }
    // A read of 0 bytes is the end of the file for now. When following, the same open file is read
    // again after the pause, and what was appended meanwhile comes out.
    if (!follow) return true;
    if (!ctx.sleep(250ms)) return true;  // the end of following is a normal end
  }
}

std::string logEnd(const App& app, std::size_t limit) {
  auto log = platform::File::openRegular(app.path("server.log"));
  if (!log) return errnoOf(log.error()) == ENOENT ? "No server logs yet." : log.error().text();
  auto size = log->size();
  if (!size) return size.error().text();
  // With a limit of 1000, a log of 2500 bytes is read from 1500 and one of 800 from 0.
  std::int64_t from = *size > static_cast<std::int64_t>(limit) ? *size - static_cast<std::int64_t>(limit) : 0;
  std::string text(static_cast<std::size_t>(*size - from), '\0');
  auto n = log->readAt(text.data(), text.size(), from);
  if (!n) return n.error().text();
  // The read may bring fewer bytes than asked for; the rest of the zero fill must not be shown.
  text.resize(*n);
  // A cut inside a line starts at the next one.
  if (from > 0) {
    auto nl = text.find('\n');
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
  return text;
}

std::string logTail(const App& app) {
  auto log = platform::File::openRegular(app.path("server.log"));
  if (!log) return "No server logs yet.";
  auto size = log->size();
  if (!size) return size.error().text();
  std::string text(8192, '\0');
  auto n = log->readAt(text.data(), text.size(), *size > 8192 ? *size - 8192 : 0);
  text.resize(n ? *n : 0);
  auto lines = split(trimSpace(text), '\n');
  // The last 12 lines are kept, out of at most the last 8192 bytes: with long lines there may be
  // fewer, the first of them cut.
  if (lines.size() > 12) lines.erase(lines.begin(), lines.end() - 12);
  return join(lines, "\n");
}

}  // namespace tarvinel::server
