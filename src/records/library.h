// The library as the program keeps it in config.json: the registered models, the models folder
// and the installed runtime. Plain values; reading and writing them is home/config.h's job.
#pragma once

#include <map>
#include <string>

namespace tarvinel::records {

struct Model {
  std::string Name;  // the model's name in the library; equals its key in Config::Models
  std::string Path;  // absolute path of the model folder, links resolved when registered
  std::string Type;  // the model type found by inspection, e.g. "qwen3"
  bool operator==(const Model&) const = default;
};

struct Config {
  std::string ModelsDir;                // empty: the home's models folder
  std::string Runtime;                  // installed runtime version; empty: none
  std::map<std::string, Model> Models;  // keyed by name, kept in byte order
  bool operator==(const Config&) const = default;
};

}  // namespace tarvinel::records
