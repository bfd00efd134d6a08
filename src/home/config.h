// config.json: the models folder, the installed runtime and the model registry. Readers never
// lock (every write replaces the file atomically); editConfig is the only writer.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "home/app.h"
#include "platform/files.h"
#include "records/library.h"

namespace tarvinel {

// The library's record is a plain value the dashboard shares (records/).
using records::Config;
using records::Model;

// The state command's report.
struct State {
  std::string Version;
  std::string Home;
  std::string Runtime;
  std::string ModelsDir;  // the effective models folder
};

Json toJSON(const Model& m);
Json toJSON(const Config& c);
Json toJSON(const struct State& s);
Result<Model> modelFromJSON(const Json& j);
// Unknown members are ignored; a missing or null "models" is an empty registry.
Result<Config> configFromJSON(const Json& j);

// The configuration; a missing file is an empty configuration. A file that does not parse
// fails with "read config: <reason>".
Result<Config> readConfig(const App& app);

// config.json for a reader that asks again and again (the dashboard, once a second): the file
// is parsed again only when it changed (another inode, size or modification time), and the
// same shared value is handed out while it has not. Safe to share between threads.
class ConfigCache {
 public:
  explicit ConfigCache(App app);
  struct Read {
    std::shared_ptr<const Config> config;
    std::uint64_t version = 0;  // counts the readings that differed, from 1
  };
  Result<Read> read();

 private:
  std::string path_;
  std::mutex mu_;
  std::optional<platform::FileStamp> stamp_;
  std::shared_ptr<const Config> config_;
  std::uint64_t version_ = 0;
};

// One locked read-modify-write: takes config.lock without waiting, reads, applies the change
// and writes the result atomically. When reading or the change fails nothing is written.
Result<void> editConfig(const App& app, const std::function<Result<void>(Config&)>& change);

// Never fails: an unreadable configuration leaves Runtime and ModelsDir empty.
struct State State(const App& app);

}  // namespace tarvinel
