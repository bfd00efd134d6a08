/*
 * Builds the command tree on CLI11 and runs the command a line of words selects. Each Command owns
 * its children and flags and holds the CLI::App that parses for it. execute adds the built-in
 * commands, lets CLI11 parse the words before "--", follows the matched subcommands down the tree
 * and gathers the words left over. runSelected then converts the flag values, checks the argument
 * count and calls the handler. Flag targets are bound by reference when the tree is built, so they
 * must still exist when execute runs.
 */
#include "cli/command.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ostream>

#include <CLI/CLI.hpp>

#include "cli/flag_info.h"
#include "core/text.h"

namespace tarvinel::cli {

namespace {

// With no space in usage, find gives npos and substr returns the whole text: "serve MODEL" gives
// "serve", and "completion" stays as it is.
std::string firstWord(const std::string& usage) { return usage.substr(0, usage.find(' ')); }

Error invalidFlagValue(const std::string& value, const std::string& flag, const std::string& reason) {
  return errorf("invalid argument %q for %q flag: %s", value, flag, reason);
}

// Expects a word of at least two characters that starts with '-', which execute checks before
// calling. "--prot=80" is reported as "--prot", and "-xyz" as 'x' in -xyz.
std::string unknownFlagMessage(const std::string& word) {
  if (word.starts_with("--")) return "unknown flag: " + word.substr(0, word.find('='));
  return strprintf("unknown shorthand flag: '%s' in %s", word.substr(1, 1), word);
}

// The parser's way of offering close names: "\n\nDid you mean this?\n\t<name>…\n".
std::string didYouMean(std::vector<std::string> close) {
  // Sorting comes first because std::unique drops only neighbouring duplicates. An empty list
  // gives an empty string, so callers can append the result to a message without a test.
  if (close.empty()) return "";
  std::sort(close.begin(), close.end());
  close.erase(std::unique(close.begin(), close.end()), close.end());
  return "\n\nDid you mean this?\n\t" + join(close, "\n\t") + "\n";
}

// The suggestions appear only in the message for commands that take no arguments, where a surplus
// word is read as a mistyped subcommand. The other rules report the expected and received counts.
Result<void> checkArgs(const ArgRule& rule, const std::vector<std::string>& args, const std::string& path,
                       const std::string& suggestions) {
  int n = static_cast<int>(args.size());
  switch (rule.kind) {
    case ArgRule::Kind::None:
      if (n > 0) return fail(errorf("unknown command %q for %q%s", args[0], path, suggestions));
      break;
    case ArgRule::Kind::Exactly:
      if (n != rule.n) return fail(errorf("accepts %d arg(s), received %d", rule.n, n));
      break;
    case ArgRule::Kind::AtMost:
      if (n > rule.n) return fail(errorf("accepts at most %d arg(s), received %d", rule.n, n));
      break;
    case ArgRule::Kind::AtLeast:
      if (n < rule.n) return fail(errorf("requires at least %d arg(s), only received %d", rule.n, n));
      break;
  }
  return {};
}

}  // namespace

// Members are initialised in the order the class declares them, so name_ reads usage before usage_
// moves from it, and app_ is built from short_ and name_ once both are set. Reordering the
// declarations would break this.
Command::Command(std::string usage, std::string shortHelp, ArgRule rule, Handler handler)
    : name_(firstWord(usage)),
      usage_(std::move(usage)),
      short_(std::move(shortHelp)),
      rule_(rule),
      handler_(std::move(handler)),
      app_(std::make_shared<CLI::App>(short_, name_)) {
  // Words CLI11 can't place stay in remaining() instead of raising its own error, which lets
  // execute word the messages for unknown flags and commands.
  app_->allow_extras();
  // One subcommand per level: a later word never selects a sibling or a parent's command.
  app_->require_subcommand(0, 1);
  app_->set_help_flag("-h,--help", "help for " + name_);
}

// Defined here because FlagInfo is incomplete in command.h, and destroying the unique_ptrs in
// flags_ needs the full type.
Command::~Command() = default;

Command& Command::setLong(std::string text) {
  long_ = std::move(text);
  return *this;
}

// Takes ownership and returns the child, not this command, so chained calls configure the child.
// The reference stays valid as children_ grows, because the vector moves pointers and not the
// commands themselves.
Command& Command::add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  app_->add_subcommand(child->app_);
  children_.push_back(std::move(child));
  return *children_.back();
}

