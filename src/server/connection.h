// A client's connection to the gateway, on the gateway's loop. Its work is in three files:
// connection.cpp reads requests, writes answers, keeps time and closes; routes.cpp holds the
// route table and the handlers it names; exchange.cpp takes a request to its model's engine
// and its answer back.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/container/static_vector.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "server/asio_types.h"
#include "server/dialect.h"
#include "server/exchange.h"
#include "server/ollama.h"
#include "server/registry_watch.h"
#include "server/request_reader.h"

namespace tarvinel::server {

struct Connection;

// A row of the route table: where a request's method and path lead. The first row that
// matches is the request's; the last matches every request.
struct Route {
  std::string_view method;  // empty: any
  std::string_view path;    // the whole path, or its start (Prefix); empty with Prefix: any
  enum class Match { Exact, Prefix } match = Match::Exact;
  // Whether the API key is asked for: always, never, or not for a browser's preflight from an
  // origin that --cors-origin allows (a preflight carries no key).
  enum class Key { Asked, Open, OpenWithCORS } key = Key::Asked;
  void (Connection::*handler)() = nullptr;
  // The API whose shapes its answers, errors included, take.
  Dialect dialect = Dialect::OpenAI;
};
const Route& findRoute(std::string_view method, std::string_view path);

// What one write to a client holds at most: the head, a chunk's size, its body, its end, the
// last chunk.
using Buffers = boost::container::static_vector<asio::const_buffer, 5>;

// An engine's answer on its way to the client.
struct Stream {
  std::string head;  // serialized, until sent
  bool headSent = false;
  std::string pending, sending;
  std::string chunkSize;      // of what is being sent, framed
  bool engineFailed = false;  // its answer was cut: the connection ends once the rest is sent
  bool lastSent = false;      // the write under way holds the last chunk
  bool flushQueued = false;   // in the gateway's list to write at the end of this turn
  Clock::time_point lastOut;  // when the client was last given something of it
};

// An idle connection holds little: the request's reader and an engine's stream exist only while
// a request is read or answered.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(Gateway::Impl& g, Socket s) : gw(g), socket(std::move(s)) {}

  Gateway::Impl& gw;
  Socket socket;
  // What the client sent that is not handled yet: the rest of a request, or the next ones.
  beast::flat_buffer buffer;
  std::unique_ptr<RequestReader> reader;  // while a request is read
  // What the connection waits for from its client, since when: the sweep's timeouts and the
  // choice of whom to close at the cap go by it.
  enum class Wait {
    Nothing,        // a request is being handled or answered by an engine
    Request,        // the next request, nothing of it sent yet: the idle timeout
    RestOfRequest,  // a request begun: the head timeout, then a 408
    AnswerTaken,    // the client to take what is written: the idle timeout
  };
  Wait wait = Wait::Nothing;
  Clock::time_point since;
  bool closed = false;
  bool watchingReads = false;  // a wait for the socket to be readable is pending
  bool writing = false;
  bool lingering = false;  // the answer refused the request: the connection ends after
  // The request being answered, and its row of the route table once its head is read.
  std::string method, path;
  unsigned version = 11;
  bool keepAlive = true;
  const Route* found = nullptr;
  std::string origin;  // the request's Origin, once --cors-origin allowed it
  SharedExchange exchange;
  std::unique_ptr<Stream> stream;
  std::string answer;  // a gateway's own answer, serialized, while it is written

