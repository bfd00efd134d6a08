// The gateway's pieces that need no engine: durations and keep-alives, the members a request is
// routed by, the options' rules, the token counts found in answers as they stream, and the
// metrics' text.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <future>
#include <regex>
#include <set>

#include "core/text.h"
#include "server/exchange.h"
#include "server/gateway.h"
#include "server/gateway_options.h"
#include "server/metrics.h"
#include "server/openai.h"
#include "server/registry_watch.h"
#include "server/routed_fields.h"
#include "test_support.h"

namespace tarvinel::server {
namespace {

TEST(GatewayOptions, DurationsAndKeepAlives) {
  // Parts add up, so 1m30s is 60 + 30 = 90 seconds. Zero is the one number accepted without a
  // unit.
  const std::pair<std::string, double> good[] = {{"0", 0},     {"30s", 30},   {"5m", 300},
                                                 {"1h", 3600}, {"1m30s", 90}, {"250ms", 0.25}};
  for (const auto& [text, seconds] : good) {
    auto d = parseDuration(text);
    ASSERT_TRUE(d) << text;
    EXPECT_DOUBLE_EQ(std::chrono::duration<double>(*d).count(), seconds) << text;
  }
  // In turn: nothing at all, no unit, no number, a space inside, an unknown unit, a sign and an
  // exponent. A sign is refused here though parseKeepAlive accepts one.
  for (const char* bad : {"", "5", "m", "5 m", "5d", "-5m", "1e3s"}) {
    EXPECT_FALSE(parseDuration(bad)) << bad;
  }
  EXPECT_EQ(parseDuration("5").error().text(), "invalid duration \"5\" (use 30s, 5m or 1h)");
  // A keep-alive may also be a number of seconds, and any negative one means never.
  EXPECT_EQ(*parseKeepAlive(Json("-1")), std::nullopt);
  EXPECT_EQ(*parseKeepAlive(Json(-1)), std::nullopt);
  EXPECT_EQ(*parseKeepAlive(Json("-5m")), std::nullopt);
  // Two layers are removed: the outer says whether parsing succeeded, the inner whether there is a
  // limit at all. An empty inner value means never unload, which is different from the zero
  // duration on the next line.
  EXPECT_EQ(**parseKeepAlive(Json(90)), std::chrono::seconds(90));
  EXPECT_EQ(**parseKeepAlive(Json("0")), Clock::duration(0));
  EXPECT_FALSE(parseKeepAlive(Json(true)));
  // A leading minus is not enough to mean never; what follows it must still be a duration.
  EXPECT_FALSE(parseKeepAlive(Json("-soon")));
}

TEST(GatewayRouting, OnlyTheTopObjectsModelAndKeepAliveAreRead) {
  // An empty optional means that the member was absent. A member present as null is Json(nullptr),
  // and the two must not be confused.
  struct Case {
    std::string body;
    std::optional<Json> model, keepAlive;
  };
  // When a name is repeated, the last one wins. A model that is an array or an object comes back
  // as an empty one: its type is kept but its contents are not, so the expected value for a list
  // with one name is an empty array.
  const Case read[] = {
      {R"({"model":"tiny","messages":[{"role":"user","content":"hi"}]})", Json("tiny"), {}},
      // Members of the same names further in are the request's own business.
      {R"({"messages":[{"model":"deep","keep_alive":1}],"options":{"model":"x"}})", {}, {}},
      {R"({"options":{"model":"x"},"model":"tiny","keep_alive":"5m"})", Json("tiny"), Json("5m")},
      {R"({"model":"first","model":"second"})", Json("second"), {}},
      {R"({"model":7,"keep_alive":-1})", Json(7), Json(-1)},
      {R"({"model":["tiny"],"keep_alive":{"s":1}})", Json::array(), Json::object()},
      {R"( {"keep_alive":2.5, "model":null} )", Json(nullptr), Json(2.5)},
      {"{}", {}, {}},
  };
  for (const auto& c : read) {
    auto fields = routedFields(c.body);
    ASSERT_TRUE(fields) << c.body;
    EXPECT_EQ(fields->model, c.model) << c.body;
    EXPECT_EQ(fields->keepAlive, c.keepAlive) << c.body;
  }
  std::string deep =
      R"({"model":"tiny","x":)" + std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']') + "}";
  // The outer object is a level too, so kMaxJSONDepth arrays inside it are one level over the
  // limit, while two fewer arrays leave the body one level below it.
  std::string deepEnough =
      R"({"model":"tiny","x":)" + std::string(kMaxJSONDepth - 2, '[') + std::string(kMaxJSONDepth - 2, ']') + "}";
  EXPECT_TRUE(routedFields(deepEnough));
  // The body must be one complete object and nothing more: a second value, a trailing comma and a
  // raw control character inside a string are all refused, as is nesting that is too deep.
  for (const std::string& bad : {std::string(""), std::string("[]"), std::string("\"tiny\""), std::string("7"),
                                 std::string(R"({"model":"tiny")"), std::string(R"({"model":"tiny"} {})"),
                                 std::string(R"({"model":"tiny",})"), std::string("{\"model\":\"ti\x01ny\"}"), deep}) {
    EXPECT_FALSE(routedFields(bad)) << bad.substr(0, 60);
  }
}

// The quick reading answers only for bodies whose model it is sure of, and then as the full one
// does; on anything else, valid or not, it leaves the body to the full reading.
TEST(GatewayRouting, TheQuickReadingAnswersOnlyWhenSure) {
  using internal::parsedFields;
  using internal::plainModel;
  // These need no decoding of the model's name: white space around tokens, numbers in their
  // various forms, and escapes in strings other than the model are all read past. A nested model
  // is ignored, and the second of two at the top wins, as in the full reading.
  const std::pair<std::string, std::string> answered[] = {
      {R"({"model":"tiny","stream":true,"messages":[{"role":"user","content":"hello"}]})", "tiny"},
      {" \t\r\n{ \"model\" : \"a b\" ,\n\"n\":[-0, 1.5e-3, 10E+2, 0.25, -12],\"x\":{\"y\":[true,false,null,{}, "
       "[]]}}\n ",
       "a b"},
      {R"({"content":"say \"hi\" \\ \/ \b\f\n\r\t","model":"m/1.0"})", "m/1.0"},
      {R"({"model":"first","options":{"model":"deep","keep_alive":1},"model":"second"})", "second"},
      {R"({"model":""})", ""},
  };
  for (const auto& [body, model] : answered) {
    auto quick = plainModel(body);
    ASSERT_TRUE(quick) << body;
    EXPECT_EQ(*quick, model) << body;
  }
  // The object around the arrays adds one level, which takes the body past what the quick reading
  // follows, though it is still valid for the full one.
  const std::string deep = R"({"model":"tiny","x":)" + std::string(internal::kPlainDepth, '[') +
                           std::string(internal::kPlainDepth, ']') + "}";
  // Valid, and read by the full reading only.
  const std::string left[] = {R"({"model":"tiny","keep_alive":"5m"})",
                              R"({"mod\u0065l":"tiny"})",
                              R"({"model":"ti\u006ey"})",
                              R"({"model":"ti\/ny"})",
                              R"({"mode\/l":"x","model":"tiny"})",
                              "{\"model\":\"tiny\",\"content\":\"caf\xc3\xa9\"}",
                              R"({"model":7})",
                              R"({"messages":[]})",
                              R"({"model":"tiny","n":1e-400})",
                              R"({"model":"tiny","n":1e300})",
                              "{}",
                              deep};
  // Not JSON objects at all: neither reading takes them.
  const std::string bad[] = {"",
                             "[]",
                             "\"tiny\"",
                             R"({"model":"tiny")",
                             R"({"model":"tiny"} {})",
                             R"({"model":"tiny",})",
                             R"({"model":"tiny","n":[1,]})",
                             R"({"model":"tiny","n":01})",
                             R"({"model":"tiny","n":1.})",
                             R"({"model":"tiny","n":.5})",
                             R"({"model":"tiny","n":+1})",
                             R"({"model":"tiny","n":1e})",
                             R"({"model":"tiny","t":tru})",
                             R"({"model":"tiny","t":nul})",
                             R"({"model":"tiny","s":"\x"})",
                             "{\"model\":\"ti\x01ny\"}",
                             R"({"model":"tiny" "n":1})",
                             R"({"model":"tiny","n"1})",
                             R"({model:"tiny"})",
                             R"({"model":'tiny'})",
                             R"({"model":"tiny","n":1.5e400})",
                             R"({"model":"tiny","n":-1e0400})",
                             R"({"model":"tiny","n":)" + std::string(400, '9') + "}"};
  // The two readings must agree on these bodies, or a request would be routed differently
  // depending on which of them answered it.
  for (const auto& [body, model] : answered) {
    auto full = parsedFields(body);
    ASSERT_TRUE(full && full->model) << body;
    EXPECT_EQ(*full->model, Json(model)) << body;
    EXPECT_FALSE(full->keepAlive) << body;
  }
  // Each body has something the quick reading does not settle: a keep-alive, an escape in a name
  // at the top or in the model, a byte outside ASCII, a missing model or one that is not a string,
  // or a number with a large exponent. The escaped name in the second body spells model, so
  // skipping over it would miss the member. Here 1e-400 is valid although it is too small for a
  // double.
  for (const auto& body : left) {
    EXPECT_FALSE(plainModel(body)) << body.substr(0, 60);
    EXPECT_TRUE(parsedFields(body)) << body.substr(0, 60);
  }
  // A body the full reading refuses must not get through by way of the quick one. Among these are
  // numbers beyond a double's range of about 1.8e308: 1.5e400, the same size of exponent written
  // with a leading zero, and 400 nines in a row.
  for (const auto& body : bad) {
    EXPECT_FALSE(plainModel(body)) << body;
    EXPECT_FALSE(parsedFields(body)) << body;
  }
}