Command& Command::add(std::string usage, std::string shortHelp, ArgRule rule, Handler handler) {
  return add(std::make_unique<Command>(std::move(usage), std::move(shortHelp), rule, std::move(handler)));
}

// CLI11 writes the bool during parsing, so there is no apply step and runSelected passes over this
// flag.
Command& Command::flag(const std::string& names, bool& target, const std::string& help) {
  auto info = std::make_unique<FlagInfo>();
  info->names = names;
  info->help = help;
  info->option = app_->add_flag(names, target, help);
  flags_.push_back(std::move(info));
  return *this;
}

// The option is bound to info->raw, whose address must stay fixed until parsing. FlagInfo lives on
// the heap, so moving its pointer into flags_ leaves that address alone. When the flag is repeated
// the last value wins.
Command& Command::valueFlag(const std::string& names, const std::string& help, std::string typeName,
                            std::string defaultText, std::function<Result<void>(const FlagInfo&)> apply) {
  auto info = std::make_unique<FlagInfo>();
  info->names = names;
  info->help = help;
  info->typeName = std::move(typeName);
  info->defaultText = std::move(defaultText);
  info->apply = std::move(apply);
  // Values are kept as typed and converted after parsing, so that conversion errors read alike.
  info->option = app_->add_option(names, info->raw, help)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  flags_.push_back(std::move(info));
  return *this;
}

Command& Command::flag(const std::string& names, std::string& target, const std::string& help) {
  return valueFlag(names, help, "string", target.empty() ? "" : quote(target),
                   [&target](const FlagInfo& f) -> Result<void> {
                     target = f.raw;
                     return {};
                   });
}

// The values given replace the target's default list and are not appended to it. If the flag is
// absent, apply does not run and the default stays.
Command& Command::flag(const std::string& names, std::vector<std::string>& target, const std::string& help) {
  auto info = std::make_unique<FlagInfo>();
  info->names = names;
  info->help = help;
  info->typeName = "stringArray";
  // One value per use of the flag: the next word is an argument again.
  info->option = app_->add_option(names, info->raws, help)
                     ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                     ->allow_extra_args(false);
  info->apply = [&target](const FlagInfo& f) -> Result<void> {
    target = f.raws;
    return {};
  };
  flags_.push_back(std::move(info));
  return *this;
}

Command& Command::flag(const std::string& names, int& target, const std::string& help) {
  return valueFlag(
      names, help, "int", target != 0 ? std::to_string(target) : "", [&target](const FlagInfo& f) -> Result<void> {
        // from_chars accepts '-' but not a leading '+', so the plus is taken off first. Error
        // messages still quote f.raw, the text as typed.
        std::string_view text = f.raw;
        if (!text.empty() && text[0] == '+') text.remove_prefix(1);
        long long v = 0;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        // Parsing into a long long lets a number too big for an int be told apart from bad text:
        // 3000000000 parses but exceeds INT32_MAX, so it is out of range. The end-pointer test
        // leaves "3000000000x" to the syntax check below.
        if (ec == std::errc::result_out_of_range ||
            (ec == std::errc() && ptr == text.data() + text.size() && (v > INT32_MAX || v < INT32_MIN))) {
          return fail(invalidFlagValue(f.raw, f.display(),
                                       strprintf("strconv.ParseInt: parsing %q: value out of range", f.raw)));
        }
        // Catches empty text and trailing characters: for "12x" from_chars succeeds with 12 but
        // stops at 'x', short of the end.
        if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) {
          return fail(
              invalidFlagValue(f.raw, f.display(), strprintf("strconv.ParseInt: parsing %q: invalid syntax", f.raw)));
        }
        target = static_cast<int>(v);
        return {};
      });
}

