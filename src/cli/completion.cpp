// Shell completion scripts for bash, zsh and fish, from the visible command tree.
#include <algorithm>

#include "cli/command.h"
#include "cli/flag_info.h"

namespace tarvinel::cli {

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
  for (const auto& f : flags_) words.push_back("--" + f->longName());
  words.push_back("--help");
  if (!version_.empty()) words.push_back("--version");
  return words;
}

std::string Command::completionScript(const std::string& shell) const {
  std::vector<const Command*> all;
  collect(all);
  // A command's key is its path below the root, e.g. "/models/add".
  auto key = [this](const Command* c) {
    std::string p = c->path().substr(path().size());
    std::replace(p.begin(), p.end(), ' ', '/');
    return p;
  };
  if (shell == "fish") {
    std::string out = "# fish completion for " + name_ + "\n";
    out += "function __" + name_ + "_path\n  set -l path ''\n  for w in (commandline -opc)[2..-1]\n"
           "    switch \"$path/$w\"\n";
    for (const auto* c : all) {
      if (c != this) out += "      case '" + key(c) + "'\n        set path \"$path/$w\"\n";
    }
    out += "    end\n  end\n  echo $path\nend\n";
    for (const auto* c : all) {
      for (const auto& child : c->children_) {
        if (child->hidden_) continue;
        out += strprintf("complete -c %s -f -n 'test (__%s_path) = %q' -a %s -d %s\n", name_, name_, key(c),
                       child->name_, quote(child->short_));
      }
      for (const auto& f : c->flags_) {
        out += strprintf("complete -c %s -n 'test (__%s_path) = %q' -l %s -d %s\n", name_, name_, key(c),
                       f->longName(), quote(f->help));
      }
    }
    return out;
  }
  std::string fn = "_" + name_;
  std::string out;
  if (shell == "zsh") out += "#compdef " + name_ + "\nautoload -U +X bashcompinit && bashcompinit\n";
  out += "# bash completion for " + name_ + "\n" + fn + "() {\n";
  out += "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" path=\"\" i w words\n";
  out += "  for ((i = 1; i < COMP_CWORD; i++)); do\n    w=\"${COMP_WORDS[i]}\"\n    case \"$path/$w\" in\n";
  for (const auto* c : all) {
    if (c != this) out += "      " + key(c) + ") path=\"$path/$w\" ;;\n";
  }
  out += "    esac\n  done\n  case \"$path\" in\n";
  for (const auto* c : all) {
    out += "    \"" + key(c) + "\") words=\"" + join(c->completionWords(), " ") + "\" ;;\n";
  }
  out += "  esac\n  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n}\n";
  out += "complete -o default -F " + fn + " " + name_ + "\n";
  return out;
}

}  // namespace tarvinel::cli