TEST(GatewayOptions, RulesCheckedBeforeListening) {
  testing::TempDir tmp;
  std::string key = tmp / "key";
  // The spaces and the line end around the key are there on purpose: the key returned further down
  // is the trimmed text.
  testing::writeFile(key, "  k3y\n");
  ::chmod(key.c_str(), 0600);
  // Starts from the defaults and changes what the row is about, so a refusal can be traced to that
  // one option.
  auto with = [](auto change) {
    GatewayOptions o;
    change(o);
    return o;
  };
  const std::pair<GatewayOptions, std::string> refused[] = {
      {with([](auto& o) { o.Parallel = 0; }), "--parallel must be 1 to 64"},
      {with([](auto& o) { o.Queue = 0; }), "--queue must be 1 to 65536"},
      {with([](auto& o) { o.Port = 0; }), "invalid port, context (128\u2013262144), batch (1\u201364), or KV budget"},
      {with([](auto& o) { o.Host = "example.com"; }), "--host example.com: give a numeric address, such as 127.0.0.1"},
      {with([](auto& o) { o.Host = "192.168.1.5"; }),
       "--host 192.168.1.5 reaches beyond this machine: give --api-key-file too"},
      {with([](auto& o) { o.Host = "::"; }), "--host :: reaches beyond this machine: give --api-key-file too"},
      {with([&](auto& o) { o.APIKeyFile = tmp / "missing"; }), ""},
      {with([](auto& o) { o.HeadTimeout = Clock::duration(0); }), "--head-timeout must be more than 0"},
      {with([](auto& o) { o.IdleTimeout = Clock::duration(0); }), "--idle-timeout must be more than 0"},
      {with([](auto& o) { o.MaxConnections = 0; }), "--max-connections must be 1 to 1048576"},
  };
  for (const auto& [options, message] : refused) {
    auto r = checkGatewayOptions(options);
    ASSERT_FALSE(r) << message;
    // For the missing key file the refusal alone is checked, not its wording.
    if (!message.empty()) {
      EXPECT_EQ(r.error().text(), message);
    }
  }
  // Loopback is wider than its one usual address: another address starting with 127 and the IPv6
  // form pass without a key. So does localhost, although other host names are refused for not
  // being numeric.
  for (const char* loopback : {"127.0.0.1", "127.1.2.3", "::1", "localhost"}) {
    EXPECT_TRUE(checkGatewayOptions(with([&](auto& o) { o.Host = loopback; }))) << loopback;
  }
  // Listening on all interfaces is accepted once a key file is given, and the successful result
  // carries the key itself.
  auto open = checkGatewayOptions(with([&](auto& o) {
    o.Host = "0.0.0.0";
    o.APIKeyFile = key;
  }));
  ASSERT_TRUE(open) << open.error().text();
  EXPECT_EQ(*open, "k3y");
  testing::writeFile(key, "two keys\n");
  EXPECT_EQ(readAPIKey(key).error().text(), "API key file " + key + " must hold one key on one line");
  ::chmod(key.c_str(), 0640);
  // The file still holds two keys at this point, yet the complaint is about the mode: permissions
  // are checked before the content. Read access for the group is already too much.
  EXPECT_EQ(readAPIKey(key).error().text(), "API key file " + key + " must be yours with mode 0600 or stricter");

  // What a detached gateway reads back is what was written.
  GatewayOptions o = with([](auto& o) {
    // No keep-alive limit means never. It has to be written in a way that reads back as never, and
    // not as a missing member that would fall back to a default.
    o.KeepAlive.reset();
    o.Queue = 3;
    o.LoadTimeout = std::chrono::seconds(30);
    // A fraction of a second, so that storing whole seconds would lose it.
    o.HeadTimeout = std::chrono::milliseconds(250);
    o.MaxConnections = 100;
    o.CORSOrigins = {"https://app.example", "vscode-webview://*"};
  });
  auto back = gatewayOptionsFromJSON(toJSON(o));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->KeepAlive, std::nullopt);
  EXPECT_EQ(back->Queue, 3);
  EXPECT_EQ(back->LoadTimeout, std::chrono::seconds(30));
  EXPECT_EQ(back->HeadTimeout, std::chrono::milliseconds(250));
  // This option was left alone, so its default of five minutes has to come back from the round
  // trip.
  EXPECT_EQ(back->IdleTimeout, std::chrono::minutes(5));
  EXPECT_EQ(back->MaxConnections, 100);
  EXPECT_EQ(back->CORSOrigins, (std::vector<std::string>{"https://app.example", "vscode-webview://*"}));
  // One written before these options were kept reads back with their defaults.
  auto older = gatewayOptionsFromJSON(Json{{"port", 8011}});
  ASSERT_TRUE(older);
  EXPECT_EQ(older->HeadTimeout, std::chrono::seconds(30));
  // No value means that nobody asked for a number, which the connection limit further down treats
  // differently from a number that was asked for.
  EXPECT_EQ(older->MaxConnections, std::nullopt);
}