Command& Command::flag(const std::string& names, double& target, const std::string& help) {
  return valueFlag(names, help, "float", target != 0 ? formatFloatShortest(target) : "",
                   [&target](const FlagInfo& f) -> Result<void> {
                     std::string_view text = f.raw;
                     if (!text.empty() && text[0] == '+') text.remove_prefix(1);
                     double v = 0;
                     std::errc ec = parseFloat(text, v);
                     if (ec != std::errc()) {
                       const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
                       return fail(invalidFlagValue(f.raw, f.display(),
                                                    strprintf("strconv.ParseFloat: parsing %q: %s", f.raw, why)));
                     }
                     target = v;
                     return {};
                   });
}

// Hiding takes the command out of completion and suggestions but not out of parsing: childFor and
// find do not look at hidden_, so it can still be run by name.
Command& Command::hide() {
  hidden_ = true;
  app_->group("");
  return *this;
}

Command& Command::completeModelNames() {
  completesModels_ = true;
  return *this;
}

Command& Command::setHandler(Handler handler) {
  handler_ = std::move(handler);
  return *this;
}

// The line is also kept in version_, whose being non-empty is what makes completion and flag
// suggestions offer "--version" for this command.
Command& Command::setVersion(std::string versionLine) {
  version_ = versionLine;
  app_->set_version_flag("--version", versionLine, "version for " + name_);
  return *this;
}

std::string Command::path() const { return parent_ ? parent_->path() + " " + name_ : name_; }

// Matches by the address of the shared CLI::App, which is how a parse result is traced back to its
// Command. Looks at direct children only and gives null when none matches.
Command* Command::childFor(const CLI::App* app) const {
  for (const auto& c : children_) {
    if (c->app_.get() == app) return c.get();
  }
  return nullptr;
}

// An empty list returns this command, which is why a bare "help" prints the root's help. Any name
// without a match at its level gives null.
Command* Command::find(const std::vector<std::string>& names) {
  Command* cur = this;
  for (const auto& n : names) {
    auto it = std::find_if(cur->children_.begin(), cur->children_.end(), [&](const auto& c) { return c->name_ == n; });
    if (it == cur->children_.end()) return nullptr;
    cur = it->get();
  }
  return cur;
}

// The test for "help" keeps a second execute on the same tree from adding the built-ins twice. The
// handlers keep a reference to the streams of the call that added them, so those streams must
// outlive later runs too.
void Command::addBuiltins(Streams& streams) {
  if (find({"help"}) != nullptr) return;
  add("help [command]", "Help about any command", minArgs(0),
      [this, &streams](const Context&, const std::vector<std::string>& args) -> Result<void> {
        Command* target = find(args);
        if (target == nullptr) {
          streams.out << "Unknown help topic [`" << join(args, " ") << "`]\n" << help();
          return {};
        }
        streams.out << target->help();
        return {};
      });
  Command& completion = add("completion", "Generate the autocompletion script for the specified shell", noArgs());
  for (const char* shell : {"bash", "zsh", "fish"}) {
    completion.add(shell, strprintf("Generate the autocompletion script for %s", shell), noArgs(),
                   [this, &streams, shell](const Context&, const std::vector<std::string>&) -> Result<void> {
                     streams.out << completionScript(shell);
                     return {};
                   });
  }
}

