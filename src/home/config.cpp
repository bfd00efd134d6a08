#include "home/config.h"

#include <cerrno>
#include <optional>

#include "core/build_info.h"
#include "core/plain_json.h"
#include "platform/files.h"

namespace tarvinel {

namespace {

std::string configPath(const App& app) { return app.path("config.json"); }

}  // namespace

Json toJSON(const Model& m) { return Json{{"name", m.Name}, {"path", m.Path}, {"type", m.Type}}; }

// Empty strings are left out, while "models" is written even when the registry is empty. Only what
// Config holds is written, so any other member of the file disappears with the next editConfig.
Json toJSON(const Config& c) {
  Json j = Json::object();
  if (!c.ModelsDir.empty()) j["models_dir"] = c.ModelsDir;
  if (!c.Runtime.empty()) j["runtime"] = c.Runtime;
  Json models = Json::object();
  for (const auto& [name, m] : c.Models) models[name] = toJSON(m);
  j["models"] = std::move(models);
  return j;
}

// The word struct is required: a function named State shares the scope and hides the plain type
// name.
Json toJSON(const struct State& s) {
  return Json{{"version", s.Version}, {"home", s.Home}, {"runtime", s.Runtime}, {"models_dir", s.ModelsDir}};
}

Result<Model> modelFromJSON(const Json& j) {
  if (j.is_null()) return Model{};
  if (!j.is_object()) return fail(errorf("json: cannot unmarshal %s into a model", j.type_name()));
  Model m;
  auto name = jsonString(j, "name");
  if (!name) return fail(name.error());
  auto path = jsonString(j, "path");
  if (!path) return fail(path.error());
  auto type = jsonString(j, "type");
  if (!type) return fail(type.error());
  m.Name = *name;
  m.Path = *path;
  m.Type = *type;
  return m;
}

Result<Config> configFromJSON(const Json& j) {
  if (j.is_null()) return Config{};
  if (!j.is_object()) return fail(errorf("json: cannot unmarshal %s into the configuration", j.type_name()));
  Config c;
  auto dir = jsonString(j, "models_dir");
  if (!dir) return fail(dir.error());
  auto runtime = jsonString(j, "runtime");
  if (!runtime) return fail(runtime.error());
  c.ModelsDir = *dir;
  c.Runtime = *runtime;
  if (auto it = j.find("models"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) {
      return fail(errorf("json: cannot unmarshal %s into member \"models\" of type object", it->type_name()));
    }
    // One malformed model fails the whole configuration. The member name becomes the registry key;
    // it isn't compared with the "name" inside the entry.
    for (const auto& [name, value] : it->items()) {
      auto m = modelFromJSON(value);
      if (!m) return fail(m.error());
      c.Models[name] = *m;
    }
  }
  return c;
}

namespace {

// The file as this program writes it, read in one pass straight into the record: an object of
// models_dir, runtime (strings or null) and models, an object of model objects (or nulls) of
// name, path and type (strings or null), no string holding an escape. It gives up at anything
// else, which the whole reading then reads or explains; where it does not give up, both read
// the same record, a member given twice taking its last value.
class PlainConfig : public PlainJSON {
 public:
  explicit PlainConfig(std::string_view text) : PlainJSON(text, true) {}

  std::optional<Config> read() {
    if (!wholeObject()) return std::nullopt;
    return std::move(config_);
  }

 private:
  bool member(int depth, std::string_view key) override {
    if (depth == 1) {
      if (key == "models_dir") return text(config_.ModelsDir);
      if (key == "runtime") return text(config_.Runtime);
      if (key != "models") return false;
      config_.Models.clear();  // a second "models" replaces the first
      return word("null") || (at('{') && object(2));
    }
    if (depth == 2) {
      // The names come sorted, as the file is written: each goes at the end of the map.
      auto it = config_.Models.emplace_hint(config_.Models.end(), std::string(key), Model{});
      it->second = Model{};
      model_ = &it->second;
      return word("null") || (at('{') && object(3));
    }
    if (key == "name") return text(model_->Name);
    if (key == "path") return text(model_->Path);
    if (key == "type") return text(model_->Type);
    return false;
  }

  // A string without escapes, or null for the empty one.
  bool text(std::string& out) {
    if (word("null")) {
      out.clear();
      return true;
    }
    std::string_view t;
    bool escaped = false;
    if (!at('"') || !string(t, escaped) || escaped) return false;
    out.assign(t);
    return true;
  }

  Config config_;
  Model* model_ = nullptr;
};

Result<Config> parseConfig(std::string_view text) {
  if (auto plain = PlainConfig(text).read()) return std::move(*plain);
  auto parsed = parseJSON(text);
  if (!parsed) return fail(wrap("read config", parsed.error()));
  auto config = configFromJSON(*parsed);
  if (!config) return fail(wrap("read config", config.error()));
  return config;
}

}  // namespace

Result<Config> readConfig(const App& app) {
  auto data = platform::readFile(configPath(app));
  if (!data) {
    // Only a missing file counts as empty. Other errors, such as a denied permission, are
    // reported, so editConfig can't replace a file it was unable to read.
    if (errnoOf(data.error()) == ENOENT) return Config{};
    return fail(data.error());
  }
  return parseConfig(*data);
}

ConfigCache::ConfigCache(App app) : path_(configPath(app)) {}

Result<ConfigCache::Read> ConfigCache::read() {
  // Held through the file access as well, so the stamp, the value and the version change together
  // and callers on other threads wait their turn.
  std::lock_guard lock(mu_);
  auto file = platform::readFileIfChanged(path_, stamp_);
  if (!file) {
    if (errnoOf(file.error()) != ENOENT) return fail(file.error());
    // No file is the empty configuration.
    if (stamp_.has_value() || config_ == nullptr) {
      stamp_.reset();
      config_ = std::make_shared<const Config>();
      ++version_;
    }
    return Read{config_, version_};
  }
  // No text means the file still matches the stamp, so the earlier value and version go out again
  // without parsing.
  if (!file->text) return Read{config_, version_};
  auto config = parseConfig(*file->text);
  if (!config) {
    stamp_.reset();  // read it again next time: a broken file is likely being replaced
    return fail(config.error());
  }
  stamp_ = file->stamp;
  // A new object is made instead of changing the old one: readers still holding the previous
  // pointer keep a consistent snapshot. The version goes up with it, say from 3 to 4.
  config_ = std::make_shared<const Config>(std::move(*config));
  return Read{config_, ++version_};
}

Result<void> editConfig(const App& app, const std::function<Result<void>(Config&)>& change) {
  // Must come before the read. Otherwise two edits could start from the same contents and the
  // later write would drop the earlier change. The change works on a copy in memory, so an error
  // from it leaves the file untouched.
  auto lock = platform::lockFile(app.path("config.lock"));
  if (!lock) return fail(lock.error());
  auto config = readConfig(app);
  if (!config) return fail(config.error());
  if (auto s = change(*config); !s) return s;
  return platform::atomicJSON(configPath(app), toJSON(*config));
}

struct State State(const App& app) {
  struct State s;
  s.Version = std::string(buildVersion());
  s.Home = app.Home;
  if (auto config = readConfig(app)) {
    s.Runtime = config->Runtime;
    // Reports the folder in effect: a readable configuration without a models folder yields the
    // home's own.
    s.ModelsDir = config->ModelsDir.empty() ? app.defaultModelsDir() : config->ModelsDir;
  }
  return s;
}

}  // namespace tarvinel