// No two names share an engine's log, on a case-insensitive disk either; a plain name keeps its
// plain file.
TEST(GatewayOptions, EachModelHasALogOfItsOwn) {
  App app;
  app.Home = "/h";
  // Cuts off the folder, so the checks below compare the file name alone.
  auto file = [&](const std::string& name) { return engineLogPath(app, name).substr(std::string("/h/logs/").size()); };
  EXPECT_EQ(file("tiny"), "tiny.log");
  EXPECT_EQ(file("qwen3-4b_q4.1"), "qwen3-4b_q4.1.log");
  // Three groups that could run together: names that all become a-b once their separators are
  // replaced, names that differ in case alone, and a name starting with a dot beside one that ends
  // in the same word.
  const std::vector<std::string> alike = {"a:b", "a-b", "a/b", "Qwen3", "qwen3", "QWEN3", ".hidden", "model.hidden"};
  std::set<std::string> folded;
  for (const auto& name : alike) {
    std::string f = file(name);
    // The insertion fails if the lower-cased file name is already in the set, which is how a clash
    // on a case-insensitive disk shows itself.
    EXPECT_TRUE(folded.insert(toLower(f)).second) << name << " shares " << f;
    EXPECT_EQ(f.find('/'), std::string::npos) << f;
  }
  // A name that had to be altered, or that has capitals, gets eight hexadecimal digits after it,
  // which keeps it apart from the others of its group.
  EXPECT_TRUE(std::regex_match(file("a:b"), std::regex("a-b-[0-9a-f]{8}\\.log"))) << file("a:b");
  EXPECT_TRUE(std::regex_match(file("Qwen3"), std::regex("Qwen3-[0-9a-f]{8}\\.log"))) << file("Qwen3");
}