Result<void> Command::execute(const Context& ctx, const std::vector<std::string>& words, Streams& streams) {
  addBuiltins(streams);
  // Everything after "--" is positional for whichever command the words before it select.
  auto dash = std::find(words.begin(), words.end(), "--");
  std::vector<std::string> front(words.begin(), dash);
  // The "--" itself is dropped. For "serve m -- -x", front is {serve, m} and tail is {-x}, and -x
  // reaches the handler without the flag check below.
  std::vector<std::string> tail(dash == words.end() ? dash : dash + 1, words.end());

  // CLI11's parse on a vector takes the words last first, consuming them from the back.
  std::vector<std::string> reversed(front.rbegin(), front.rend());
  Command* selected = this;
  try {
    app_->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // Parsing was cut short by the exception, so the command whose help was asked for is found by
    // following the subcommands matched up to that point.
    for (const CLI::App* a = app_.get(); !a->get_subcommands().empty();) {
      a = a->get_subcommands().front();
      if (Command* c = selected->childFor(a)) selected = c;
    }
    streams.out << selected->help();
    return {};
  } catch (const CLI::CallForVersion& e) {
    streams.out << e.what() << "\n";
    return {};
  } catch (const CLI::ArgumentMismatch& e) {
    // CLI11's text starts with the flag's name and a colon, and only the name is kept. This
    // handler must stand before the one for ParseError, the base class of the three types caught
    // above it.
    std::string what = e.what();
    return fail(Error("flag needs an argument: " + what.substr(0, what.find(':'))));
  } catch (const CLI::ParseError& e) {
    return fail(Error(e.what()));
  }

  // Lists the commands from the root to the selected one. Taking front() is enough because each
  // level allows at most one subcommand.
  std::vector<Command*> chain{this};
  while (!chain.back()->app_->get_subcommands().empty()) {
    Command* next = chain.back()->childFor(chain.back()->app_->get_subcommands().front());
    if (next == nullptr) break;
    chain.push_back(next);
  }
  selected = chain.back();

  std::vector<std::string> args;
  for (Command* c : chain) {
    for (const auto& word : c->app_->remaining()) {
      // A lone "-" counts as an argument, but "-5" is treated as a flag unless it follows "--". A
      // plain word left over by a command above the selected one is an error, since it matched no
      // subcommand there.
      if (word.size() > 1 && word[0] == '-') return fail(Error(unknownFlagMessage(word) + c->flagSuggestions(word)));
      if (c != selected) return fail(errorf("unknown command %q for %q", word, c->path()));
      args.push_back(word);
    }
  }
  args.insert(args.end(), tail.begin(), tail.end());
  return runSelected(ctx, *selected, std::move(args), streams);
}

// Compares the part before '=', so "--prot=80" is matched as "--prot" and can offer "--port".
// Short flags get no suggestions. The prefix test needs two letters after the dashes: "--fo"
// offers "--follow" by prefix, "--f" does not.
std::string Command::flagSuggestions(const std::string& word) const {
  std::string typed = word.substr(0, word.find('='));
  if (!typed.starts_with("--")) return "";
  std::vector<std::string> close;
  std::vector<std::string> names = {"--help"};
  if (!version_.empty()) names.push_back("--version");
  for (const auto& f : flags_) names.push_back("--" + f->longName());
  for (const auto& n : names) {
    if (editDistance(typed, n) <= 2 || (typed.size() > 3 && n.starts_with(typed))) close.push_back(n);
  }
  return didYouMean(std::move(close));
}

Result<void> Command::runSelected(const Context& ctx, Command& cmd, std::vector<std::string> args, Streams& streams) {
  // Converts only the flags that were given, so the others keep their defaults. The first failure
  // returns at once, with earlier targets already written, and a bad flag value is reported ahead
  // of a wrong argument count.
  for (const auto& f : cmd.flags_) {
    if (f->apply && f->option->count() > 0) {
      if (auto s = f->apply(*f); !s) return s;
    }
  }
  std::string suggestions;
  if (cmd.rule_.kind == ArgRule::Kind::None && !args.empty()) {
    // Like the usual parsers, a command offers its commands whose names are close to the word.
    std::vector<std::string> close;
    for (const auto& c : cmd.children_) {
      if (c->hidden_) continue;
      // A prefix counts as close whatever its length, so "mod" offers "models". An empty word is a
      // prefix of every name and offers each visible subcommand.
      if (editDistance(args[0], c->name_) <= 2 || c->name_.starts_with(args[0])) close.push_back(c->name_);
    }
    suggestions = didYouMean(std::move(close));
  }
  // Checked before the missing-handler case, so a mistyped subcommand of a command that takes no
  // arguments fails instead of printing help with success.
  if (auto s = checkArgs(cmd.rule_, args, cmd.path(), suggestions); !s) return s;
  if (!cmd.handler_) {
    streams.out << cmd.help();
    return {};
  }
  return cmd.handler_(ctx, args);
}

}  // namespace tarvinel::cli
