/*
 * Keeps the registry's entries and its models folder inside the configuration. Changes run as
 * callbacks given to editConfig, and a callback refuses a change by returning a failure; reads go
 * through readConfig. Slow or fallible work, such as inspecting a folder or creating one, is done
 * before the edit starts, so the callbacks only compare and assign.
 */
#include "library/registry.h"

#include <algorithm>
#include <cerrno>

#include "core/text.h"
#include "library/inspect.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/user.h"

namespace tarvinel::library {

Result<std::string> expandHome(const App& app, const std::string& path) {
  // A form such as "~other/models" is not expanded and comes back unchanged.
  if (path != "~" && !path.starts_with("~/")) return path;
  auto home = app.userHome();
  if (!home) return fail(home.error());
  // "~" and "~/" both leave an empty remainder; "~/models" leaves "models".
  return platform::joinPath(*home, path.size() > 2 ? path.substr(2) : "");
}

Result<Model> AddModel(const App& app, const std::string& path, const std::string& name) {
  auto model = inspectModel(path, name);
  if (!model) return fail(model.error());
  auto edited = editConfig(app, [&](Config& c) -> Result<void> {
    // Checked inside the edit, against the same configuration the entry is then written to. Paths
    // are compared after inspection has resolved them, so another spelling of the same folder is
    // not a conflict.
    if (auto it = c.Models.find(model->Name); it != c.Models.end() && it->second.Path != model->Path) {
      return fail(errorf("model name %s already refers to another directory", model->Name));
    }
    c.Models[model->Name] = *model;
    return {};
  });
  if (!edited) return fail(edited.error());
  return std::move(*model);
}

std::vector<Model> modelList(const Config& config) {
  std::vector<Model> list;
  list.reserve(config.Models.size());
  for (const auto& [name, m] : config.Models) list.push_back(m);
  // The map is keyed by name already; the entry's own name is what is shown, so sort by it.
  auto byName = [](const Model& a, const Model& b) { return a.Name < b.Name; };
  if (!std::is_sorted(list.begin(), list.end(), byName)) std::sort(list.begin(), list.end(), byName);
  return list;
}

Result<std::vector<Model>> Models(const App& app) {
  auto config = readConfig(app);
  if (!config) return fail(config.error());
  return modelList(*config);
}

Result<void> RemoveModel(const App& app, const std::string& name) {
  return editConfig(app, [&](Config& c) -> Result<void> {
    // The failure is returned from inside the edit, and the caller receives it through editConfig.
    if (c.Models.erase(name) == 0) return fail(codedf("model_not_registered", "model %q is not registered", name));
    return {};
  });
}

std::string modelsDirectory(const App& app, const Config& config) {
  return config.ModelsDir.empty() ? app.defaultModelsDir() : config.ModelsDir;
}

Result<std::string> ModelsDirectory(const App& app) {
  auto config = readConfig(app);
  if (!config) return fail(config.error());
  return modelsDirectory(app, *config);
}

std::string modelFolderName(std::string_view name) {
  std::string folder(name);
  std::replace(folder.begin(), folder.end(), ':', '-');
  return folder;
}

std::string modelDestination(const App& app, const Config& config, const std::string& name) {
  return platform::joinPath(modelsDirectory(app, config), modelFolderName(name));
}

Result<void> SetModelsDirectory(const App& app, const std::string& dir) {
  // Held until the function returns. If another holder has it, the call fails at once instead of
  // waiting.
  auto lock = platform::lockFile(app.path("download.lock"));
  if (!lock) return fail(lock.error());

  std::string text(trimSpace(dir));
  if (text.empty()) return fail(Error("enter a models directory"));
  auto expanded = expandHome(app, text);
  if (!expanded) return fail(expanded.error());
  auto abs = platform::absolutePath(*expanded);
  if (!abs) return fail(abs.error());
  // The folder has to exist before its links can be resolved, so creation comes first.
  if (auto s = platform::mkdirAll(*abs, 0700); !s) return s;
  auto resolved = platform::resolveSymlinks(*abs);
  if (!resolved) return fail(resolved.error());

  // Probed before the edit, so a folder that cannot be written to is not stored.
  if (auto s = platform::probeWritable(*resolved, ".tarvinel-write-check-"); !s) {
    return fail(wrap("models directory is not writable", s.error()));
  }

  return editConfig(app, [&](Config& c) -> Result<void> {
    c.ModelsDir = *resolved;
    return {};
  });
}

}  // namespace tarvinel::library