// The registry as the gateway serves it: an estimate for the models asked for and in use, made
// again when their folder changes; a broken config.json keeps the last registry; a model
// unregistered is published as removed.
TEST(GatewayRegistry, SnapshotsFollowTheRegistryAndTheFoldersInUse) {
  testing::TempDir tmp;
  App app;
  app.Home = tmp / "home";
  const std::string dir = tmp / "a";
  ::mkdir(app.Home.c_str(), 0700);
  ::mkdir(dir.c_str(), 0700);
  testing::writeFile(dir + "/model.safetensors", std::string(1000, 'w'));
  // Rewrites the whole config.json, with the model or without it, so one helper does both
  // registering and unregistering.
  auto registerA = [&](bool registered) {
    Config c;
    if (registered) c.Models["a"] = Model{"a", dir, "qwen3"};
    testing::writeFile(app.Home + "/config.json", encodeJSON(tarvinel::toJSON(c), false));
  };
  registerA(true);
  // The two callbacks given to the watch may run on its own thread, so removed is guarded by this
  // lock and inUse is atomic.
  std::mutex mu;
  std::vector<std::string> removed;
  std::atomic<bool> inUse{false};
  // The first callback names the models in use, the second receives each new registry with the
  // names that are gone. The interval of 10 ms makes the watch notice changes well within the
  // test's waiting time.
  RegistryWatch watch(
      app, 0, [&] { return inUse ? std::vector<std::string>{"a"} : std::vector<std::string>{}; },
      [&](SharedRegistry, std::vector<std::string> gone) {
        std::lock_guard lock(mu);
        removed.insert(removed.end(), gone.begin(), gone.end());
      },
      std::chrono::milliseconds(10));
  auto refreshed = [&](const std::string& name) {
    // A refresh finishes later and reports through its callback, so the helper waits for that
    // before it takes the current registry. Reading without the wait could return the one from
    // before.
    std::promise<void> done;
    watch.refresh(name, [&] { done.set_value(); });
    done.get_future().wait();
    return watch.current();
  };
  ASSERT_NE(watch.current()->find("a"), nullptr);
  EXPECT_EQ(watch.current()->estimate("a"), std::nullopt) << "estimated before anyone asked";
  // The estimate equals the size of the one weights file, 1000 bytes.
  EXPECT_EQ(refreshed("a")->estimate("a"), 1000);
  // A refresh for a name that is not registered must still call back, or this line would wait
  // forever.
  EXPECT_EQ(refreshed("nope")->find("nope"), nullptr);

  // From here on nobody asks for a refresh: being in use has to be enough for the watch to see the
  // second file and raise the estimate to 1000 + 500 = 1500.
  inUse = true;
  testing::writeFile(dir + "/more.safetensors", std::string(500, 'w'));
  EXPECT_TRUE(
      testing::eventually([&] { return watch.current()->estimate("a") == 1500; }, std::chrono::milliseconds(2000)));

  // A file cut off in the middle, as a reader might catch it during a rewrite. It must not count
  // as a registry without models.
  testing::writeFile(app.Home + "/config.json", "{\"models\": {");
  EXPECT_NE(refreshed("")->find("a"), nullptr) << "a config.json being rewritten emptied the registry";
  registerA(false);
  EXPECT_EQ(refreshed("")->find("a"), nullptr);
  EXPECT_EQ(watch.current()->estimate("a"), std::nullopt);
  std::lock_guard lock(mu);
  // Exactly one entry: the broken file must not have reported the model as removed, and the real
  // removal is reported once.
  EXPECT_EQ(removed, std::vector<std::string>{"a"});
}

