/*
 * Decides whether a registered model's folder may be deleted, deletes it and unregisters the
 * model, and finds and deletes partial downloads. judge looks at the folder and the registry, plan
 * turns its refusal into an error and adds the running server, and DeleteModel acts on the folder
 * that judge opened. Both deleting functions hold download.lock from before they read anything
 * until they return; the ones that only look take no lock.
 */
#include "releases/removal.h"

#include <algorithm>

#include "core/text.h"
#include "library/registry.h"
#include "library/sizes.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "releases/verify.h"

namespace tarvinel::releases {

namespace {

// Whether the opened folder is, or holds, the folder at path (followed: a model registered
// through a link is found where it is).
bool holdsFolderAt(const platform::Folder& folder, const std::string& path) {
  // A path that cannot be opened counts as not held, so a registered model whose folder is missing
  // does not block the deletion of another.
  auto inner = platform::Folder::open(path, true);
  return inner && folder.holds(*inner);
}

// The judgement, with the folder opened for it when it may be deleted.
struct Judged {
  FolderDeletion deletion;
  // Filled only at the end of judge, so it is empty with every refusal; it may be dereferenced
  // only once the refusal is known to be None.
  std::optional<platform::Folder> folder;
};

Result<Judged> judge(const App& app, const Config& config, const std::string& name) {
  auto it = config.Models.find(name);
  if (it == config.Models.end()) return fail(codedf("model_not_registered", "model %q is not registered", name));
  Judged j{FolderDeletion{platform::cleanPath(it->second.Path)}, std::nullopt};
  FolderDeletion& d = j.deletion;
  // A refusal is a successful result that carries its reason; in judge only an unregistered name
  // is an error. The explicit move is needed because j is captured by reference and holds the open
  // folder.
  auto refuse = [&](FolderDeletion::Refusal why, std::string other = "") -> Result<Judged> {
    d.refusal = why;
    d.other = std::move(other);
    return std::move(j);
  };
  // Tests the path as registered, before anything is opened: a relative one would mean another
  // folder in another working directory.
  if (!platform::isAbsolutePath(it->second.Path)) return refuse(FolderDeletion::Refusal::NotAbsolute);
  // Opened without following a link, so a registered link is refused below instead of its target
  // being deleted.
  auto folder = platform::Folder::open(d.Folder, false);
  if (!folder) {
    auto info = platform::fileInfo(d.Folder, false);
    if (info && info->type == platform::FileInfo::Type::Link) {
      auto target = platform::readLink(d.Folder);
      return refuse(FolderDeletion::Refusal::Link, target ? *target : "");
    }
    return refuse(FolderDeletion::Refusal::NotPulled);  // missing, or not a folder
  }
  if (holdsFolderAt(*folder, library::modelsDirectory(app, config)))
    return refuse(FolderDeletion::Refusal::ModelsFolder);
  // Another model in the same folder or beneath it blocks the deletion. With a at /m/a and b at
  // /m/a/b, deleting a is refused and names b, while b does not hold a and can pass this test.
  for (const auto& [other, m] : config.Models) {
    if (other != name && platform::isAbsolutePath(m.Path) && holdsFolderAt(*folder, m.Path)) {
      return refuse(FolderDeletion::Refusal::HoldsAnother, other);
    }
  }
  // The download record is what shows that a pull made the folder; a folder the user registered
  // without one is left alone.
  if (!folder->hasRegularFile(kDownloadRecord)) return refuse(FolderDeletion::Refusal::NotPulled);
  // One folder asked, one size returned; an unknown size counts as 0. Refused folders never get
  // this far, so their size is not filled in.
  d.Bytes = library::folderSizes(app, std::vector<std::string_view>{d.Folder})[0].value_or(0);
  j.folder = std::move(*folder);
  return j;
}

// Walks down at most 16 levels below the first folder, and passes over a folder that cannot be
// listed without reporting it.
void collectPartials(const std::string& dir, int depth, std::vector<PartialFile>& out) {
  auto entries = platform::listDirectory(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    std::string path = platform::joinPath(dir, e.name);
    if (e.type == platform::FileInfo::Type::Directory && depth < 16) {
      // The length test leaves out a file named just ".part", which has 5 characters; "a.part"
      // counts.
      collectPartials(path, depth + 1, out);
    } else if (e.type == platform::FileInfo::Type::Regular && e.name.size() > 5 && e.name.ends_with(".part")) {
      auto info = platform::fileInfo(path, false);
      out.push_back({path, info ? info->size : 0});
    }
  }
}

std::string gibText(std::int64_t bytes) { return strprintf("%.2f GiB", gib(static_cast<std::uint64_t>(bytes))); }

}  // namespace

// Gives a clause to be put after a colon or into a sentence, and an empty text when nothing was
// refused. The link and relative path cases read the same whatever nameFolder says.
std::string FolderDeletion::reason(bool nameFolder) const {
  std::string its = nameFolder ? "its folder " + Folder : "its folder";
  switch (refusal) {
    case Refusal::None: break;
    case Refusal::ModelsFolder: return (nameFolder ? Folder : its) + " is the models folder or holds it";
    case Refusal::HoldsAnother: return its + " also holds model " + other;
    case Refusal::NotPulled: return its + " was not created by a tarvinel pull";
    case Refusal::Link: return "its folder is a symbolic link to " + quote(other) + "; delete the files there yourself";
    case Refusal::NotAbsolute: return "its registered path " + quote(Folder) + " is not absolute";
  }
  return "";
}

// Returns a refusal as a value for the caller to show, and does not look at the server. The opened
// folder is closed on return.
Result<FolderDeletion> judgeDeletion(const App& app, const Config& config, const std::string& name) {
  auto judged = judge(app, config, name);
  if (!judged) return fail(judged.error());
  return judged->deletion;
}

namespace {

// The judgement, or its refusal as the error; the folder to delete when it may.
// What may be deleted: the folder as judged, and never the files of a model whose engine runs
// (it reads them).
Result<Judged> plan(const App& app, const Config& config, const std::string& name, const records::Status& server) {
  auto judged = judge(app, config, name);
  if (!judged) return fail(judged.error());
  // From here on a refusal is an error, so whoever gets a result from plan also has the open
  // folder.
  if (judged->deletion.refusal != FolderDeletion::Refusal::None) {
    return fail(errorf("refusing to delete the files of %s: %s", name, judged->deletion.reason(true)));
  }
  if (server.serves(name)) {
    return fail(errorf("refusing to delete the files of %s: it is being served; stop the server first", name));
  }
  return judged;
}

}  // namespace

// A forecast only: nothing is locked or kept open, and DeleteModel judges everything again.
Result<FolderDeletion> planDeletion(const App& app, const Config& config, const std::string& name,
                                    const records::Status& server) {
  auto planned = plan(app, config, name, server);
  if (!planned) return fail(planned.error());
  return planned->deletion;
}

Result<DeletedModel> DeleteModel(const App& app, const std::string& name, const records::Status& server) {
  auto lock = platform::lockFile(app.path("download.lock"));
  if (!lock) return fail(lock.error());
  // Read under the lock, so that the judgement does not rest on a registry read before another
  // holder of the lock finished.
  auto config = readConfig(app);
  if (!config) return fail(config.error());
  auto planned = plan(app, *config, name, server);
  if (!planned) return fail(planned.error());
  // Stays valid after the folder is moved out below, as the move takes only that member of the
  // plan.
  const FolderDeletion& deletion = planned->deletion;
  // The folder that was judged is the one deleted, through the descriptor the checks used.
  platform::RemovalReport removed = platform::removeFolder(std::move(*planned->folder));
  DeletedModel done{deletion.Folder, removed.files, removed.bytes};
  bool gone = !platform::exists(deletion.Folder);
  // Only when no file was deleted and the folder is still there does the model stay registered. A
  // folder that vanished meanwhile goes on to be unregistered.
  if (removed.files == 0 && !gone) {
    return fail(errorf("could not delete %s (nothing was deleted; %s stays registered): %s", deletion.Folder, name,
                       join(removed.failures, "; ")));
  }
  // Whatever was deleted, the model is no longer whole: it leaves the registry.
  auto unregistered = library::RemoveModel(app, name);
  (void)library::folderSizes(app, std::vector<std::string_view>{deletion.Folder});  // forgets a folder that is gone
  if (!removed.failures.empty()) {
    return fail(errorf("deleted %d files (%s) of %s and unregistered %s, but could not delete: %s", removed.files,
                       gibText(removed.bytes), deletion.Folder, name, join(removed.failures, "; ")));
  }
  // The files are already gone here, so this error concerns the registry entry alone.
  if (!unregistered) return fail(unregistered.error());
  return done;
}

Result<std::vector<PartialFile>> PartialDownloads(const App& app) {
  auto dir = library::ModelsDirectory(app);
  if (!dir) return fail(dir.error());
  std::vector<PartialFile> found;
  collectPartials(*dir, 0, found);
  // Sorted by path, so that the result does not depend on the order in which the disk lists its
  // entries.
  std::sort(found.begin(), found.end(), [](const PartialFile& a, const PartialFile& b) { return a.Path < b.Path; });
  return found;
}

Result<std::vector<PartialFile>> DeletePartialDownloads(const App& app) {
  auto lock = platform::lockFile(app.path("download.lock"));
  if (!lock) return fail(lock.error());
  // Searched after the lock is taken; PartialDownloads takes none itself, so the call cannot wait
  // for its own caller.
  auto found = PartialDownloads(app);
  if (!found) return found;
  std::vector<PartialFile> deleted;
  std::vector<std::string> failures;
  for (const auto& p : *found) {
    // A file that cannot be deleted does not stop the rest. With one failure among three, two are
    // deleted and the error says so, but their list is not returned.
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
