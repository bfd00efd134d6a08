// tarvinel-engine, the stand-in inference engine: takes the engine's exact command line, answers
// /health once "loaded", serves a small OpenAI-style /v1 (models, chat completions, completions,
// streaming too, embeddings) with a short deterministic reply and a usage member, logs a line per
// request and ends on SIGTERM.
//
// Knobs for tests, through the environment:
//   TARVINEL_ENGINE_LOAD_DELAY=SECONDS   /health answers 503 until then
//   TARVINEL_ENGINE_TOKEN_DELAY=SECONDS  the time each word of a reply takes, streamed or not
//   TARVINEL_ENGINE_REPLY_WORDS=N        N more words after the reply (long streams)
//   TARVINEL_ENGINE_HEALTH_FAIL=1        /health always answers 503
//   TARVINEL_ENGINE_IGNORE_SIGTERM=1     SIGTERM is logged and ignored (only SIGKILL ends it)
//   TARVINEL_ENGINE_EXIT=N               exit at once with status N
//   TARVINEL_ENGINE_FLOOD=MIB            write MIB MiB of output lines before loading
//   TARVINEL_ENGINE_LIST_FDS=1           log the descriptors it was started with
//   TARVINEL_ENGINE_TOOL_CALL=NAME:JSON  a chat request with tools is answered with a call of
//                                        NAME with those arguments (streamed in two pieces),
//                                        unless its last message is a tool's result
// A chat reply stops at max_tokens words (finish_reason "length") and ends with " images: N"
// when the last user message held N image parts.
//
// --capabilities prints the distributed mode it has and exits. With --distributed MODE it is one
// rank of a ring (ring.h): MLX_RANK and MLX_HOSTFILE say which and where its neighbours are,
// rank 0 serves HTTP and answers /health once a hello frame has gone round, and every word of
// a reply is a frame round the ring. Its knobs:
//   TARVINEL_ENGINE_RING_TRIES=N, TARVINEL_ENGINE_RING_WAIT_MS=MS   connects tried, and the wait
//                                        before the next (doubling)
//   TARVINEL_ENGINE_HOP_DELAY=SECONDS    each rank's wait before it passes a frame on
//   TARVINEL_ENGINE_FAULT_RANK=R with TARVINEL_ENGINE_CRASH_AFTER=N (abort), _HANG_AFTER=N (stop
//                                        passing frames on, alive) or _EXIT0_AFTER=N (exit 0):
//                                        rank R after N token frames
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "ring.h"

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

void logLine(const std::string& line) {
  std::printf("tarvinel-engine: %s\n", line.c_str());
  std::fflush(stdout);
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

double envNumber(const char* name) {
  std::string v = env(name);
  return v.empty() ? 0 : std::atof(v.c_str());
}

std::string replyFor(const std::string& model, const std::string& prompt) {
  std::string reply = "Hello from " + model + ". You said: " + prompt;
  for (int i = 0, n = static_cast<int>(envNumber("TARVINEL_ENGINE_REPLY_WORDS")); i < n; ++i) {
    reply += " word" + std::to_string(i);
  }
  return reply;
}

std::vector<std::string> wordsOf(const std::string& reply) {
  std::vector<std::string> words;
  for (std::size_t start = 0; start < reply.size();) {
    std::size_t space = reply.find(' ', start);
    std::size_t end = space == std::string::npos ? reply.size() : space + 1;
    words.push_back(reply.substr(start, end - start));
    start = end;
  }
  return words;
}

// The ring, when this engine is the head of one (set once it is whole).
std::atomic<engine::Ring*> gRing{nullptr};

// A frame round the ring for a word generated.
void ringStep() {
  if (engine::Ring* ring = gRing.load()) ring->roundTrip(true);
}

// One word generated: its time, and with a ring a frame round it.
void tokenDelay() {
  if (double d = envNumber("TARVINEL_ENGINE_TOKEN_DELAY"); d > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(d));
  }
  ringStep();
}