// The table of an exchange's moves: forward only, Done from everywhere and nothing after it, and
// no answer of the gateway's own once an engine's head has gone to the client.
TEST(GatewayPhases, OnlyForwardMovesAndNoSecondAnswer) {
  // Every pair of these phases is tried below, so a phase added to the enumeration has to be added
  // here as well.
  const Phase all[] = {Phase::Routing,   Phase::LookingUp, Phase::Queued,    Phase::Sending,
                       Phase::Streaming, Phase::Draining,  Phase::Answering, Phase::Done};
  for (Phase from : all) {
    EXPECT_EQ(canMove(from, Phase::Done), from != Phase::Done) << phaseName(from);
    for (Phase to : all) {
      if (canMove(from, to)) {
        // Forward is judged by the numeric order of the enumeration, so the order in which phases
        // are declared is part of the rule. The comparison is strict, which also forbids a move
        // from a phase to itself.
        EXPECT_LT(static_cast<int>(from), static_cast<int>(to)) << phaseName(from) << ">" << phaseName(to);
      }
      if (from == Phase::Done) {
        EXPECT_FALSE(canMove(from, to)) << phaseName(to);
      }
    }
  }
  for (Phase begun : {Phase::Streaming, Phase::Draining})
    EXPECT_FALSE(canMove(begun, Phase::Answering)) << phaseName(begun);
  EXPECT_FALSE(canMove(Phase::Routing, Phase::Streaming)) << "a head came from no engine";
}

