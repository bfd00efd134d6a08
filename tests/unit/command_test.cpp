/*
 * Runs command lines through a small command tree and checks which handler ran, what it received,
 * and what was printed or returned as an error. Each case builds its own tree, since parsed flag
 * values, recorded words and printed text stay in the fixture after a run. Further tests cover how
 * an error is printed as text or JSON, and how a progress line is formatted, redrawn and cleared
 * on a terminal.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cli/command.h"
#include "cli/error_report.h"

namespace tarvinel::cli {
namespace {

// A small tree with every argument rule and flag type, recording what its handlers receive.
struct Fixture {
  // Members are initialised in declaration order, so both buffers must stand before the streams
  // built from them.
  std::ostringstream out, err;
  Streams streams{out, err, false};
  std::unique_ptr<Command> root = std::make_unique<Command>("tool", "A tool");
  std::vector<std::string> got;
  std::string ran;
  // Bound to two flags, --json of list and --follow of serve, so its meaning depends on the
  // command that ran.
  bool json = false;
  std::string name;
  // The starting values of the bound members appear in the help text as defaults, here "(default
  // 8011)". Changing one means changing the expected help as well.
  int port = 8011;
  double kv = 1;
  std::vector<std::string> origins;

  // The flags write into members of this object and the handlers capture its address, so a fixture
  // has to stay where it was built. A moved one would still record into the old object.
  Fixture() {
    root->setVersion("tool version abc1234");
    // The returned handler copies the name and the fixture pointer, so it stays usable after this
    // local helper is gone.
    auto record = [this](std::string which) {
      return [this, which](const Context&, const std::vector<std::string>& args) -> Result<void> {
        ran = which;
        got = args;
        return {};
      };
    };
    root->setHandler(record("root"));
    root->add("list", "List things", noArgs(), record("list")).flag("--json", json, "Print JSON");
    Command& models = root->add("models", "Models", noArgs(), record("models"));
    models.add("add PATH", "Add one", exactArgs(1), record("add")).flag("--name", name, "Model alias");
    models.add("dir [PATH]", "Folder", maxArgs(1), record("dir"));
    root->add("search QUERY", "Search", minArgs(1), record("search"));
    root->add("serve MODEL", "Serve", exactArgs(1), record("serve"))
        .flag("--port", port, "Local API port")
        .flag("--kv-gb", kv, "KV cache budget in GiB")
        .flag("-f,--follow", json, "Follow")
        .flag("--origin", origins, "Allowed origin");
    root->add("__secret SPEC", "", exactArgs(1), record("secret")).hide();
    // The group gets no handler of its own, so running it prints help that lists its one child.
    root->add("group", "A group without an action", noArgs()).add("leaf", "Leaf", noArgs(), record("leaf"));
  }

  Result<void> run(std::vector<std::string> words) { return root->execute(Context(), words, streams); }
  // Turns success into a fixed text, so a command line that should have been refused shows up as
  // an ordinary mismatch.
  std::string failure(std::vector<std::string> words) {
    auto s = run(std::move(words));
    return s ? "(succeeded)" : s.error().text();
  }
};

TEST(CommandTree, ArgumentRulesUseTheParserMessages) {
  // The rows with a suggestion are at most two single-letter edits from a real name: "lst" is one
  // edit from "list", "--prot" two from "--port". "bogus" and "--nope" are further off and get
  // none.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"serve"}, "accepts 1 arg(s), received 0"},
      {{"serve", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"models", "dir", "a", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"search"}, "requires at least 1 arg(s), only received 0"},
      {{"list", "extra"}, "unknown command \"extra\" for \"tool list\""},
      {{"models", "bogus"}, "unknown command \"bogus\" for \"tool models\""},
      {{"models", "ad"}, "unknown command \"ad\" for \"tool models\"\n\nDid you mean this?\n\tadd\n"},
      {{"list", "--jsno"}, "unknown flag: --jsno\n\nDid you mean this?\n\t--json\n"},
      {{"serve", "m", "--prot=1"}, "unknown flag: --prot\n\nDid you mean this?\n\t--port\n"},
      {{"serve", "m", "--folow"}, "unknown flag: --folow\n\nDid you mean this?\n\t--follow\n"},
      {{"bogus"}, "unknown command \"bogus\" for \"tool\""},
      {{"lst"}, "unknown command \"lst\" for \"tool\"\n\nDid you mean this?\n\tlist\n"},
      {{"list", "--nope"}, "unknown flag: --nope"},
      {{"list", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"serve", "m", "--port", "abc"},
       "invalid argument \"abc\" for \"--port\" flag: strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {{"serve", "m", "--port", "99999999999"},
       "invalid argument \"99999999999\" for \"--port\" flag: strconv.ParseInt: parsing \"99999999999\": value out of "
       "range"},
      {{"serve", "m", "--kv-gb", "x"},
       "invalid argument \"x\" for \"--kv-gb\" flag: strconv.ParseFloat: parsing \"x\": invalid syntax"},
      {{"serve", "m", "--port"}, "flag needs an argument: --port"},
      {{"list", "--port", "1"}, "unknown flag: --port"},  // flags are local to their command
      {{"list", "--version"}, "unknown flag: --version"},
  };
  for (const auto& [words, want] : cases) {
    Fixture f;
    EXPECT_EQ(f.failure(words), want);
    // A refused command line must not reach a handler, not even that of a parent command.
    EXPECT_EQ(f.ran, "") << want;
  }
}

TEST(CommandTree, DispatchesWithTypedFlagsAndPositionals) {
  Fixture f;
  // Mixes flags before and after the positional, with values given both after an equals sign and
  // as the next word. Only the model name may be left over as an argument.
  ASSERT_TRUE(f.run({"serve", "--port=9000", "qwen3:8b", "--kv-gb", "1.5", "-f"}));
  EXPECT_EQ(f.ran, "serve");
  EXPECT_EQ(f.got, std::vector<std::string>{"qwen3:8b"});
  EXPECT_EQ(f.port, 9000);
  EXPECT_EQ(f.kv, 1.5);
  EXPECT_TRUE(f.json);

  // A repeatable flag takes one word each time, in order.
  Fixture many;
  ASSERT_TRUE(many.run({"serve", "--origin", "a", "m", "--origin=b"}));
  EXPECT_EQ(many.got, std::vector<std::string>{"m"});
  // The extra parentheses keep the macro from splitting the braced list at its comma.
  EXPECT_EQ(many.origins, (std::vector<std::string>{"a", "b"}));

  Fixture neg;
  // The flag still needs a value, so "-2" is read as a number and not as a shorthand flag.
  ASSERT_TRUE(neg.run({"serve", "m", "--kv-gb", "-2"}));
  EXPECT_EQ(neg.kv, -2);

  // Words after a command never select another command: a model may be called "list".
  Fixture g;
  ASSERT_TRUE(g.run({"models", "add", "list", "--name", "x"}));
  EXPECT_EQ(g.ran, "add");
  EXPECT_EQ(g.got, std::vector<std::string>{"list"});
  EXPECT_EQ(g.name, "x");

  // After "--" every word is positional.
  Fixture h;
  ASSERT_TRUE(h.run({"search", "--", "-x", "--port"}));
  EXPECT_EQ(h.got, (std::vector<std::string>{"-x", "--port"}));

  Fixture hidden;
  // Hiding removes the command from help and completion only; it is still dispatched by name.
  ASSERT_TRUE(hidden.run({"__secret", "/h/serve.json"}));
  EXPECT_EQ(hidden.ran, "secret");
}

TEST(CommandTree, HelpVersionAndCompletionPrintAndSucceed) {
  Fixture f;
  ASSERT_TRUE(f.run({"--version"}));
  EXPECT_EQ(f.out.str(), "tool version abc1234\n");

  Fixture help;
  // MODEL is missing here, so success shows that --help is handled before the argument rule as
  // well as before the handler.
  ASSERT_TRUE(help.run({"serve", "--help"}));
  EXPECT_EQ(help.ran, "");
  const std::string text = help.out.str();
  EXPECT_NE(text.find("tool serve MODEL [flags]"), std::string::npos) << text;
  // Descriptions start in one column, set by the longest entry: "--origin stringArray" has 20
  // characters plus 3 spaces, so "--port int" with 10 gets 13 spaces.
  EXPECT_NE(text.find("--port int             Local API port (default 8011)"), std::string::npos) << text;
  EXPECT_NE(text.find("--kv-gb float          KV cache budget in GiB (default 1)"), std::string::npos) << text;
  // The line break right after the description shows that an empty list prints no default.
  EXPECT_NE(text.find("--origin stringArray   Allowed origin\n"), std::string::npos) << text;
  EXPECT_NE(text.find("-f, --follow"), std::string::npos) << text;

  Fixture root;
  ASSERT_TRUE(root.run({"help"}));
  EXPECT_NE(root.out.str().find("  list        List things\n"), std::string::npos) << root.out.str();
  EXPECT_EQ(root.out.str().find("__secret"), std::string::npos);

  Fixture topic;
  ASSERT_TRUE(topic.run({"help", "models", "add"}));
  EXPECT_NE(topic.out.str().find("tool models add PATH [flags]"), std::string::npos) << topic.out.str();

  Fixture group;
  ASSERT_TRUE(group.run({"group"}));
  EXPECT_NE(group.out.str().find("Available Commands:\n  leaf"), std::string::npos) << group.out.str();

  Fixture bash;
  ASSERT_TRUE(bash.run({"completion", "bash"}));
  EXPECT_NE(bash.out.str().find("complete -o default -F _tool tool"), std::string::npos);
  // Completion words are keyed by the command path, so after "models" its own children are
  // offered, not those of the root.
  EXPECT_NE(bash.out.str().find("\"/models\") words=\"add dir --help\""), std::string::npos) << bash.out.str();
  EXPECT_EQ(bash.out.str().find("__secret"), std::string::npos);
}

TEST(ErrorReport, TextOrCompactJSON) {
  // Wrapping puts "stop: " before the message but keeps the code of the inner error.
  Error err = wrap("stop", coded("not_running", "no managed server is running"));
  std::ostringstream json, upper, plain;
  reportError(json, err, "json");
  EXPECT_EQ(json.str(), "{\"error\":{\"code\":\"not_running\",\"message\":\"stop: no managed server is running\"}}\n");
  // The format name is compared by exact case, so "JSON" gives plain text.
  reportError(upper, err, "JSON");
  EXPECT_EQ(upper.str(), "tarvinel: stop: no managed server is running\n");
  std::ostringstream uncoded;
  reportError(uncoded, Error("a <b> & c"), "json");
  // An error without a code gets "error", and the angle brackets and ampersand are written as
  // unicode escapes.
  EXPECT_EQ(uncoded.str(), "{\"error\":{\"code\":\"error\",\"message\":\"a \\u003cb\\u003e \\u0026 c\"}}\n");
}

}  // namespace
}  // namespace tarvinel::cli

#include "cli/progress_display.h"

namespace tarvinel::cli {
namespace {

TEST(TerminalProgress, OneLineRedrawnAndCleared) {
  // A rate of 0 leaves out both the speed and the time left, which could not be computed by
  // dividing by it.
  EXPECT_EQ(TerminalProgress::line(512 << 20, 2LL << 30, 0), "512.0 MiB / 2.00 GiB   25%");
  // 1 GiB remains, which is 1024 MiB; at 16 MiB/s that takes 64 seconds, shown as 1m4s.
  EXPECT_EQ(TerminalProgress::line(1LL << 30, 2LL << 30, 16 << 20), "1.00 GiB / 2.00 GiB   50%  16.0 MiB/s  1m4s left");
  EXPECT_EQ(TerminalProgress::line(2LL << 30, 2LL << 30, 16 << 20), "2.00 GiB / 2.00 GiB  100%  16.0 MiB/s");
  std::ostringstream err;
  {
    // The inner scope ends the object's life before the output is compared, because its destructor
    // writes the final clearing sequence. The percentage comes from the raw byte counts, so it
    // reaches 100% although 100 bytes show as 0 KiB.
    TerminalProgress p(err);
    p.report(0, 100);
    p.report(100, 100);
  }
  EXPECT_EQ(err.str(), "\r\033[K0 KiB / 0 KiB    0%\r\033[K0 KiB / 0 KiB  100%\r\033[K");
}

}  // namespace
}  // namespace tarvinel::cli
