// The command tree: nested commands with typed local flags, argument-count rules, help,
// version and shell completion. CLI11 recognises commands and flags; this layer owns the rules,
// the messages and the dispatch, so every parser failure comes back as an error value.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace CLI {
class App;
}

namespace tarvinel::cli {

// How many positional arguments a command takes.
struct ArgRule {
  enum class Kind { None, Exactly, AtMost, AtLeast } kind = Kind::None;
  int n = 0;
};
inline ArgRule noArgs() { return {}; }
inline ArgRule exactArgs(int n) { return {ArgRule::Kind::Exactly, n}; }
inline ArgRule maxArgs(int n) { return {ArgRule::Kind::AtMost, n}; }
inline ArgRule minArgs(int n) { return {ArgRule::Kind::AtLeast, n}; }

// Where a command writes, whether standard input is a terminal, and where a question's answer
// is read from (nothing: no answer, as at the end of input).
struct Streams {
  std::ostream& out;
  std::ostream& err;
  bool stdinIsTerminal = false;
  bool stderrIsTerminal = false;
  std::istream* in = nullptr;
  bool stdoutIsTerminal = false;
};

class Command {
 public:
  using Handler = std::function<Result<void>(const Context& ctx, const std::vector<std::string>& args)>;

  // usage is the command's name followed by its argument placeholders, e.g. "serve MODEL".
  Command(std::string usage, std::string shortHelp, ArgRule rule = noArgs(), Handler handler = {});
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  Command& add(std::unique_ptr<Command> child);
  Command& add(std::string usage, std::string shortHelp, ArgRule rule, Handler handler = {});

  // Typed flags, local to this command. names is "--name" or "-f,--follow"; the target holds the
  // default and receives the parsed value.
  Command& flag(const std::string& names, bool& target, const std::string& help);
  Command& flag(const std::string& names, std::string& target, const std::string& help);
  Command& flag(const std::string& names, int& target, const std::string& help);
  Command& flag(const std::string& names, double& target, const std::string& help);
  // A flag that may be given more than once: every value, in order.
  Command& flag(const std::string& names, std::vector<std::string>& target, const std::string& help);

  Command& hide();
  // The text that opens the command's help in place of its short help.
  Command& setLong(std::string text);
  // Positional arguments are registered model names, which shell completion offers.
  Command& completeModelNames();
  // A command without a handler prints its help when run.
  Command& setHandler(Handler handler);
  // The root's --version line.
  Command& setVersion(std::string versionLine);

  const std::string& name() const { return name_; }
  // The names from the root down, e.g. "tarvinel models add".
  std::string path() const;
  std::string help() const;
  // The manual page (man(7) source) of the whole visible tree, with the environment, the home
  // folder's files, the exit statuses and the error codes.
  std::string manPage() const;

  // Parses the words after the program name and runs the selected command's handler; help,
  // version and completion requests print to streams.out and succeed.
  Result<void> execute(const Context& ctx, const std::vector<std::string>& words, Streams& streams);

 private:
  struct FlagInfo;
  // Registers a flag that takes a value; apply converts the typed text into the target.
  Command& valueFlag(const std::string& names, const std::string& help, std::string typeName, std::string defaultText,
                     std::function<Result<void>(const FlagInfo&)> apply);
  Command* find(const std::vector<std::string>& names);
  // For an unknown flag: this command's flags close to it, as the parser offers them.
  std::string flagSuggestions(const std::string& word) const;
  Command* childFor(const CLI::App* app) const;
  void addBuiltins(Streams& streams);
  Result<void> runSelected(const Context& ctx, Command& cmd, std::vector<std::string> args, Streams& streams);
  void collect(std::vector<const Command*>& all) const;
  std::vector<std::string> completionWords() const;
  // The completion script for bash, zsh or fish, and its three forms. A command's key is its
  // path below the root, e.g. "/models/add".
  std::string completionScript(const std::string& shell) const;
  std::string completionKey(const Command* c) const;
  std::string fishCompletion(const std::vector<const Command*>& all) const;
  std::string zshCompletion(const std::vector<const Command*>& all) const;
  std::string bashCompletion(const std::vector<const Command*>& all) const;

  std::string name_;
  std::string usage_;
  std::string short_;
  std::string long_;
  ArgRule rule_;
  Handler handler_;
  bool hidden_ = false;
  bool completesModels_ = false;
  std::string version_;
  Command* parent_ = nullptr;
  std::shared_ptr<CLI::App> app_;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<std::unique_ptr<FlagInfo>> flags_;
};

}  // namespace tarvinel::cli
