/*
 * Deletes model folders and leftover partial downloads. A model deletion passes from
 * judgeDeletion, which finds the first reason against it, through planDeletion, which turns that
 * reason into an error, to DeleteModel, which removes the folder and then the registration.
 * Partial files are gathered by a bounded walk of the models folder and removed one by one. Both
 * deletions take download.lock before they read the state they act on, so their decisions still
 * hold when files start to go.
 */
#include "releases/removal.h"

#include <algorithm>

#include "core/text.h"
#include "library/registry.h"
#include "library/sizes.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "releases/verify.h"

namespace tarvinel::releases {

namespace {

// Whether inner is outer or lies inside it (both clean absolute paths).
bool within(const std::string& inner, const std::string& outer) {
  if (inner == outer) return true;
  // The added slash keeps /a/bc from counting as inside /a/b. The root already ends in one and
  // gets no second.
  std::string prefix = outer == "/" ? outer : outer + "/";
  return inner.starts_with(prefix);
}

// Falls back to the cleaned path when the links cannot be resolved, for instance because the
// folder does not exist yet.
std::string resolvedOrClean(const std::string& path) {
  auto resolved = platform::resolveSymlinks(path);
  return platform::cleanPath(resolved ? *resolved : path);
}

void collectPartials(const std::string& dir, int depth, std::vector<PartialFile>& out) {
  auto entries = platform::listDirectory(dir);
  // A folder that cannot be listed is skipped without an error, so the result may be incomplete.
  if (!entries) return;
  for (const auto& e : *entries) {
    std::string path = platform::joinPath(dir, e.name);
    // The walk starts at depth 0 and enters no folder below depth 16, which bounds the recursion.
    if (e.type == platform::FileInfo::Type::Directory && depth < 16) {
      collectPartials(path, depth + 1, out);
    } else if (e.type == platform::FileInfo::Type::Regular && e.name.size() > 5 && e.name.ends_with(".part")) {
      auto info = platform::fileInfo(path, false);
      // A file whose size cannot be read is still listed, with 0 bytes.
      out.push_back({path, info ? info->size : 0});
    }
  }
}

std::string gibText(std::int64_t bytes) { return strprintf("%.2f GiB", gib(static_cast<std::uint64_t>(bytes))); }

}  // namespace

std::string FolderDeletion::reason(bool nameFolder) const {
  std::string its = nameFolder ? "its folder " + Folder : "its folder";
  switch (refusal) {
    case Refusal::None: break;
    case Refusal::ModelsFolder: return (nameFolder ? Folder : its) + " is the models folder or holds it";
    case Refusal::HoldsAnother: return its + " also holds model " + other;
    case Refusal::NotPulled: return its + " was not created by a tarvinel pull";
  }
  return "";
}

Result<FolderDeletion> judgeDeletion(const App& app, const Config& config, const std::string& name) {
  auto it = config.Models.find(name);
  if (it == config.Models.end()) return fail(codedf("model_not_registered", "model %q is not registered", name));
  FolderDeletion d{platform::cleanPath(it->second.Path)};
  const std::string modelsDir = resolvedOrClean(library::modelsDirectory(app, config));
  // The direction matters: a model folder inside the models folder is the normal case and passes,
  // while one that equals or contains it would take every other model along.
  if (within(modelsDir, d.Folder)) {
    d.refusal = FolderDeletion::Refusal::ModelsFolder;
    return d;
  }
  for (const auto& [other, m] : config.Models) {
    // Equal paths count as well, so two names registered for the same folder block each other's
    // deletion.
    if (other != name && within(platform::cleanPath(m.Path), d.Folder)) {
      d.refusal = FolderDeletion::Refusal::HoldsAnother;
      d.other = other;
      return d;
    }
  }
  // The download record is the evidence that a pull made this folder. A folder the user registered
  // by hand lacks it and is kept.
  auto record = platform::fileInfo(platform::joinPath(d.Folder, kDownloadRecord), false);
  if (!record || record->type != platform::FileInfo::Type::Regular) {
    d.refusal = FolderDeletion::Refusal::NotPulled;
    return d;
  }
  // One folder goes in, so the first result is its size. A size that could not be measured shows
  // as 0 and does not block the deletion.
  d.Bytes = library::folderSizes(app, {d.Folder})[0].value_or(0);
  return d;
}

Result<FolderDeletion> planDeletion(const App& app, const Config& config, const std::string& name) {
  auto judged = judgeDeletion(app, config, name);
  if (!judged) return fail(judged.error());
  if (judged->refusal != FolderDeletion::Refusal::None) {
    return fail(errorf("refusing to delete the files of %s: %s", name, judged->reason(true)));
  }
  return judged;
}

Result<DeletedModel> DeleteModel(const App& app, const std::string& name) {
  auto lock = platform::lockFile(app.path("download.lock"));
  if (!lock) return fail(lock.error());
  // The configuration is read under the lock, so the folder is judged against the current
  // registrations.
  auto config = readConfig(app);
  if (!config) return fail(config.error());
  auto plan = planDeletion(app, *config, name);
  if (!plan) return fail(plan.error());
  platform::RemovalReport removed = platform::removeTree(plan->Folder);
  DeletedModel done{plan->Folder, removed.files, removed.bytes};
  // An empty report alone does not mean failure: if the folder is gone even though no file was
  // counted, the model must still be unregistered.
  bool gone = !platform::exists(plan->Folder);
  if (removed.files == 0 && !gone) {
    return fail(errorf("could not delete %s (nothing was deleted; %s stays registered): %s", plan->Folder, name,
                       join(removed.failures, "; ")));
  }
  // Whatever was deleted, the model is no longer whole: it leaves the registry.
  auto unregistered = library::RemoveModel(app, name);
  (void)library::folderSizes(app, {plan->Folder});  // forgets a folder that is gone
  if (!removed.failures.empty()) {
    return fail(errorf("deleted %d files (%s) of %s and unregistered %s, but could not delete: %s", removed.files,
                       gibText(removed.bytes), plan->Folder, name, join(removed.failures, "; ")));
  }
  if (!unregistered) return fail(unregistered.error());
  return done;
}

Result<std::vector<PartialFile>> PartialDownloads(const App& app) {
  auto dir = library::ModelsDirectory(app);
  if (!dir) return fail(dir.error());
  std::vector<PartialFile> found;
  collectPartials(*dir, 0, found);
  // Sorting makes the result independent of the order in which folders are listed.
  std::sort(found.begin(), found.end(), [](const PartialFile& a, const PartialFile& b) { return a.Path < b.Path; });
  return found;
}

Result<std::vector<PartialFile>> DeletePartialDownloads(const App& app) {
  auto lock = platform::lockFile(app.path("download.lock"));
  if (!lock) return fail(lock.error());
  auto found = PartialDownloads(app);
  if (!found) return found;
  std::vector<PartialFile> deleted;
  std::vector<std::string> failures;
  // A failure does not stop the loop, so one stubborn file does not keep the others on disk. The
  // caller then gets the count and the reasons instead of the list.
  for (const auto& p : *found) {
    if (auto s = platform::removeFile(p.Path); !s) {
      failures.push_back(s.error().text());
    } else {
      deleted.push_back(p);
    }
  }
  if (!failures.empty()) {
    return fail(errorf("deleted %d partial files, but could not delete: %s", deleted.size(), join(failures, "; ")));
  }
  return deleted;
}

}  // namespace tarvinel::releases