Json usageOf(const std::string& prompt, const std::string& reply) {
  std::size_t in = (prompt.size() + 3) / 4, out = wordsOf(reply).size();
  return Json{{"prompt_tokens", in}, {"completion_tokens", out}, {"total_tokens", in + out}};
}

// The last user (or tool) message's text, and how many image parts it held.
std::pair<std::string, int> lastUserMessage(const Json& body) {
  std::string text;
  int images = 0;
  if (!body.contains("messages") || !body["messages"].is_array()) return {text, images};
  for (const auto& m : body["messages"]) {
    std::string role = m.value("role", "");
    if ((role != "user" && role != "tool") || !m.contains("content")) continue;
    text.clear();
    images = 0;
    if (m["content"].is_string()) text = m["content"].get<std::string>();
    if (!m["content"].is_array()) continue;
    for (const auto& part : m["content"]) {
      if (part.value("type", "") == "image_url") ++images;
      if (part.value("type", "") == "text") text += (text.empty() ? "" : "\n") + part.value("text", "");
    }
  }
  return {text, images};
}

// The tool call TARVINEL_ENGINE_TOOL_CALL names, when the request offers tools and its last
// message is not a tool's result: {name, arguments}.
std::optional<std::pair<std::string, std::string>> toolCallFor(const Json& body) {
  std::string knob = env("TARVINEL_ENGINE_TOOL_CALL");
  std::size_t colon = knob.find(':');
  if (colon == std::string::npos || !body.contains("tools") || !body["tools"].is_array() || body["tools"].empty())
    return std::nullopt;
  const auto& messages = body.value("messages", Json::array());
  if (!messages.empty() && messages.back().value("role", "") == "tool") return std::nullopt;
  return std::make_pair(knob.substr(0, colon), knob.substr(colon + 1));
}

struct Reply {
  std::string text;
  std::string finish = "stop";
  std::optional<std::pair<std::string, std::string>> call;  // a tool call instead of text
};

std::string event(const Json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

// Server-sent events, a word per event as it is "generated" (a tool call's arguments in two
// pieces), then one that says why it finished; with include_usage, a last event carries the
// usage. The log says when a stream has been written whole, or when a client that went away
// ended it.
void streamReply(httplib::Response& res, const std::string& model, const std::string& prompt, const Reply& reply,
                 bool chat, bool includeUsage) {
  std::string object = chat ? "chat.completion.chunk" : "text_completion";
  auto chunk = [&](Json choice) {
    return event(
        Json{{"id", "cmpl-tarvinel"}, {"object", object}, {"model", model}, {"choices", Json::array({choice})}});
  };
  auto events = std::make_shared<std::vector<std::string>>();
  // As OpenAI's streams do, the first delta of a chat says whose message it is.
  auto delta = [&, first = true](Json d) mutable {
    if (std::exchange(first, false)) d["role"] = "assistant";
    return d;
  };
  if (reply.call) {
    const std::string& args = reply.call->second;
    std::size_t half = args.size() / 2;
    Json first{{"index", 0},
               {"id", "call_tarvinel"},
               {"type", "function"},
               {"function", Json{{"name", reply.call->first}, {"arguments", args.substr(0, half)}}}};
    Json second{{"index", 0}, {"function", Json{{"arguments", args.substr(half)}}}};
    for (const Json* call : {&first, &second}) {
      events->push_back(chunk(Json{
          {"index", 0}, {"delta", delta(Json{{"tool_calls", Json::array({*call})}})}, {"finish_reason", nullptr}}));
    }
  }
  for (const auto& w : reply.call ? std::vector<std::string>{} : wordsOf(reply.text)) {
    events->push_back(chunk(chat
                                ? Json{{"index", 0}, {"delta", delta(Json{{"content", w}})}, {"finish_reason", nullptr}}
                                : Json{{"index", 0}, {"text", w}, {"finish_reason", nullptr}}));
  }
  events->push_back(chunk(chat ? Json{{"index", 0}, {"delta", delta(Json::object())}, {"finish_reason", reply.finish}}
                               : Json{{"index", 0}, {"text", ""}, {"finish_reason", reply.finish}}));
  if (includeUsage) {
    events->push_back(event(Json{{"id", "cmpl-tarvinel"},
                                 {"object", object},
                                 {"model", model},
                                 {"choices", Json::array()},
                                 {"usage", usageOf(prompt, reply.text)}}));
  }
  events->push_back("data: [DONE]\n\n");
  res.set_chunked_content_provider("text/event-stream",
                                   [events, next = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
                                     if (next == events->size()) {
                                       logLine("stream finished");
                                       sink.done();
                                       return true;
                                     }
                                     if (next > 0) {
                                       tokenDelay();
                                     } else {
                                       ringStep();
                                     }
                                     const std::string& e = (*events)[next++];
                                     if (!sink.write(e.data(), e.size())) {
                                       logLine("stream cancelled by the client");
                                       return false;
                                     }
                                     return true;
                                   });
}

// What the engine answers: the reply to the prompt, cut at max_tokens words, or a tool call.
Reply replyOf(const std::string& model, const Json& body, bool chat) {
  Reply reply;
  if (chat && (reply.call = toolCallFor(body))) {
    reply.finish = "tool_calls";
    return reply;
  }
  auto [prompt, images] = chat ? lastUserMessage(body) : std::make_pair(body.value("prompt", ""), 0);
  reply.text = replyFor(model, prompt);
  if (images > 0) reply.text += " images: " + std::to_string(images);
  if (body.contains("max_tokens") && body["max_tokens"].is_number_integer()) {
    auto words = wordsOf(reply.text);
    auto max = static_cast<std::size_t>(std::max<std::int64_t>(body["max_tokens"].get<std::int64_t>(), 0));
    if (words.size() > max) {
      reply.text.clear();
      for (std::size_t i = 0; i < max; ++i) reply.text += words[i];
      reply.finish = "length";
    }
  }
  return reply;
}

}  // namespace

