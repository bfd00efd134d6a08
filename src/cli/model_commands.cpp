/*
 * Builds the models group: listing, adding, removing and finding models and cleaning up unfinished
 * downloads, with the work itself done by the library and releases code. addModelCommands creates
 * the models command first, because the other helpers hang their subcommands on the reference it
 * returns. Where a command offers --json, that case is decided before the message for an empty
 * result, so a script gets an array and not a sentence. Deleting a model's files is the one path
 * that plans, asks and then acts.
 */
#include "cli/model_commands.h"

#include <cerrno>
#include <istream>
#include <memory>
#include <ostream>
#include <set>

#include "core/json.h"
#include "core/text.h"
#include "library/discovery.h"
#include "library/registry.h"
#include "library/sizes.h"
#include "releases/manifest.h"
#include "releases/removal.h"
#include "releases/verify.h"
#include "server/control.h"

namespace tarvinel::cli {

namespace {

// Starts as an array so that scan and import print [] when there is nothing, where an untouched
// Json would print null.
Json modelList(const std::vector<Model>& models) {
  Json list = Json::array();
  for (const auto& m : models) list.push_back(toJSON(m));
  return list;
}

// Meant for sizes and sums that are zero or more: the cast would turn a negative count into a huge
// one.
std::string gibText(std::int64_t bytes) { return strprintf("%.2f GiB", gib(static_cast<std::uint64_t>(bytes))); }

// With both set json wins, as the handler tests it first; the JSON carries the sizes anyway.
struct ListFlags {
  bool json = false;
  bool sizes = false;
};

// The models with the bytes their folders take: JSON gains "size" (null for a folder that is
// gone) and "digest" (of its download record; empty without one); --sizes prints name, size and path, then the total.
Result<void> printSizes(const App& app, Streams& streams, const std::vector<Model>& list, bool json) {
  // Views into the Path strings of list, so list must stay unchanged while they are in use. The
  // sizes and digests come back in this order, and the loops below pair them with list by index.
  std::vector<std::string_view> folders;
  folders.reserve(list.size());
  for (const auto& m : list) folders.push_back(m.Path);
  auto sizes = library::folderSizes(app, folders);
  if (json) {
    // Looked up for JSON only; the text table has no digest column.
    std::vector<std::string> digests = releases::modelDigests(folders);
    // Written as printJSON writes the list, without building it first: a large library's list
    // would cost more to build than to write.
    std::string text;
    // 192 bytes a model is an estimate that saves regrowing the string; longer entries still fit,
    // as it grows when needed. The 4 covers an empty list, whose whole text is [] and a line
    // break.
    text.reserve(list.size() * 192 + 4);
    text += list.empty() ? "[]" : "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
      // The comma goes in front of each entry but the first, so none is left after the last, which
      // JSON does not allow.
      text += i == 0 ? "\n  {\n    \"name\": " : ",\n  {\n    \"name\": ";
      appendJSONString(text, list[i].Name);
      text += ",\n    \"path\": ";
      appendJSONString(text, list[i].Path);
      text += ",\n    \"type\": ";
      appendJSONString(text, list[i].Type);
      text += ",\n    \"size\": ";
      text += sizes[i] ? std::to_string(*sizes[i]) : "null";
      text += ",\n    \"digest\": ";
      appendJSONString(text, digests[i]);
      text += "\n  }";
    }
    if (!list.empty()) text += "\n]";
    text += '\n';
    streams.out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Flushed before the check, because buffered output may fail only when it is written out.
    streams.out.flush();
    // A stream can fail without setting errno; EIO then keeps the error from carrying the code for
    // success.
    if (!streams.out) return fail(Error::sys("write", "", errno != 0 ? errno : EIO));
    return {};
  }
  // A folder registered under several names takes its space once.
  std::int64_t total = 0;
  std::set<std::string> counted;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // insert reports true the first time a path is seen. Two names for one 4 GiB folder give two
    // rows of 4.00 GiB and a total of 4.00 GiB; a missing folder adds 0.
    if (counted.insert(list[i].Path).second) total += sizes[i].value_or(0);
    std::string size = sizes[i] ? gibText(*sizes[i]) : "missing";
    streams.out << strprintf("%-24s %10s  %s\n", escapeControls(list[i].Name), size, escapeControls(list[i].Path));
  }
  streams.out << strprintf("%-24s %10s\n", "Total", gibText(total));
  return {};
}

