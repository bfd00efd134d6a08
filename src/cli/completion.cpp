// Shell completion scripts for bash, zsh and fish, from the visible command tree. Commands that
// take registered model names ask the program itself for them (the hidden "__models").
#include <algorithm>

#include "cli/command.h"
#include "cli/flag_info.h"

namespace tarvinel::cli {

namespace {

// A word inside single quotes for any of the three shells.
std::string singleQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // A single quote can't be escaped inside single quotes, so the text is closed, an escaped
    // quote added and the text reopened: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// zsh's _describe splits "name:description" at the first unescaped colon.
std::string describeEntry(const std::string& name, const std::string& help) {
  // The colon added here is the separator, so colons in the help get a backslash. Name "add" with
  // help "Add: one" becomes 'add:Add\: one'.
  std::string out = name + ":";
  for (char c : help) {
    if (c == ':') out += '\\';
    out += c;
  }
  return singleQuoted(out);
}

}  // namespace

// Lists parents before their children. Returning at a hidden command drops its whole subtree, even
// children that are not hidden themselves.
void Command::collect(std::vector<const Command*>& all) const {
  if (hidden_) return;
  all.push_back(this);
  for (const auto& c : children_) c->collect(all);
}

std::vector<std::string> Command::completionWords() const {
  std::vector<std::string> words;
  for (const auto& c : children_) {
    if (!c->hidden_) words.push_back(c->name_);
  }
  // Flags carry their dashes while subcommands are bare, and zshCompletion relies on that to
  // separate the two. The help and version flags are added by hand because they are not in flags_.
  for (const auto& f : flags_) words.push_back("--" + f->longName());
  words.push_back("--help");
  if (!version_.empty()) words.push_back("--version");
  return words;
}

std::string Command::completionScript(const std::string& shell) const {
  std::vector<const Command*> all;
  collect(all);
  if (shell == "fish") return fishCompletion(all);
  if (shell == "zsh") return zshCompletion(all);
  return bashCompletion(all);
}

// c must be this command or one below it, so that its path starts with this one's. From the root,
// "tarvinel models add" leaves " models add" and then "/models/add", and the root's own key is
// empty.
std::string Command::completionKey(const Command* c) const {
  std::string p = c->path().substr(path().size());
  std::replace(p.begin(), p.end(), ' ', '/');
  return p;
}

std::string Command::fishCompletion(const std::vector<const Command*>& all) const {
  auto key = [this](const Command* c) { return completionKey(c); };
  std::string out = "# fish completion for " + name_ + "\n";
  // The generated function rebuilds the key from the words before the cursor, skipping the program
  // name. A word extends the path only if the result is a known key, so in "models --x add" the
  // flag is passed over and the path is "/models/add".
  out += "function __" + name_ +
         "_path\n  set -l path ''\n  for w in (commandline -opc)[2..-1]\n"
         "    switch \"$path/$w\"\n";
  for (const auto* c : all) {
    if (c != this) out += "      case '" + key(c) + "'\n        set path \"$path/$w\"\n";
  }
  out += "    end\n  end\n  echo $path\nend\n";
  out += "function __" + name_ +
         "_models\n  set -l program (commandline -opc)[1]\n  command $program __models 2>/dev/null\nend\n";
  for (const auto* c : all) {
    for (const auto& child : c->children_) {
      if (child->hidden_) continue;
      // The quotes around the key matter for the root, whose empty key would otherwise leave test
      // without its right operand. The -f here and for models turns off file names, while the flag
      // rules leave them on.
      out += strprintf("complete -c %s -f -n 'test (__%s_path) = %q' -a %s -d %s\n", name_, name_, key(c), child->name_,
                       quote(child->short_));
    }
    for (const auto& f : c->flags_) {
      out += strprintf("complete -c %s -n 'test (__%s_path) = %q' -l %s -d %s\n", name_, name_, key(c), f->longName(),
                       quote(f->help));
    }
    if (c->completesModels_) {
      out += strprintf("complete -c %s -f -n 'test (__%s_path) = %q' -a '(__%s_models)' -d %s\n", name_, name_, key(c),
                       name_, quote("registered model"));
    }
  }
  return out;
}

std::string Command::zshCompletion(const std::vector<const Command*>& all) const {
  auto key = [this](const Command* c) { return completionKey(c); };
  std::string fn = "_" + name_;
  std::string out = "#compdef " + name_ + "\n# zsh completion for " + name_ + "\n" + fn + "() {\n";
  out += "  local p='' w i\n  local -a subcommands flags\n";
  // zsh counts words from 1 and the program is the first, so the loop starts at 2. It stops before
  // CURRENT, the word still being typed.
  out += "  for ((i = 2; i < CURRENT; i++)); do\n    w=${words[i]}\n    case \"$p/$w\" in\n";
  for (const auto* c : all) {
    if (c != this) out += "      (" + key(c) + ") p=\"$p/$w\" ;;\n";
  }
  out += "    esac\n  done\n  case \"$p\" in\n";
  for (const auto* c : all) {
    std::vector<std::string> subcommands, flags;
    for (const auto& child : c->children_) {
      if (!child->hidden_) subcommands.push_back(describeEntry(child->name_, child->short_));
    }
    for (const auto& w : c->completionWords()) {
      if (w.starts_with("--")) flags.push_back(w);
    }
    // Quoting turns the root's empty key into '', a pattern that matches the empty path before any
    // subcommand is typed.
    out += "    (" + singleQuoted(key(c)) + ")\n      subcommands=(" + join(subcommands, " ") + ")\n      flags=(" +
           join(flags, " ") + ") ;;\n";
  }
  out += "  esac\n";
  // Returning here for a word that starts with '-' also spares running the program for model
  // names.
  out += "  if [[ $PREFIX == -* ]]; then\n    compadd -- $flags\n    return\n  fi\n";
  out += "  (( ${#subcommands} )) && _describe -t commands 'command' subcommands\n";
  out += "  case \"$p\" in\n";
  for (const auto* c : all) {
    if (c->completesModels_) {
      // The (f) flag splits the program's output at newlines, so each line becomes one candidate.
      out += "    (" + singleQuoted(key(c)) + ") compadd -- ${(f)\"$(${words[1]} __models 2>/dev/null)\"} ;;\n";
    }
  }
  out += "  esac\n}\n" + fn + " \"$@\"\n";
  return out;
}

std::string Command::bashCompletion(const std::vector<const Command*>& all) const {
  auto key = [this](const Command* c) { return completionKey(c); };
  std::string fn = "_" + name_;
  std::string out = "# bash completion for " + name_ + "\n" + fn + "() {\n";
  out += "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" path=\"\" i w words\n";
  // COMP_WORDS counts from 0 with the program first, so the loop starts at 1, and it leaves out
  // the word at COMP_CWORD, which is still being typed.
  out += "  for ((i = 1; i < COMP_CWORD; i++)); do\n    w=\"${COMP_WORDS[i]}\"\n    case \"$path/$w\" in\n";
  for (const auto* c : all) {
    if (c != this) out += "      " + key(c) + ") path=\"$path/$w\" ;;\n";
  }
  out += "    esac\n  done\n  case \"$path\" in\n";
  for (const auto* c : all) {
    out += "    \"" + key(c) + "\") words=\"" + join(c->completionWords(), " ") + "\"";
    if (c->completesModels_) {
      // The program is run for model names only when the word does not start with '-', and its
      // output joins the fixed words that compgen filters below.
      out += "\n      [[ $cur == -* ]] || words=\"$words $(\"${COMP_WORDS[0]}\" __models 2>/dev/null)\"";
    }
    out += " ;;\n";
  }
  // bash splits words at ':' (COMP_WORDBREAKS), and model names hold colons ("qwen3:4b"): the
  // word being completed is read from the line, and what precedes its last colon, which bash
  // keeps, is taken off each reply.
  out += "  esac\n";
  out +=
      "  if [[ -n ${COMP_LINE-} ]]; then\n    local line=\"${COMP_LINE:0:COMP_POINT}\"\n"
      "    cur=\"${line##*[[:space:]]}\"\n  fi\n";
  out += "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n";
  // For "qwen3:4", keep becomes "qwen3:", and the reply "qwen3:4b" is cut to "4b". Without the cut
  // bash would insert the part before the colon a second time.
  out +=
      "  if [[ $cur == *:* && $COMP_WORDBREAKS == *:* ]]; then\n"
      "    local keep=\"${cur%\"${cur##*:}\"}\"\n"
      "    for i in \"${!COMPREPLY[@]}\"; do COMPREPLY[i]=\"${COMPREPLY[i]#\"$keep\"}\"; done\n"
      "  fi\n}\n";
  // With -o default, bash falls back to file names when the function yields no match.
  out += "complete -o default -F " + fn + " " + name_ + "\n";
  return out;
}

}  // namespace tarvinel::cli
