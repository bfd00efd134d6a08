// What a pull downloaded, recorded in the model's folder, and the offline re-check of installed
// models against it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "home/app.h"
#include "releases/manifest.h"

namespace tarvinel::releases {

// The file inside a model folder that holds the entry it was downloaded from.
inline constexpr const char* kDownloadRecord = ".tarvinel-download.json";

// Writes the entry (names, sizes, checksums) into the folder, atomically.
Result<void> writeDownloadRecord(const std::string& folder, const ModelRelease& model);

// The model's digest: "sha256:" and the SHA-256 of its download record's files sorted by name,
// one line "name\tsize\tsha256\n" each. Empty for a folder without a usable record (a model
// added by hand): a digest is never invented.
std::string modelDigest(const std::string& folder);
// The digest of each folder, in order: the records are looked for from the folder the model
// folders sit in, side by side, and read only where there is one.
std::vector<std::string> modelDigests(const std::vector<std::string_view>& folders);

struct FileCheck {
  std::string Name;
  std::string Status;             // "ok", "missing", "wrong_size", "checksum_mismatch", "unreadable"
  std::int64_t Size = 0;          // on disk (-1 when missing)
  std::int64_t ExpectedSize = 0;  // as downloaded
  std::string Detail;             // the reason of an unreadable file
};

struct ModelCheck {
  std::string Name;
  std::string Path;
  std::string Status;   // "ok", "failed", "unrecorded"
  std::string Message;  // why the record could not be used, for "failed" without file results
  std::vector<FileCheck> Files;
  std::int64_t Bytes = 0;  // the recorded total
};

struct VerifyReport {
  std::vector<ModelCheck> Models;
  int failed() const;
};

Json toJSON(const VerifyReport& r);

// How far a check has come: the bytes of recorded files done (read, or passed over when a file
// is missing or has the wrong size) out of all their recorded bytes. Called from the threads that
// read, so it must be safe to call from several at once.
using VerifyProgress = std::function<void(std::int64_t done, std::int64_t total)>;

// Re-checks the named registered models (every one when names is empty) against their download
// records, without any network access: each file's size, then its checksum, every file read
// once, several at a time. Unknown names fail with "model_not_registered" before anything is
// read.
Result<VerifyReport> Verify(const Context& ctx, const App& app, const std::vector<std::string>& names,
                            const VerifyProgress& progress = {});

}  // namespace tarvinel::releases
