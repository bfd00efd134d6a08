// How the command tree keeps one flag: shared by the parser, the help text and completion.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "core/text.h"

namespace tarvinel::cli {

struct Command::FlagInfo {
  std::string names;  // as given: "-f,--follow"
  std::string help;
  std::string typeName;  // "" for booleans, else "string", "int", "float"
  std::string defaultText;
  std::string raw;                // the value as typed, converted after parsing
  std::vector<std::string> raws;  // a repeatable flag's values, in order
  CLI::Option* option = nullptr;
  std::function<Result<void>(const FlagInfo&)> apply;

  std::string shortName() const {
    for (auto& n : split(names, ',')) {
      if (n.size() == 2 && n[0] == '-') return n.substr(1);
    }
    return {};
  }
  std::string longName() const {
    for (auto& n : split(names, ',')) {
      if (n.starts_with("--")) return n.substr(2);
    }
    return {};
  }
  // The flag as error messages name it: "--port" or "-f, --follow".
  std::string display() const {
    std::string s = shortName().empty() ? "" : "-" + shortName() + ", ";
    return s + "--" + longName();
  }
};

}  // namespace tarvinel::cli
