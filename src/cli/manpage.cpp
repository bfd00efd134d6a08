// The manual page, printed from the command tree and the tables that own the environment, the
// home folder's entries and the error codes, so it says what this build does.
#include <algorithm>

#include "cli/command.h"
#include "cli/flag_info.h"
#include "core/build_info.h"
#include "home/app.h"

namespace tarvinel::cli {

namespace {

// Text made safe for man(7): backslashes, and a leading dot or quote that would read as a request.
std::string roff(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      // \e prints a backslash; a bare one would start an escape sequence and swallow what follows.
      out += "\\e";
    } else if (c == '-') {
      // A plain hyphen may be typeset as a typographic one; \- stays a minus, so an option copied
      // from the page still works.
      out += "\\-";
    } else {
      out += c;
    }
  }
  // Tested on the finished text, since a request is recognized at the start of a line: .part
  // becomes \&.part, where \& prints nothing.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

}  // namespace

// Fixed text below is already in roff form and is appended as it is, while names, help and table
// entries go through roff() once. A second pass would escape the backslashes of the first and
// print them.
std::string Command::manPage() const {
  std::string out;
  out +=
      ".TH TARVINEL 1 " + std::string(buildDate()) + " \"tarvinel " + roff(buildVersion()) + "\" \"User Commands\"\n";
  out += ".SH NAME\n" + roff(name_) + " \\- " + roff(short_) + "\n";
  out += ".SH SYNOPSIS\n.B " + roff(name_) + "\n.RI [ command ]\n.RI [ flags ]\n";
  out += ".SH DESCRIPTION\n" + roff(name_) +
         " keeps a library of safetensors model folders, downloads models from a signed release catalog or the "
         "Hugging Face hub with resumable, SHA\\-256\\-verified transfers, installs the inference engine, and runs "
         "it as a managed server on 127.0.0.1, in the foreground or as a launchd job.\n"
         ".PP\nRun without a command on a terminal, it opens a full\\-screen dashboard.\n"
         "Commands that take\n.B \\-\\-json\nprint indented JSON for scripts.\n";

  std::vector<const Command*> all;
  collect(all);
  out += ".SH COMMANDS\n";
  for (const auto* c : all) {
    // This command is left out of the list, as NAME and SYNOPSIS already cover it.
    if (c == this) continue;
    // The parent's path goes before the usage, so commands that share a word under different
    // parents stay apart.
    std::string prefix = c->parent_ ? c->parent_->path() + " " : "";
    out += ".SS \"" + roff(prefix + c->usage_) + "\"\n" + roff(c->short_) + "\n";
    std::vector<const FlagInfo*> flags;
    // Borrowed pointers: the command keeps its flags, and sorting this copy leaves their own order
    // alone.
    for (const auto& f : c->flags_) flags.push_back(f.get());
    std::sort(flags.begin(), flags.end(), [](auto* a, auto* b) { return a->longName() < b->longName(); });
    for (const auto* f : flags) {
      // For short f and long follow the tag is \-f, \-\-follow; a flag without a short name starts
      // at the two dashes.
      std::string tag = f->shortName().empty() ? "" : "\\-" + roff(f->shortName()) + ", ";
      tag += "\\-\\-" + roff(f->longName());
      if (!f->typeName.empty()) tag += " \\fI" + roff(f->typeName) + "\\fR";
      std::string text = f->help;
      if (!f->defaultText.empty()) text += " (default " + f->defaultText + ")";
      // .TP takes the next line as the tag and what follows as its text, so the order of the
      // pieces matters. Help and default were joined before escaping, so a dash or backslash in
      // the default is covered too.
      out += ".TP\n" + tag + "\n" + roff(text) + "\n";
    }
  }
  out += ".SH OPTIONS\n.TP\n\\-h, \\-\\-help\nHelp for any command.\n.TP\n\\-\\-version\nPrint the version.\n";

  out += ".SH ENVIRONMENT\n";
  for (std::size_t i = 0; i < kEnvironmentCount; ++i) {
    out += ".TP\n.B " + roff(kEnvironment[i].name) + "\n" + roff(kEnvironment[i].meaning) + "\n";
  }
  out +=
      ".SH FILES\nEverything tarvinel keeps lives in its home folder,\n.I ~/Library/Application Support/Tarvinel\n"
      "or\n.BR TARVINEL_HOME :\n";
  for (std::size_t i = 0; i < kHomeEntryCount; ++i) {
    out += ".TP\n.I " + roff(kHomeEntries[i].name) + "\n" + roff(kHomeEntries[i].meaning) + "\n";
  }
  out +=
      ".SH EXIT STATUS\n.TP\n0\nThe command succeeded.\n.TP\n1\nThe command failed; one line \"tarvinel: \\&...\" "
      "on standard error says why, or the JSON error report with\n.BR TARVINEL_ERRORS=json .\n";
  out += ".SH ERROR CODES\nThe JSON error report carries one of these codes; every other error reports\n.BR error .\n";
  for (std::size_t i = 0; i < kErrorCodeCount; ++i) {
    out += ".TP\n.B " + roff(kErrorCodes[i].code) + "\n" + roff(kErrorCodes[i].raisedWhen) + "\n";
  }
  out += ".SH SEE ALSO\n.BR launchctl (1)\n";
  return out;
}

}  // namespace tarvinel::cli
