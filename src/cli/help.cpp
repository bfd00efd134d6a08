// The help text of a command: usage, its visible subcommands and its flags.
#include <algorithm>

#include "cli/command.h"
#include "cli/flag_info.h"

namespace tarvinel::cli {

std::string Command::help() const {
  std::string out = (long_.empty() ? short_ : long_) + "\n\nUsage:\n";
  std::vector<const Command*> visible;
  for (const auto& c : children_) {
    if (!c->hidden_) visible.push_back(c.get());
  }
  std::sort(visible.begin(), visible.end(), [](auto* a, auto* b) { return a->name_ < b->name_; });
  // usage_ already starts with this command's name, so the parent's path goes in front: "serve
  // MODEL" under the root prints as "tarvinel serve MODEL [flags]".
  std::string prefix = parent_ ? parent_->path() + " " : "";
  // A group with its own handler prints both usage lines; a command with no visible children
  // prints this one even without a handler.
  if (handler_ || visible.empty()) out += "  " + prefix + usage_ + " [flags]\n";
  if (!visible.empty()) out += "  " + path() + " [command]\n";
  if (!visible.empty()) {
    // The name column is at least 11 wide and grows with the longest name, so the subtraction
    // below cannot wrap around.
    std::size_t width = 11;
    for (auto* c : visible) width = std::max(width, c->name_.size());
    out += "\nAvailable Commands:\n";
    for (auto* c : visible) {
      out += "  " + c->name_ + std::string(width - c->name_.size(), ' ') + " " + c->short_ + "\n";
    }
  }
  // Flags in the layout "  -f, --follow   help (default x)".
  struct Line {
    std::string left, right;
  };
  std::vector<Line> lines;
  // Help and version are not taken from flags_; these locals are sorted in with the rest, and
  // shown points at them until the lines are built.
  FlagInfo helpFlag{"-h,--help", "help for " + name_};
  FlagInfo versionFlag{"--version", "version for " + name_};
  std::vector<const FlagInfo*> shown;
  for (const auto& f : flags_) shown.push_back(f.get());
  shown.push_back(&helpFlag);
  if (!version_.empty()) shown.push_back(&versionFlag);
  std::sort(shown.begin(), shown.end(), [](auto* a, auto* b) { return a->longName() < b->longName(); });
  for (const auto* f : shown) {
    // Both prefixes are eight characters long, which lines up the long names whether or not a
    // short one exists.
    std::string left = f->shortName().empty() ? "      --" : "  -" + f->shortName() + ", --";
    left += f->longName();
    if (!f->typeName.empty()) left += " " + f->typeName;
    std::string right = f->help;
    if (!f->defaultText.empty()) right += " (default " + f->defaultText + ")";
    lines.push_back({left, right});
  }
  std::size_t width = 0;
  for (const auto& l : lines) width = std::max(width, l.left.size());
  out += "\nFlags:\n";
  // The longest entry gets three blanks before its help, and shorter ones are padded to the same
  // column.
  for (const auto& l : lines) out += l.left + std::string(width - l.left.size() + 3, ' ') + l.right + "\n";
  if (!visible.empty()) {
    out += "\nUse \"" + path() + " [command] --help\" for more information about a command.\n";
  }
  return out;
}

}  // namespace tarvinel::cli
