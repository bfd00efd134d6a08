// The route table and the handlers it names. A new endpoint is one row and one handler.
#include <array>
#include <stdexcept>

#include "core/text.h"
#include "server/anthropic.h"
#include "server/connection.h"
#include "server/gateway_impl.h"
#include "server/ollama.h"
#include "server/ollama_pull.h"
#include "server/openai.h"
#include "server/routed_fields.h"

namespace tarvinel::server {

namespace {

using Match = Route::Match;
using Key = Route::Key;

// The first matching row wins, so order is part of the meaning: a narrow row must stand above any
// wider one that also covers it. POST /v1/messages has to come before the POST /v1/ prefix, or
// toModel() would get it. An empty method stands for any method, and an empty path with
// Match::Prefix fits every path. GET /api/chat, for example, misses the POST row and falls to the
// /api/ row, so unknownURL() answers it under the Ollama dialect.
const std::array kRoutes{
    Route{"GET", "/health", Match::Exact, Key::Open, &Connection::health},
    Route{"HEAD", "/health", Match::Exact, Key::Open, &Connection::health},
    Route{"OPTIONS", "", Match::Prefix, Key::OpenWithCORS, &Connection::preflight},
    Route{"GET", "/v1/models", Match::Exact, Key::Asked, &Connection::listModels},
    Route{"GET", "/metrics", Match::Exact, Key::Asked, &Connection::metrics},
    // The Anthropic Messages API, with and without the version in its path.
    Route{"POST", "/v1/messages", Match::Exact, Key::Asked, &Connection::messages, Dialect::Anthropic},
    Route{"POST", "/messages", Match::Exact, Key::Asked, &Connection::messages, Dialect::Anthropic},
    Route{"POST", "/v1/messages/count_tokens", Match::Exact, Key::Asked, &Connection::countTokens, Dialect::Anthropic},
    Route{"POST", "/messages/count_tokens", Match::Exact, Key::Asked, &Connection::countTokens, Dialect::Anthropic},
    // The Ollama API.
    Route{"GET", "/api/version", Match::Exact, Key::Asked, &Connection::ollamaVersion, Dialect::Ollama},
    Route{"GET", "/api/tags", Match::Exact, Key::Asked, &Connection::ollamaTags, Dialect::Ollama},
    Route{"GET", "/api/ps", Match::Exact, Key::Asked, &Connection::ollamaPs, Dialect::Ollama},
    Route{"POST", "/api/show", Match::Exact, Key::Asked, &Connection::ollamaShow, Dialect::Ollama},
    Route{"POST", "/api/chat", Match::Exact, Key::Asked, &Connection::ollamaChat, Dialect::Ollama},
    Route{"POST", "/api/generate", Match::Exact, Key::Asked, &Connection::ollamaGenerate, Dialect::Ollama},
    // What only the command does.
    Route{"POST", "/api/pull", Match::Exact, Key::Asked, &Connection::ollamaPull, Dialect::Ollama},
    Route{"", "/api/delete", Match::Exact, Key::Asked, &Connection::ollamaUnsupported, Dialect::Ollama},
    Route{"", "/api/copy", Match::Exact, Key::Asked, &Connection::ollamaUnsupported, Dialect::Ollama},
    Route{"", "/api/create", Match::Exact, Key::Asked, &Connection::ollamaUnsupported, Dialect::Ollama},
    Route{"", "/api/push", Match::Exact, Key::Asked, &Connection::ollamaUnsupported, Dialect::Ollama},
    Route{"", "/api/embed", Match::Exact, Key::Asked, &Connection::ollamaUnsupported, Dialect::Ollama},
    Route{"", "/api/embeddings", Match::Exact, Key::Asked, &Connection::ollamaUnsupported, Dialect::Ollama},
    Route{"", "/api/", Match::Prefix, Key::Asked, &Connection::unknownURL, Dialect::Ollama},
    Route{"POST", "/v1/", Match::Prefix, Key::Asked, &Connection::toModel},
    Route{"", "", Match::Prefix, Key::Asked, &Connection::unknownURL},
};

// Method and path are compared byte by byte, so case counts, and /health/ with a trailing slash
// misses an exact /health row.
bool matches(const Route& r, std::string_view method, std::string_view path) {
  if (!r.method.empty() && r.method != method) return false;
  return r.match == Match::Exact ? path == r.path : path.starts_with(r.path);
}

}  // namespace

const Route& findRoute(std::string_view method, std::string_view path) {
  for (const auto& r : kRoutes) {
    if (matches(r, method, path)) return r;
  }
  // The last row has no method and an empty prefix, so the loop has already returned it for
  // anything the rows above let pass.
  return kRoutes.back();
}

// The whole request is in: its row's handler answers it, or takes it on to a model's engine.
void Connection::route() {
#ifdef TARVINEL_TEST_HOOKS
  if (!gw.throwOnRequest.empty() && path == gw.throwOnRequest)
    throw std::runtime_error("a handler failed, as the test asked");
#endif
  (this->*(found->handler))();
}

void Connection::health() { respond(200, "{\"status\":\"ok\"}\n"); }

// A browser's preflight from an origin --cors-origin allows; OPTIONS without an Origin is not
// one.
void Connection::preflight() {
  if (origin.empty()) return unknownURL();
  respond(204, "", "");
}

// The model list as the registry is now: a model just pulled is in it.
// Asked with an anthropic-version header (Anthropic's clients send one), it takes the Models
// API's shape.
void Connection::listModels() {
  bool anthropic = reader->request().count("anthropic-version") > 0;
  // The choice is kept in the exchange because the answer is written later, in listModelsNow(),
  // which reads the dialect and not the header.
  take()->dialect = anthropic ? Dialect::Anthropic : Dialect::OpenAI;
  lookUp("", &Connection::listModelsNow);
}

void Connection::listModelsNow() {
  bool anthropic = exchange->dialect == Dialect::Anthropic;
  respond(200, (anthropic ? anthropicModelList(*gw.library) : modelList(*gw.library)) + "\n");
}

void Connection::ollamaVersion() { respond(200, ollama::versionBody() + "\n"); }

void Connection::ollamaTags() {
  take()->dialect = Dialect::Ollama;
  // The lambda holds its own copy of app. The text it returns is left in exchange->prepared, from
  // which answerPrepared() sends it.
  offLoop([app = gw.app](const RegistrySnapshot& registry) { return ollama::tagsBody(app, registry); },
          &Connection::answerPrepared);
}

void Connection::ollamaPs() {
  take()->dialect = Dialect::Ollama;
  // Only a raw pointer to the pool is captured, so the pool has to outlive this work. loaded() is
  // called when the lambda runs, not when the request is routed.
  offLoop([pool = gw.pool.get()](const RegistrySnapshot& registry) { return ollama::psBody(pool->loaded(), registry); },
          &Connection::answerPrepared);
}

// The model is named by "model", or by "name" as older clients name it.
void Connection::ollamaShow() {
  auto body = parseJSON(reader->request().body());
  if (!body || !body->is_object()) {
    return respondError(400, "the request body is not a JSON object", "invalid_request_error");
  }
  // Only a missing or null "model" falls back to "name". An empty string is not null:
  // {"model":"","name":"a"} is refused below, not looked up as a.
  const Json& given = jsonMember(*body, "model").is_null() ? jsonMember(*body, "name") : jsonMember(*body, "model");
  if (!given.is_string() || given.get_ref<const std::string&>().empty()) {
    return respondError(400, "model: a model name is required", "invalid_request_error");
  }
  auto ex = take();
  ex->dialect = Dialect::Ollama;
  // A copy, since given refers into body, which is gone when this method returns.
  ex->model = given.get<std::string>();
  offLoop(
      [name = ex->model](const RegistrySnapshot& registry) {
        const auto* listed = registry.find(name);
        // The empty string stands for a name the registry does not have; answerShow() turns it
        // into the 404.
        return listed ? ollama::showBody(*listed) : std::string();
      },
      &Connection::answerShow);
}

void Connection::answerShow() {
  if (exchange->prepared.empty()) return unknownModel(exchange->model);
  answerPrepared();
}

// The rows that lead here take any method, so GET and DELETE alike get the 501; only OPTIONS goes
// to preflight(), whose row comes earlier.
void Connection::ollamaUnsupported() {
  respondError(501, path + " is not supported by tarvinel; use the tarvinel command", "");
}

void Connection::ollamaChat() {
  // The quick reader gives a model and a ready engine body, or nothing. Nothing is not a refusal:
  // the full parse below then decides, and words any error.
  if (auto plain = ollama::plainChatRequest(reader->request().body())) {
    // Made before the call below moves plain->model away.
    auto answer = ollama::chatAnswer(plain->model, Clock::now());
    return toEngineTranslated(Dialect::Ollama, std::move(plain->model), std::move(plain->body), std::nullopt,
                              std::move(answer));
  }
  auto request = parseJSON(reader->request().body());
  if (!request) return respondError(400, "the request body is not valid JSON", "");
  auto ask = ollama::chatRequest(*request);
  if (!ask) return respondError(400, ask.error().text(), "");
  toEngineAsOllama(std::move(*ask));
}

// A prompt to answer, or none: then the model is loaded, or unloaded with a keep-alive of 0.
void Connection::ollamaGenerate() {
  auto request = parseJSON(reader->request().body());
  if (!request) return respondError(400, "the request body is not valid JSON", "");
  auto ask = ollama::generateRequest(*request);
  if (!ask) return respondError(400, ask.error().text(), "");
  if (!ask->loadOnly) return toEngineAsOllama(std::move(*ask));
  // The outer optional says whether the request set a keep-alive, the inner whether that has a
  // duration. Both are tested before the value is read, so only a set duration of zero unloads;
  // with none given, the model is loaded.
  const bool unload = ask->keepAlive && *ask->keepAlive && **ask->keepAlive == Clock::duration(0);
  auto loaded = gw.pool->loaded();
  bool isLoaded = std::any_of(loaded.begin(), loaded.end(), [&](const auto& l) { return l.name == ask->model; });
  auto ex = take();
  ex->dialect = Dialect::Ollama;
  ex->model = ask->model;
  ex->keepAlive = ask->keepAlive;
  ex->answerOnSlot = ollama::loadedBody(ask->model, unload);
  // With a keep-alive of 0 and the model not loaded, the finished body is sent at once and
  // toEngine() is not called, so no engine is asked for. A loaded model goes on, and so does a
  // request to load.
  if (unload && !isLoaded) return respond(200, *ex->answerOnSlot + "\n");  // nothing to unload
  toEngine();
}

// Only a gateway that asks for a key lets its clients write to the library.
void Connection::ollamaPull() {
  // Checked before the body is read as JSON, so without a key even a malformed request gets the
  // 403.
  if (gw.apiKey.empty()) return respondError(403, ollama::kPullNeedsKey, "");
  auto request = parseJSON(reader->request().body());
  if (!request) return respondError(400, "the request body is not valid JSON", "");
  auto ask = ollama::pullRequest(*request);
  if (!ask) return respondError(400, ask.error().text(), "");
  auto ex = take();
  ex->dialect = Dialect::Ollama;
  ex->model = std::move(ask->model);
  startPull(ask->stream);
}

void Connection::toEngineAsOllama(ollama::ChatAsk ask) {
  // Named once per model and option: a client that sends num_ctx with every request is told once.
  for (const auto& option : ask.ignored) {
    // insert() reports true only for a pair not yet in the set. The newline keeps the two parts
    // apart: "ab" with "c" and "a" with "bc" would otherwise make the same key.
    if (gw.ignoredOptions.insert(ask.model + "\n" + option).second) {
      gw.note(strprintf("%s: the option %s is ignored: an engine takes it when it starts, not per request",
                        escapeControls(ask.model), escapeControls(option)));
    }
  }
  auto answer = ollama::chatAnswer(ask.model, Clock::now(), ask.shape);
  toEngineTranslated(Dialect::Ollama, std::move(ask.model), ask.chat.dump(), ask.keepAlive, std::move(answer),
                     ask.path);
}

void Connection::answerPrepared() { respond(200, exchange->prepared + "\n"); }

void Connection::metrics() { respond(200, gw.metricsText(), kMetricsContentType); }

void Connection::unknownURL() {
  respondError(404, "Unknown request URL: " + method + " " + path, "invalid_request_error", "unknown_url");
}

void Connection::unknownModel(const std::string& model) {
  // Without an exchange there is no dialect to read, so the test for null comes first and the
  // answer takes the general wording below.
  if (exchange && exchange->dialect == Dialect::Ollama) {
    return respondError(404, "model \"" + echoedName(model) + "\" not found, try pulling it first", "");
  }
  respondError(404, "The model '" + echoedName(model) + "' does not exist.", "invalid_request_error",
               "model_not_found");
}

// POST /v1/...: which model, then a slot on its engine.
void Connection::toModel() {
  auto& req = reader->request();
  // Gives nothing for text that is not one JSON object and for one nested deeper than
  // kMaxJSONDepth, so both get this 400.
  auto fields = routedFields(req.body());
  if (!fields) {
    return respondError(400, "The request body is not a JSON object.", "invalid_request_error", "invalid_json");
  }
  const auto& model = fields->model;
  // is_string() has to come before get_ref(), which throws on another type. A null, a number or an
  // array (which routedFields() returns as an empty one) all end here.
  if (!model || !model->is_string() || model->get_ref<const std::string&>().empty()) {
    return respondError(400, "You must provide a model parameter.", "invalid_request_error", "missing_model");
  }
  std::optional<std::optional<Clock::duration>> keepAlive;
  if (fields->keepAlive) {
    auto parsedKeep = parseKeepAlive(*fields->keepAlive);
    if (!parsedKeep) return respondError(400, parsedKeep.error().text(), "invalid_request_error", "invalid_keep_alive");
    keepAlive = *parsedKeep;
  }
  std::string name = model->get<std::string>();
  auto ex = take();
  ex->model = std::move(name);
  ex->keepAlive = keepAlive;
  toEngine();
}

void Connection::messages() {
  if (auto plain = anthropic::plainChatRequest(reader->request().body())) {
    auto answer = anthropic::messageAnswer(plain->model);
    return toEngineTranslated(Dialect::Anthropic, std::move(plain->model), std::move(plain->body), std::nullopt,
                              std::move(answer));
  }
  auto request = parseJSON(reader->request().body());
  if (!request) return respondError(400, "The request body is not valid JSON.", "invalid_request_error");
  auto chat = anthropic::chatRequest(*request);
  // Read before chat is moved in the call below. When chat is an error the name stays empty and
  // goes unused: toModelAsAnthropic() answers 400 before it looks at the translation.
  std::string model = chat ? (*chat)["model"].get<std::string>() : "";
  toModelAsAnthropic(*request, std::move(chat), anthropic::messageAnswer(std::move(model)));
}

// The prompt's tokens, as the engine counts them in a completion of one token.
void Connection::countTokens() {
  auto request = parseJSON(reader->request().body());
  if (!request) return respondError(400, "The request body is not valid JSON.", "invalid_request_error");
  toModelAsAnthropic(*request, anthropic::countRequest(*request), anthropic::countAnswer());
}

// keep_alive, the gateway's own member, is read as on every route.
void Connection::toModelAsAnthropic(const Json& request, Result<Json> chat,
                                    std::unique_ptr<AnswerTranslation> translation) {
  if (!chat) return respondError(400, chat.error().text(), "invalid_request_error");
  std::optional<std::optional<Clock::duration>> keepAlive;
  // A null counts as not set and leaves keepAlive empty. find() gives end() when request is not an
  // object, so that needs no check of its own.
  if (auto it = request.find("keep_alive"); it != request.end() && !it->is_null()) {
    auto parsed = parseKeepAlive(*it);
    if (!parsed) return respondError(400, parsed.error().text(), "invalid_request_error");
    keepAlive = *parsed;
  }
  std::string model = (*chat)["model"].get<std::string>();
  toEngineTranslated(Dialect::Anthropic, std::move(model), chat->dump(), keepAlive, std::move(translation));
}

// Where the translated routes meet: the exchange is filled here before toEngine() takes over. The
// dialect must be set by then, as unknownModel() words its answer by it. The strings are moved in,
// so a caller makes whatever else needs the model name before handing it over.
void Connection::toEngineTranslated(Dialect dialect, std::string model, std::string chat,
                                    std::optional<std::optional<Clock::duration>> keepAlive,
                                    std::unique_ptr<AnswerTranslation> translation, std::string enginePath) {
  auto ex = take();
  ex->dialect = dialect;
  ex->translation = std::move(translation);
  ex->path = std::move(enginePath);
  ex->body = std::move(chat);
  ex->model = std::move(model);
  ex->keepAlive = keepAlive;
  toEngine();
}

}  // namespace tarvinel::server
