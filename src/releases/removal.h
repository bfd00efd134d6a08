// Freeing disk: a pulled model's folder deleted along with its registration, and the partial
// files of downloads that never finished. Both take download.lock, so nothing is deleted under
// a running pull.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "home/app.h"
#include "home/config.h"
#include "records/server_status.h"

namespace tarvinel::releases {

struct FolderDeletion {
  std::string Folder;
  std::int64_t Bytes = 0;  // what its files take
  // Why the folder may not be deleted; None when it may.
  enum class Refusal { None, ModelsFolder, HoldsAnother, NotPulled, Link, NotAbsolute } refusal = Refusal::None;
  std::string other;  // the other registered model, for HoldsAnother; the link's text, for Link

  // The reason in words, naming the folder or leaving it to the caller, who shows it apart
  // ("its folder was not created by a tarvinel pull").
  std::string reason(bool nameFolder) const;
};

// Whether the registered model's folder may be deleted with it: its registered path is absolute
// and not a symbolic link, a tarvinel pull created it (it holds the download record), it
// neither is nor holds the models folder, and no other registered model lies in it. Each check
// is made on the folder as opened, by what it is (device and inode), not by its path. Bytes is
// measured only when it may.
Result<FolderDeletion> judgeDeletion(const App& app, const Config& config, const std::string& name);

// The same, with a refusal as the error ("refusing to delete the files of <name>: …"); refused
// too while server, the server's status as the caller read it, serves the model.
Result<FolderDeletion> planDeletion(const App& app, const Config& config, const std::string& name,
                                    const records::Status& server);

struct DeletedModel {
  std::string Folder;
  int Files = 0;
  std::int64_t Bytes = 0;
};

// Deletes the model's folder (as planDeletion allows, server the server's status read just
// before) and unregisters the model, under download.lock. When part of the folder cannot be deleted, the error says
// what was deleted and what was not; the model stays registered only when nothing was deleted.
Result<DeletedModel> DeleteModel(const App& app, const std::string& name, const records::Status& server);

struct PartialFile {
  std::string Path;
  std::int64_t Bytes = 0;
};

// The ".part" files under the models folder, by path: downloads that have not finished.
Result<std::vector<PartialFile>> PartialDownloads(const App& app);
// Deletes them, under download.lock; what could not be deleted fails with its reasons.
Result<std::vector<PartialFile>> DeletePartialDownloads(const App& app);

}  // namespace tarvinel::releases