// The descriptors open in this process, in ascending order, as "0 1 2".
std::string openDescriptors() {
  std::vector<int> fds;
  if (DIR* dir = ::opendir("/dev/fd")) {
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      if (fd != ::dirfd(dir)) fds.push_back(fd);
    }
    ::closedir(dir);
  }
  std::sort(fds.begin(), fds.end());
  std::string out;
  for (int fd : fds) out += (out.empty() ? "" : " ") + std::to_string(fd);
  return out;
}

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!env("TARVINEL_ENGINE_LIST_FDS").empty()) logLine("open descriptors: " + openDescriptors());
  if (argc == 2 && std::string(argv[1]) == "--capabilities") {
    std::printf("{\"distributed\":{\"backends\":[\"ring\"],\"modes\":[\"pipeline\",\"tensor\"]}}\n");
    return 0;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  // A rank of a ring: the engine's arguments and --distributed MODE, without --host and --port
  // past the head.
  std::string mode;
  if (args.size() >= 2 && args[args.size() - 2] == "--distributed") {
    mode = args.back();
    args.resize(args.size() - 2);
  }
  const int rank = mode.empty() ? 0 : std::atoi(env("MLX_RANK").c_str());
  if (rank > 0) args.insert(args.begin() + 4, {"--host", "127.0.0.1", "--port", "0"});
  const std::vector<std::string> names = {
      "--model", "--served-model-name",  "--host", "--port", "--max-model-len", "--max-batch", "--kv-gb",
      "--l2-gb", "--default-temperature"};
  bool ok = args.size() == names.size() * 2 && (mode.empty() || mode == "pipeline" || mode == "tensor");
  for (std::size_t i = 0; ok && i < names.size(); ++i) ok = args[2 * i] == names[i];
  if (!ok || args[5] != "127.0.0.1" || args[15] != "0" || args[17] != "0") {
    std::string line;
    for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
    std::fprintf(stderr, "tarvinel-engine: unexpected command line:%s\n", line.c_str());
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const std::string modelPath = args[1], model = args[3];
  const int port = std::atoi(args[7].c_str());
  if (rank > 0) {
    engine::Ring ring(engine::ringSettingsFromEnvironment());
    logLine("rank " + std::to_string(rank) + " of " + std::to_string(ring.size()) + " (" + mode +
            ") holds its part of " + model + ", ring joined");
    ring.forwardForever();
  }
  logLine("loading " + model + " from " + modelPath + " (context " + args[9] + ", batch " + args[11] + ", kv " +
          args[13] + " GiB, metallib " + env("TARVINEL_METALLIB_DIR") + ")");
  if (double mib = envNumber("TARVINEL_ENGINE_FLOOD"); mib > 0) {
    std::string block;
    for (int i = 0; block.size() < (1u << 20); ++i) block += "tarvinel-engine: flood line " + std::to_string(i) + "\n";
    for (double written = 0; written < mib; written += static_cast<double>(block.size()) / (1 << 20)) {
      std::fwrite(block.data(), 1, block.size(), stdout);
    }
    std::fflush(stdout);
  }
  if (!env("TARVINEL_ENGINE_EXIT").empty()) {
    int code = std::atoi(env("TARVINEL_ENGINE_EXIT").c_str());
    logLine("exiting with status " + std::to_string(code));
    return code;
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  const auto started = Clock::now();
  const double loadDelay =
      env("TARVINEL_ENGINE_LOAD_DELAY").empty() ? 0 : std::atof(env("TARVINEL_ENGINE_LOAD_DELAY").c_str());
  const bool healthFails = env("TARVINEL_ENGINE_HEALTH_FAIL") == "1";
  // The head of a ring joins it beside the HTTP server, and is ready once a hello went round.
  std::atomic<bool> ringReady{mode.empty()};
  std::unique_ptr<engine::Ring> ring;
  std::thread joining;
  if (!mode.empty()) {
    joining = std::thread([&] {
      ring = std::make_unique<engine::Ring>(engine::ringSettingsFromEnvironment());
      ring->roundTrip(false);
      gRing.store(ring.get());
      logLine("rank 0 of " + std::to_string(ring->size()) + " (" + mode + "): the ring is whole");
      ringReady = true;
    });
  }
  httplib::Server svr;
  // A thread per connection, idle keep-alive ones included: room for eight per request that
  // --max-batch allows at once (at least the library's usual eight), so that connections a
  // proxy keeps open do not starve new ones.
  const std::size_t threads = std::max<std::size_t>(8, 8 * static_cast<std::size_t>(std::atoi(args[11].c_str())));
  svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  svr.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    logLine(req.method + " " + req.path + " " + std::to_string(res.status));
  });
  svr.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    bool loaded = std::chrono::duration<double>(Clock::now() - started).count() >= loadDelay && ringReady;
    res.status = loaded && !healthFails ? 200 : 503;
    res.set_content(res.status == 200 ? "{\"status\":\"ok\"}" : "{\"status\":\"loading\"}", "application/json");
  });
  svr.Get("/v1/models", [&](const httplib::Request&, httplib::Response& res) {
    Json body{{"object", "list"},
              {"data", Json::array({Json{{"id", model}, {"object", "model"}, {"owned_by", "tarvinel"}}})}};
    res.set_content(body.dump(), "application/json");
  });
  auto completion = [&](bool chat) {
    return [&, chat](const httplib::Request& req, httplib::Response& res) {
      Json body = Json::parse(req.body, nullptr, false);
      if (body.is_discarded() || !body.is_object()) {
        res.status = 400;
        res.set_content("{\"error\":{\"message\":\"invalid JSON body\"}}", "application/json");
        return;
      }
      Reply reply = replyOf(model, body, chat);
      std::string prompt = chat ? lastUserMessage(body).first : body.value("prompt", "");
      if (body.value("stream", false)) {
        bool includeUsage = body.contains("stream_options") && body["stream_options"].is_object() &&
                            body["stream_options"].value("include_usage", false);
        streamReply(res, model, prompt, reply, chat, includeUsage);
        return;
      }
      for (std::size_t i = 0, n = wordsOf(reply.text).size(); i < n; ++i) tokenDelay();
      Json message{{"role", "assistant"}, {"content", reply.call ? Json(nullptr) : Json(reply.text)}};
      if (reply.call) {
        message["tool_calls"] =
            Json::array({Json{{"id", "call_tarvinel"},
                              {"type", "function"},
                              {"function", Json{{"name", reply.call->first}, {"arguments", reply.call->second}}}}});
      }
      Json choice = chat ? Json{{"index", 0}, {"message", message}, {"finish_reason", reply.finish}}
                         : Json{{"index", 0}, {"text", reply.text}, {"finish_reason", reply.finish}};
      Json answer{{"id", chat ? "chatcmpl-tarvinel" : "cmpl-tarvinel"},
                  {"object", chat ? "chat.completion" : "text_completion"},
                  {"created", 0},
                  {"model", model},
                  {"choices", Json::array({choice})},
                  {"usage", usageOf(prompt, reply.text)}};
      res.set_content(answer.dump(), "application/json");
    };
  };
  svr.Post("/v1/chat/completions", completion(true));
  svr.Post("/v1/completions", completion(false));
  // Eight numbers per input, from its bytes, so that the same text always gets the same vector.
  svr.Post("/v1/embeddings", [&](const httplib::Request& req, httplib::Response& res) {
    Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("input")) {
      res.status = 400;
      res.set_content("{\"error\":{\"message\":\"invalid JSON body\"}}", "application/json");
      return;
    }
    Json inputs = body["input"].is_array() ? body["input"] : Json::array({body["input"]});
    Json data = Json::array();
    std::size_t tokens = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      std::string text = inputs[i].is_string() ? inputs[i].get<std::string>() : inputs[i].dump();
      tokens += (text.size() + 3) / 4;
      Json vector = Json::array();
      for (int k = 0; k < 8; ++k) {
        unsigned sum = 0;
        for (std::size_t c = static_cast<std::size_t>(k); c < text.size(); c += 8)
          sum += static_cast<unsigned char>(text[c]);
        vector.push_back(static_cast<double>(sum % 1000) / 1000.0);
      }
      data.push_back(Json{{"object", "embedding"}, {"index", i}, {"embedding", vector}});
    }
    res.set_content(Json{{"object", "list"},
                         {"data", data},
                         {"model", model},
                         {"usage", Json{{"prompt_tokens", tokens}, {"total_tokens", tokens}}}}
                        .dump(),
                    "application/json");
  });

  // A real engine takes bursts of connections (a proxy opening 64 at once). The library listens
  // with a backlog of 5, which drops their SYNs and costs each dropped one a second; listening
  // again on the bound socket raises it. And it streams: each event goes out as it is written,
  // not held back by Nagle's algorithm until the reader's delayed ACK (40 ms per stream start).
  // Connections take the option from the listener.
  int listener = -1;
  svr.set_socket_options([&listener](socket_t sock) {
    httplib::default_socket_options(sock);
    int yes = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    listener = sock;
  });
  if (!svr.bind_to_port("127.0.0.1", port)) {
    logLine("cannot listen on 127.0.0.1:" + std::to_string(port));
    return 1;
  }
  if (listener >= 0) ::listen(listener, 1024);
  std::thread server([&] { svr.listen_after_bind(); });
  logLine("listening on http://127.0.0.1:" + std::to_string(port));
  const bool ignoreTerm = env("TARVINEL_ENGINE_IGNORE_SIGTERM") == "1";
  for (;;) {
    int sig = 0;
    sigwait(&set, &sig);
    if (sig == SIGTERM && ignoreTerm) {
      logLine("ignoring SIGTERM");
      continue;
    }
    logLine(std::string("stopping on ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT"));
    break;
  }
  svr.stop();
  server.join();
  if (joining.joinable()) joining.detach();  // a ring still joining ends with the process
  return 0;
}