// The open-file limit holds the connections asked for and 256 more, or the number is lowered
// to fit, with a warning only when it was asked for. Run in a child whose hard limit is low.
TEST(GatewayOptions, ConnectionsAsTheOpenFileLimitAllows) {
  // Runs in the child process that EXPECT_EXIT starts. Lowering the hard limit cannot be undone
  // without privileges, so it must not happen in the test process itself. The answer goes to
  // stderr, which is what the expected pattern is matched against.
  auto capacityUnder = [](rlim_t hard, std::optional<int> asked) {
    rlimit low{hard, hard};
    // Exit code 3 keeps a failed setup apart from a wrong answer, since the tests expect 0.
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) std::_Exit(3);
    GatewayOptions o;
    o.MaxConnections = asked;
    auto c = connectionCapacity(o);
    std::fprintf(stderr, "%d [%s]\n", c.connections, c.warning.c_str());
    std::_Exit(0);
  };
  // 1000 - 256 = 744, which is less than the 5000 asked for, so the number is lowered and a
  // warning given. With nothing asked for, the next case gets the same 744 silently. In the last
  // one 700 + 256 = 956 fits, so 700 stands.
  EXPECT_EXIT(capacityUnder(1000, 5000), ::testing::ExitedWithCode(0),
              "^744 \\[warning: open-file limit 1000 allows only 744 connections\\]\n$");
  EXPECT_EXIT(capacityUnder(1000, std::nullopt), ::testing::ExitedWithCode(0), "^744 \\[\\]\n$");
  EXPECT_EXIT(capacityUnder(1000, 700), ::testing::ExitedWithCode(0), "^700 \\[\\]\n$");
}