// models: the registered models.
Command& addModelList(Command& root, const App& app, Streams& streams) {
  // Owned by the handler through its copy of the pointer, since the handler reads the flags long
  // after this function has returned.
  auto flags = std::make_shared<ListFlags>();
  Command& models = root.add("models", "List registered models", noArgs(),
                             [&app, &streams, flags](const Context&, const std::vector<std::string>&) -> Result<void> {
                               auto list = library::Models(app);
                               if (!list) return fail(list.error());
                               if (flags->json) return printSizes(app, streams, *list, true);
                               if (list->empty()) {
                                 streams.out
                                     << "No models registered. Use tarvinel models scan, models add, or pull.\n";
                                 return {};
                               }
                               if (flags->sizes) return printSizes(app, streams, *list, false);
                               for (const auto& m : *list)
                                 streams.out << strprintf("%-24s %s\n", escapeControls(m.Name), escapeControls(m.Path));
                               return {};
                             });
  models.flag("--json", flags->json, "Print JSON (with each folder's size in bytes and its digest)");
  models.flag("--sizes", flags->sizes, "Print each model's size on disk and the total");
  return models;
}

// yes counts only together with deleteFiles, because a plain removal asks nothing.
struct RemoveFlags {
  bool deleteFiles = false;
  bool yes = false;
};

// Whether the person at the terminal agreed to the question (y or yes).
bool confirmed(Streams& streams, const std::string& question) {
  // Asked on standard error so that redirected output stays free of it, and flushed because the
  // read below waits for the answer.
  streams.err << question << " [y/N] " << std::flush;
  std::string answer;
  // No input stream, or input that ends before a line was read, counts as no.
  if (!streams.in || !std::getline(*streams.in, answer)) return false;
  // " YES " becomes "yes"; any other answer than the two below, an empty line included, is a no.
  answer = toLower(trimSpace(answer));
  return answer == "y" || answer == "yes";
}

// models remove --delete-files: refused before asking when the folder may not be deleted or
// the model is being served; asked on a terminal unless --yes; never without a terminal.
Result<void> removeWithFiles(const Context& ctx, const App& app, Streams& streams, const std::string& name, bool yes) {
  auto config = readConfig(app);
  if (!config) return fail(config.error());
  // Nothing is deleted yet: the plan refuses what may not be deleted and supplies the folder and
  // size for the question.
  auto plan = releases::planDeletion(app, *config, name, server::currentStatus(ctx, app));
  if (!plan) return fail(plan.error());
  if (!yes) {
    if (!streams.stdinIsTerminal) {
      return fail(errorf("refusing to delete the files of %s without --yes: standard input is not a terminal", name));
    }
    if (!confirmed(streams, strprintf("Delete %s and its folder %s (%s)?", name, escapeControls(plan->Folder),
                                      gibText(plan->Bytes)))) {
      streams.out << "Nothing deleted.\n";
      // A no is an answer and not a failure, so the command still succeeds.
      return {};
    }
  }
  // The status is asked for again, since a server may have started while the question waited and
  // the first answer would be out of date.
  auto deleted = releases::DeleteModel(app, name, server::currentStatus(ctx, app));
  if (!deleted) return fail(deleted.error());
  // Folder and size come from the deletion itself, not from the plan made before the question.
  streams.out << strprintf("Removed %s and deleted %s (%s freed)\n", name, escapeControls(deleted->Folder),
                           gibText(deleted->Bytes));
  return {};
}

// models add, dir and remove: the registry and the download folder.
void addLibraryEdits(Command& models, const App& app, Streams& streams) {
  auto name = std::make_shared<std::string>();
  models
      .add("add PATH", "Register existing weights without copying or downloading", exactArgs(1),
           [&app, name](const Context&, const std::vector<std::string>& args) -> Result<void> {
             auto added = library::AddModel(app, args[0], *name);
             if (!added) return fail(added.error());
             return {};
           })
      .flag("--name", *name, "Model alias, e.g. qwen3:0.6b");

  models.add("dir [PATH]", "Show or set the directory for model downloads", maxArgs(1),
             [&app, &streams](const Context&, const std::vector<std::string>& args) -> Result<void> {
               // A given path is stored first and the setting is then read back, so the line
               // printed is the directory now in force and not just the argument repeated.
               if (!args.empty()) {
                 if (auto s = library::SetModelsDirectory(app, args[0]); !s) return s;
               }
               auto dir = library::ModelsDirectory(app);
               if (!dir) return fail(dir.error());
               streams.out << escapeControls(*dir) << '\n';
               return {};
             });

  auto removal = std::make_shared<RemoveFlags>();
  models
      .add("remove NAME", "Unregister a model (its files stay on disk unless --delete-files)", exactArgs(1),
           [&app, &streams, removal](const Context& ctx, const std::vector<std::string>& args) -> Result<void> {
             if (!removal->deleteFiles) return library::RemoveModel(app, args[0]);
             return removeWithFiles(ctx, app, streams, args[0], removal->yes);
           })
      .flag("--delete-files", removal->deleteFiles, "Also delete the model's folder, when a tarvinel pull created it")
      .flag("--yes", removal->yes, "Delete without asking first")
      .completeModelNames();
}

