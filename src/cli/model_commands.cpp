#include "cli/model_commands.h"

#include <memory>
#include <ostream>

#include "core/json.h"
#include "library/discovery.h"
#include "library/registry.h"
#include "releases/manifest.h"
#include "core/text.h"

namespace tarvinel::cli {

namespace {

Json modelList(const std::vector<Model>& models) {
  Json list = Json::array();
  for (const auto& m : models) list.push_back(toJSON(m));
  return list;
}

// models: the registered models.
Command& addModelList(Command& root, const App& app, Streams& streams) {
  auto listJSON = std::make_shared<bool>(false);
  Command& models = root.add(
      "models", "List registered models", noArgs(),
      [&app, &streams, listJSON](const Context&, const std::vector<std::string>&) -> Result<void> {
        auto list = library::Models(app);
        if (!list) return fail(list.error());
        if (*listJSON) return printJSON(streams.out, modelList(*list));
        if (list->empty()) {
          streams.out << "No models registered. Use tarvinel models scan, models add, or pull.\n";
          return {};
        }
        for (const auto& m : *list) streams.out << strprintf("%-24s %s\n", escapeControls(m.Name), escapeControls(m.Path));
        return {};
      });
  models.flag("--json", *listJSON, "Print JSON");
  return models;
}

// models add, dir and remove: the registry and the download folder.
void addLibraryEdits(Command& models, const App& app, Streams& streams) {
  auto name = std::make_shared<std::string>();
  models
      .add("add PATH", "Register existing weights without copying or downloading", exactArgs(1),
           [&app, name](const Context&, const std::vector<std::string>& args) -> Result<void> {
             return library::AddModel(app, args[0], *name);
           })
      .flag("--name", *name, "Model alias, e.g. qwen3:0.6b");

  models.add("dir [PATH]", "Show or set the directory for model downloads", maxArgs(1),
             [&app, &streams](const Context&, const std::vector<std::string>& args) -> Result<void> {
               if (!args.empty()) {
                 if (auto s = library::SetModelsDirectory(app, args[0]); !s) return s;
               }
               auto dir = library::ModelsDirectory(app);
               if (!dir) return fail(dir.error());
               streams.out << escapeControls(*dir) << '\n';
               return {};
             });

  models.add("remove NAME", "Unregister a model (its files stay on disk)", exactArgs(1),
             [&app](const Context&, const std::vector<std::string>& args) -> Result<void> {
               return library::RemoveModel(app, args[0]);
             })
      .completeModelNames();
}

// models scan, import and available: what could be added.
void addDiscovery(Command& models, const App& app, Streams& streams) {
  models.add("scan", "Find compatible models in known caches (does not import or download)", noArgs(),
             [&app, &streams](const Context&, const std::vector<std::string>&) -> Result<void> {
               auto found = library::Discover(app);
               if (!found) return fail(found.error());
               return printJSON(streams.out, modelList(*found));
             });

  auto importJSON = std::make_shared<bool>(false);
  models
      .add("import", "Register compatible models found in known caches (never copies or downloads)", noArgs(),
           [&app, &streams, importJSON](const Context&, const std::vector<std::string>&) -> Result<void> {
             auto added = library::ImportDiscoveredModels(app);
             if (!added) return fail(added.error());
             if (*importJSON) return printJSON(streams.out, modelList(*added));
             if (added->empty()) {
               streams.out << "No new models found.\n";
               return {};
             }
             for (const auto& m : *added) streams.out << strprintf("Added %-24s %s\n", escapeControls(m.Name), escapeControls(m.Path));
             return {};
           })
      .flag("--json", *importJSON, "Print the added models as JSON");

  models.add("available", "List the signed download catalog", noArgs(),
             [&app, &streams](const Context& ctx, const std::vector<std::string>&) -> Result<void> {
               auto release = releases::Release(ctx, app);
               if (!release) return fail(release.error());
               for (const auto& m : release->Models) {
                 streams.out << strprintf("%-24s %.2f GiB\n", m.Name, gib(static_cast<std::uint64_t>(m.Bytes())));
               }
               return {};
             });
}

}  // namespace

Command& addModelCommands(Command& root, const App& app, Streams& streams) {
  Command& models = addModelList(root, app, streams);
  addLibraryEdits(models, app, streams);
  addDiscovery(models, app, streams);
  // The registered names, one a line, for shell completion; nothing when there are none or the
  // configuration cannot be read.
  root.add("__models", "", noArgs(),
           [&app, &streams](const Context&, const std::vector<std::string>&) -> Result<void> {
             auto list = library::Models(app);
             if (!list) return {};
             for (const auto& m : *list) streams.out << escapeControls(m.Name) << "\n";
             return {};
           })
      .hide();
  return models;
}

}  // namespace tarvinel::cli