TEST(GatewayUsage, FoundInAnswersAndInTheLastStreamedEvent) {
  UsageScanner json;
  // The content type comes first, as it decides whether the bytes are read as one JSON answer or
  // as a stream of events; finish comes after the last piece.
  json.contentType("application/json");
  std::string answer = R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":11,"total_tokens":18}})";
  // The first 20 bytes end inside the member's name, just before its closing quote, so neither
  // piece contains the complete name.
  json.feed(answer.substr(0, 20));
  json.feed(answer.substr(20));
  // The pair is the prompt's tokens, then the completion's; the total in the answer is not
  // returned.
  EXPECT_EQ(json.finish(), std::make_pair(std::int64_t(7), std::int64_t(11)));

  // Events split anywhere, or whole in one piece; only one with a usage member counts.
  std::string stream =
      "data: {\"choices\":[{\"delta\":{\"content\":\"usage\"}}]}\n\n"
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":2,\"completion_tokens\":5}}\n\n"
      "data: [DONE]\n\n";
  // A step of one byte splits every line and every name, the middle sizes cut at arbitrary places,
  // and the last one delivers all events at once. The word usage in the first event is a piece of
  // text, not a member, and the closing marker is not JSON; neither may disturb the result.
  for (std::size_t step : {std::size_t(1), std::size_t(7), std::size_t(60), stream.size()}) {
    UsageScanner events;
    events.contentType("text/event-stream");
    for (std::size_t i = 0; i < stream.size(); i += step) events.feed(stream.substr(i, step));
    EXPECT_EQ(events.finish(), std::make_pair(std::int64_t(2), std::int64_t(5))) << step;
  }
  // The last event needs no line end of its own.
  UsageScanner unended;
  unended.contentType("text/event-stream");
  unended.feed("data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":3}}");
  EXPECT_EQ(unended.finish(), std::make_pair(std::int64_t(1), std::int64_t(3)));

  UsageScanner none;
  none.contentType("application/json");
  // A usage member that is not an object gives no counts, not zeros.
  none.feed(R"({"usage":"none"})");
  EXPECT_EQ(none.finish(), std::nullopt);
  // The limit is 16 bytes, so the answer that was read successfully above is now too long.
  UsageScanner huge(16);
  huge.contentType("application/json");
  huge.feed(answer);
  EXPECT_EQ(huge.finish(), std::nullopt) << "an answer past the limit is not held";
}

TEST(GatewayMetrics, TextFormat) {
  Metrics m;
  // The quote in the model's name has to come out escaped in each label. The first request alone
  // has a time to first byte, so that histogram counts 1 while the durations count 3.
  m.request("a\"b", 200, std::chrono::milliseconds(30), std::chrono::milliseconds(10), "openai");
  m.request("a\"b", 200, std::chrono::seconds(2), std::nullopt, "openai");
  m.request("a\"b", 200, std::chrono::milliseconds(0), std::nullopt, "anthropic");
  m.unload("a\"b", "evicted");
  // The model has one request in flight and two queued, and one model is loaded. These are handed
  // in at rendering time, while the request and unload counts were gathered by the calls above.
  std::string text = m.render({{{"a\"b", {1, 2}}}, 1});
  // Buckets are cumulative: of 0, 30 and 2000 ms, one falls within 0.025 s, two within 0.05 s and
  // all three within 2.5 s. The sum is 0 + 0.03 + 2 = 2.03 seconds.
  for (const std::string line : {
           "tarvinel_requests_total{model=\"a\\\"b\",code=\"200\",dialect=\"anthropic\"} 1",
           "tarvinel_requests_total{model=\"a\\\"b\",code=\"200\",dialect=\"openai\"} 2",
           "tarvinel_request_duration_seconds_bucket{model=\"a\\\"b\",le=\"0.025\"} 1",
           "tarvinel_request_duration_seconds_bucket{model=\"a\\\"b\",le=\"0.05\"} 2",
           "tarvinel_request_duration_seconds_bucket{model=\"a\\\"b\",le=\"2.5\"} 3",
           "tarvinel_request_duration_seconds_bucket{model=\"a\\\"b\",le=\"+Inf\"} 3",
           "tarvinel_request_duration_seconds_sum{model=\"a\\\"b\"} 2.03",
           "tarvinel_time_to_first_byte_seconds_count{model=\"a\\\"b\"} 1",
           "tarvinel_requests_in_flight{model=\"a\\\"b\"} 1",
           "tarvinel_requests_queued{model=\"a\\\"b\"} 2",
           "tarvinel_model_unloads_total{model=\"a\\\"b\",reason=\"evicted\"} 1",
           "tarvinel_models_loaded 1",
       }) {
    // The line end is part of the search, so that a value of 1 does not match the beginning of 10.
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
  }
  // A backslash is doubled and a line end becomes a backslash and an n; a raw line end would break
  // the metric's line in two.
  EXPECT_EQ(labelValue("a\\b\nc"), "a\\\\b\\nc");
  EXPECT_EQ(openAIError("gone", "invalid_request_error", ""),
            R"({"error":{"message":"gone","type":"invalid_request_error","code":null}})");
}

}  // namespace
}  // namespace tarvinel::server