// models scan, import and available: what could be added.
void addDiscovery(Command& models, const App& app, Streams& streams) {
  models.add("scan", "Find compatible models in known caches (does not import or download)", noArgs(),
             [&app, &streams](const Context&, const std::vector<std::string>&) -> Result<void> {
               auto found = library::Discover(app);
               if (!found) return fail(found.error());
               // Printed as JSON without a flag, unlike import, where --json has to ask for it.
               return printJSON(streams.out, modelList(*found));
             });

  auto importJSON = std::make_shared<bool>(false);
  models
      .add("import", "Register compatible models found in known caches (never copies or downloads)", noArgs(),
           [&app, &streams, importJSON](const Context&, const std::vector<std::string>&) -> Result<void> {
             // Registers first and reports afterwards, so a failure to print the result does not
             // undo the import.
             auto added = library::ImportDiscoveredModels(app);
             if (!added) return fail(added.error());
             if (*importJSON) return printJSON(streams.out, modelList(*added));
             if (added->empty()) {
               streams.out << "No new models found.\n";
               return {};
             }
             for (const auto& m : *added)
               streams.out << strprintf("Added %-24s %s\n", escapeControls(m.Name), escapeControls(m.Path));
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

// models partial: downloads that never finished, and the space they hold.
void addPartials(Command& models, const App& app, Streams& streams) {
  struct Flags {
    bool json = false;
    bool remove = false;
  };
  auto flags = std::make_shared<Flags>();
  models
      .add("partial", "List unfinished downloads (.part files) in the models folder", noArgs(),
           [&app, &streams, flags](const Context&, const std::vector<std::string>&) -> Result<void> {
             // Both calls return the same kind of list, so the code below serves either; with
             // --delete it describes the files just removed, and total is the space freed.
             auto files = flags->remove ? releases::DeletePartialDownloads(app) : releases::PartialDownloads(app);
             if (!files) return fail(files.error());
             std::int64_t total = 0;
             for (const auto& f : *files) total += f.Bytes;
             // Comes before the --delete text, so --json --delete prints the deleted files with
             // their paths and sizes in bytes.
             if (flags->json) {
               Json out = Json::array();
               for (const auto& f : *files) out.push_back(Json{{"path", f.Path}, {"size", f.Bytes}});
               return printJSON(streams.out, out);
             }
             // Tested before the empty case: with nothing to delete the answer is "Deleted 0
             // partial files (0.00 GiB freed)".
             if (flags->remove) {
               streams.out << strprintf("Deleted %d partial files (%s freed)\n", files->size(), gibText(total));
               return {};
             }
             if (files->empty()) {
               streams.out << "No unfinished downloads.\n";
               return {};
             }
             for (const auto& f : *files)
               streams.out << strprintf("%10s  %s\n", gibText(f.Bytes), escapeControls(f.Path));
             streams.out << strprintf(
                 "%10s  total; tarvinel pull resumes them, models partial --delete frees the space\n", gibText(total));
             return {};
           })
      .flag("--json", flags->json, "Print JSON")
      .flag("--delete", flags->remove, "Delete them (refused while a download runs)");
}

}  // namespace

Command& addModelCommands(Command& root, const App& app, Streams& streams) {
  Command& models = addModelList(root, app, streams);
  addLibraryEdits(models, app, streams);
  addDiscovery(models, app, streams);
  addPartials(models, app, streams);
  // The registered names, one a line, for shell completion; nothing when there are none or the
  // configuration cannot be read.
  root.add("__models", "", noArgs(),
           [&app, &streams](const Context&, const std::vector<std::string>&) -> Result<void> {
             auto list = library::Models(app);
             if (!list) return {};
             // A line break inside a name would read as two entries to the shell; escaping keeps
             // it to one.
             for (const auto& m : *list) streams.out << escapeControls(m.Name) << "\n";
             return {};
           })
      .hide();
  return models;
}

}  // namespace tarvinel::cli