  // connection.cpp
  void start() { waitForRequest(); }
  // Every end of a connection comes here: the socket closes, the request it had ends and the
  // gateway's table lets it go.
  void close();
  void waitFor(Wait w) {
    if (w != wait) since = Clock::now();
    wait = w;
  }
  // When the client's time is up, if it can be; what happens then is timeOut's.
  std::optional<Clock::time_point> deadline() const;
  void timeOut();
  // Closes it at once for a newcomer at the cap: a request still coming gets its 408 as far as
  // the socket takes it now.
  void evict();
  // Runs one step of the connection's work. An exception ends this connection alone (a 500
  // when no answer has begun, a cut one otherwise) and says so in the log; false then.
  template <class F>
  bool guard(F&& step);
  void failed(std::string_view what);
  void waitForRequest();
  void awaitReadable();
  void onReadable();
  void readRequest();
  void readMore();
  bool takeBuffered();
  bool onHead();
  bool browserMayAsk(const http::request<http::string_body>& req);
  void readEarly();
  bool needsKey() const;
  // The request becomes the exchange's: the connection holds nothing of it any more.
  SharedExchange take();
  void respond(unsigned status, const std::string& body, const char* type = "application/json", bool retry = false);
  void respondError(unsigned status, const std::string& message, const std::string& type, const std::string& code = "",
                    bool retry = false);
  void refuse(const Refusal& r, const std::string& type = "invalid_request_error");
  // The one way an answer is written: what the socket takes now goes at once, the rest when it
  // has room; then follows once all is written or the write failed (on a later turn of the
  // loop when later is true, even if all went at once).
  void write(const Buffers& out, void (Connection::*then)(ErrorCode), bool later);
  void written(ErrorCode ec);
  void linger();
  void drop(std::shared_ptr<std::array<char, 16384>> sink);
  void pump();
  void sent(ErrorCode ec);
  void endStream();
  // A translated stream that gave its client nothing for the gateway's pingEvery gives it what
  // its dialect keeps a stream alive with.
  bool quiet(Clock::time_point now) const;
  void ping(Clock::time_point now);

  // routes.cpp: the table's handlers. route() runs the request's row once the request is whole.
  void route();
  void health();
  void preflight();
  void listModels();
  void listModelsNow();
  void metrics();
  // The Ollama API's listings (ollama.cpp makes their bodies).
  void ollamaVersion();
  void ollamaTags();
  void ollamaPs();
  void ollamaShow();
  void ollamaUnsupported();
  void ollamaChat();
  void ollamaGenerate();
  void ollamaPull();
  void answerAtSlot();
  void answerShow();
  void answerPrepared();
  // After a fresh look at the registry, work that may read the disk, on the registry watch's
  // thread; its result in the exchange's prepared, then then on the loop.
  void offLoop(std::function<std::string(const RegistrySnapshot&)> work, void (Connection::*then)());
  void toModel();
  void messages();
  void countTokens();
  // The Messages API's request as a chat completion for its model's engine, its answer
  // translated back by translation.
  void toModelAsAnthropic(const Json& request, Result<Json> chat, std::unique_ptr<AnswerTranslation> translation);
  // A dialect's request, translated into the engine's chat completion, to its engine.
  void toEngineTranslated(Dialect dialect, std::string model, std::string chat,
                          std::optional<std::optional<Clock::duration>> keepAlive,
                          std::unique_ptr<AnswerTranslation> translation,
                          std::string enginePath = "/v1/chat/completions");
  void toEngineAsOllama(ollama::ChatAsk ask);
  void unknownURL();
  void unknownModel(const std::string& model);

  // exchange.cpp
  void lookUp(std::string name, void (Connection::*then)());
  void toEngine();
  void onSlot(Result<int> port);
  void startUpstream();
  void upstreamHead(int status, const std::string& type);
  bool upstreamData(std::string_view piece);
  void upstreamEnd(std::optional<Error> error);
  // A pull of the model through the Ollama API, on a thread of its own: its progress lines
  // (streamed, the first begins the answer) and its end come to the loop.
  void startPull(bool streamed);
  void pullProgress(std::string lines);
  void pullEnd(const Result<void>& pulled);
  void queueFlush();
};

template <class F>
bool Connection::guard(F&& step) {
  try {
    step();
    return true;
  } catch (const std::exception& e) {
    failed(e.what());
  } catch (...) {
    failed("an unknown exception");
  }
  return false;
}

}  // namespace tarvinel::server
