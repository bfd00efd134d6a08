/*
 * Checks installed models against the download record in their folder, and turns such a record
 * into a digest. Verify works in stages: chosenModels looks up the names, startCheck reads each
 * record and adds its files to one shared list, checkFiles reads that list from several threads,
 * and Verify then settles each model's status. Results are stored by index, so the report's order
 * does not depend on which file finishes first. A bad file or record is a result in the report;
 * errors are for the configuration, an unknown name or a cancelled context.
 */
#include "releases/verify.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "core/format.h"
#include "core/parallel.h"
#include "home/config.h"
#include "library/inspect.h"
#include "library/registry.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "releases/downloader.h"

namespace tarvinel::releases {

namespace {

// Hashing is the limit: more readers than cores only contend.
constexpr unsigned kMaxReaders = 8;

// A name that cleanPath would change is refused, so a file has one accepted spelling, and the
// record may not list itself.
bool safeName(const std::string& name) {
  return !name.empty() && platform::isLocalPath(name) && platform::cleanPath(name) == name && name != kDownloadRecord;
}

// The record of a folder: the entry, or why it cannot be used.
Result<ModelRelease> readRecord(const std::string& folder) {
  // Only the folder's own regular file: a link in its place could point at a record elsewhere.
  auto text = platform::readFileBeneath(folder, kDownloadRecord, 1 << 20);
  // Passed on without wrap: startCheck tells a missing record from a bad one by this error's
  // ENOENT.
  if (!text) return fail(text.error());
  auto parsed = parseJSON(*text);
  if (!parsed) return fail(wrap("read download record", parsed.error()));
  auto model = modelReleaseFromJSON(*parsed);
  if (!model) return fail(wrap("read download record", model.error()));
  if (model->Files.empty()) return fail(Error("download record lists no files"));
  for (const auto& f : model->Files) {
    if (!safeName(f.Name)) return fail(errorf("download record names a file outside the model folder: %q", f.Name));
    // 64 is the length of a SHA-256 in hex.
    if (f.Size < 0 || f.SHA256.size() != 64)
      return fail(errorf("download record has no size or checksum for %q", f.Name));
  }
  return model;
}

// The size first (no read when it differs), then the checksum. The file is opened beneath the
// folder one component at a time, never through a link.
FileCheck checkFile(const std::string& folder, const ModelFile& f, const std::function<void(std::int64_t)>& onRead) {
  // Size stays -1 when the file cannot be opened or measured, not only when it is missing.
  FileCheck c{f.Name, "ok", -1, f.Size, ""};
  auto file = platform::File::openBeneath(folder, f.Name);
  if (!file) {
    c.Status = errnoOf(file.error()) == ENOENT ? "missing" : "unreadable";
    if (c.Status == "unreadable") c.Detail = file.error().text();
    return c;
  }
  auto size = file->size();
  if (!size) {
    c.Status = "unreadable";
    c.Detail = size.error().text();
    return c;
  }
  c.Size = *size;
  if (c.Size != f.Size) {
    c.Status = "wrong_size";
    return c;
  }
  auto hash = fileHash(*file, onRead);
  if (!hash) {
    c.Status = "unreadable";
    c.Detail = hash.error().text();
  } else if (*hash != f.SHA256) {
    c.Status = "checksum_mismatch";
  }
  return c;
}

}  // namespace

namespace {

// Sorting makes the digest independent of the order in the record. The model's files themselves
// are not read, so it tells what was pulled, not what is on disk now.
std::string recordDigest(const std::string& folder) {
  auto record = readRecord(folder);
  if (!record) return "";
  std::vector<const ModelFile*> files;
  for (const auto& f : record->Files) files.push_back(&f);
  std::sort(files.begin(), files.end(), [](const ModelFile* a, const ModelFile* b) { return a->Name < b->Name; });
  std::string lines;
  for (const ModelFile* f : files) lines += f->Name + "\t" + std::to_string(f->Size) + "\t" + f->SHA256 + "\n";
  return "sha256:" + platform::sha256Hex(lines);
}

}  // namespace

std::string modelDigest(const std::string& folder) {
  // Most folders of a large library have no record; asking for its stamp costs half of what a
  // failed open does.
  if (!platform::fileInfo(platform::joinPath(folder, kDownloadRecord), false)) return "";
  return recordDigest(folder);
}

std::vector<std::string> modelDigests(const std::vector<std::string_view>& folders) {
  std::vector<std::string> records;
  records.reserve(folders.size());
  for (auto folder : folders) records.push_back(platform::joinPath(std::string(folder), kDownloadRecord));
  // The views point into records, which must not change until this call returns.
  const auto present = platform::pathStamps(std::vector<std::string_view>(records.begin(), records.end()), 2);
  std::vector<std::string> digests(folders.size());
  parallelFor(folders.size(), 64, [&](std::size_t i) {
    // Each index writes only its own element, so no lock is needed; a folder without a record
    // keeps its empty string.
    if (present[i]) digests[i] = recordDigest(std::string(folders[i]));
  });
  return digests;
}

Result<void> writeDownloadRecord(const std::string& folder, const ModelRelease& model) {
  return platform::atomicJSON(platform::joinPath(folder, kDownloadRecord), toJSON(model));
}

int VerifyReport::failed() const {
  return static_cast<int>(
      std::count_if(Models.begin(), Models.end(), [](const auto& m) { return m.Status == "failed"; }));
}

Json toJSON(const VerifyReport& r) {
  Json models = Json::array();
  for (const auto& m : r.Models) {
    Json files = Json::array();
    for (const auto& f : m.Files) {
      Json jf{{"name", f.Name}, {"status", f.Status}, {"size", f.Size}, {"expected_size", f.ExpectedSize}};
      if (!f.Detail.empty()) jf["detail"] = f.Detail;
      files.push_back(std::move(jf));
    }
    Json jm{{"name", m.Name}, {"path", m.Path}, {"status", m.Status}};
    if (!m.Message.empty()) jm["message"] = m.Message;
    jm["bytes"] = m.Bytes;
    jm["files"] = std::move(files);
    models.push_back(std::move(jm));
  }
  // An "unrecorded" model is not a failed one: a report with nothing worse still has ok true.
  return Json{{"ok", r.failed() == 0}, {"models", std::move(models)}};
}

namespace {

using Work = std::vector<std::pair<std::size_t, ModelFile>>;  // (model index, file)

// The registered models named (all of them when none is), in order.
Result<std::vector<Model>> chosenModels(const App& app, const std::vector<std::string>& names) {
  auto config = readConfig(app);
  if (!config) return fail(config.error());
  std::vector<Model> chosen;
  if (names.empty()) {
    for (const auto& [name, m] : config->Models) chosen.push_back(m);
    return chosen;
  }
  for (const auto& name : names) {
    auto it = config->Models.find(name);
    if (it == config->Models.end()) return fail(codedf("model_not_registered", "model %q is not registered", name));
    chosen.push_back(it->second);
  }
  return chosen;
}

// Each model's check as its download record allows, and the files left to read.
ModelCheck startCheck(const Model& m, std::size_t index, Work& work) {
  // "ok" is provisional: Verify changes it to "failed" when one of the files has another result.
  ModelCheck check{m.Name, m.Path, "ok", "", {}, 0};
  auto record = readRecord(m.Path);
  if (!record) {
    if (errnoOf(record.error()) == ENOENT) {
      // Nothing to compare with, but a model whose folder or weights are gone still fails.
      check.Status = "unrecorded";
      if (auto servable = library::inspectModel(m.Path, m.Name); !servable) {
        check.Status = "failed";
        check.Message = servable.error().text();
      }
    } else {
      check.Status = "failed";
      check.Message = record.error().text();
    }
    return check;
  }
  check.Bytes = record->Bytes();
  // Entered in the record's order, with one slot made for each below; checkFiles relies on both to
  // find a file's place in Files.
  for (const auto& f : record->Files) work.emplace_back(index, f);
  check.Files.resize(record->Files.size());
  return check;
}

// Every file once, several at a time; results go to their own slots.
void checkFiles(const Context& ctx, const Work& work, VerifyReport& report, const VerifyProgress& progress) {
  std::vector<std::size_t> slot(work.size());
  {
    std::vector<std::size_t> seen(report.Models.size(), 0);
    // Numbers the files within each model: entries of models 0, 0, 1 get slots 0, 1, 0.
    for (std::size_t i = 0; i < work.size(); ++i) slot[i] = seen[work[i].first]++;
  }
  std::int64_t total = 0;
  for (const auto& [model, f] : work) total += f.Size;
  std::atomic<std::int64_t> done{0};
  auto advance = [&](std::int64_t bytes) {
    // The addition and the read of the new sum are one atomic step, but the calls to progress are
    // not ordered: a smaller sum can arrive after a larger one.
    std::int64_t now = done += bytes;
    if (progress && bytes != 0) progress(now, total);
  };
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  auto reader = [&] {
    // next++ gives each index to one reader. A cancelled context is noticed between files, and the
    // remaining slots then stay empty.
    for (std::size_t i = next++; i < work.size() && !ctx.done(); i = next++) {
      auto& model = report.Models[work[i].first];
      std::int64_t read = 0;
      FileCheck c = checkFile(model.Path, work[i].second, [&](std::int64_t n) {
        read += n;
        advance(n);
      });
      // For a file recorded with 100 bytes this adds 100 when it is missing, 60 when reading broke
      // off after 40, and 0 after a full read, so done still reaches total.
      advance(std::max<std::int64_t>(work[i].second.Size - read, 0));  // one passed over counts as done
      std::lock_guard lock(mu);
      model.Files[slot[i]] = std::move(c);
    }
  };
  // With 10 cores and 3 files, 8 is cut to 3. hardware_concurrency may return 0, which becomes 1;
  // an empty list keeps the upper bound at 1, since clamp needs it no lower than the lower one.
  unsigned readers = std::clamp<unsigned>(std::min<unsigned>(std::thread::hardware_concurrency(), kMaxReaders), 1,
                                          static_cast<unsigned>(std::max<std::size_t>(work.size(), 1)));
  std::vector<std::thread> threads;
  for (unsigned r = 1; r < readers; ++r) threads.emplace_back(reader);
  // The calling thread is a reader too, which is why the loop above starts at 1.
  reader();
  for (auto& t : threads) t.join();
}

}  // namespace

Result<VerifyReport> Verify(const Context& ctx, const App& app, const std::vector<std::string>& names,
                            const VerifyProgress& progress) {
  auto chosen = chosenModels(app, names);
  if (!chosen) return fail(chosen.error());
  VerifyReport report;
  Work work;
  // The size is taken before the push, so it is the index the new check will have.
  for (const auto& m : *chosen) report.Models.push_back(startCheck(m, report.Models.size(), work));
  checkFiles(ctx, work, report, progress);
  // Comes before the statuses are settled: after a cancellation, slots not yet filled have an
  // empty status and would count as failures.
  if (auto s = ctx.check(); !s) return fail(s.error());
  for (auto& m : report.Models) {
    if (m.Status != "ok") continue;
    if (std::any_of(m.Files.begin(), m.Files.end(), [](const auto& f) { return f.Status != "ok"; }))
      m.Status = "failed";
  }
  return report;
}

}  // namespace tarvinel::releases
