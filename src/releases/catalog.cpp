/*
 * Lists the models bundled with the program and downloads models from the signed catalog. Listing
 * parses the bundled JSON and marks each entry by the config and the machine's memory. A pull
 * takes download.lock, finds the model by its exact name, checks the file entries and the disk
 * space, transfers the files on one or more threads and only then registers the folder. The pull
 * variants all end in pullRelease(), which relies on its caller for the lock.
 */
#include "releases/catalog.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <thread>

#include "core/text.h"
#include "home/config.h"
#include "home/patterns.h"
#include "library/registry.h"
#include "platform/crypto.h"
#include "platform/macos.h"
#include "platform/paths.h"
#include "releases/pacer.h"
#include "releases/verify.h"

// data/catalog.json, placed in the read-only data of the program by the assembler.
extern "C" const char tarvinel_catalog_start[];
extern "C" const char tarvinel_catalog_end[];

namespace tarvinel::releases {

namespace {

using namespace std::chrono_literals;

}  // namespace

Json toJSON(const CatalogEntry& e) {
  return Json{{"name", e.Name},     {"title", e.Title},          {"description", e.Description},
              {"family", e.Family}, {"model_type", e.ModelType}, {"repository", e.Repository},
              {"bytes", e.Bytes},   {"installed", e.Installed},  {"too_large", e.TooLarge}};
}

Json toJSON(const CatalogReport& r) {
  Json models = Json::array();
  for (const auto& e : r.Models) models.push_back(toJSON(e));
  return Json{{"memory_bytes", r.MemoryBytes}, {"models", std::move(models)}};
}

std::string_view internal::builtinCatalogText() {
  // The length is the distance between the two symbols, so the text needs no terminating zero.
  return std::string_view(tarvinel_catalog_start,
                          static_cast<std::size_t>(tarvinel_catalog_end - tarvinel_catalog_start));
}

Result<std::vector<ModelRelease>> builtinCatalog() {
  auto parsed = parseJSON(internal::builtinCatalogText());
  if (!parsed) return fail(wrap("read bundled catalog", parsed.error()));
  if (!parsed->is_array()) return fail(wrap("read bundled catalog", Error("not a list of models")));
  std::vector<ModelRelease> models;
  for (const auto& j : *parsed) {
    auto m = modelReleaseFromJSON(j);
    if (!m) return fail(wrap("read bundled catalog", m.error()));
    models.push_back(std::move(*m));
  }
  return models;
}

std::uint64_t memoryBytes(const Context& ctx) {
  auto r = platform::runMacTool(ctx.withTimeout(3s), "/usr/sbin/sysctl", {"-n", "hw.memsize"});
  if (!r || !r->ok()) return 0;
  std::string_view text = trimSpace(r->out);
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole trimmed output must be one number: "17179869184" is taken, while "17179869184 bytes"
  // gives 0, which catalogReport() treats as unknown.
  return ec == std::errc() && ptr == text.data() + text.size() ? v : 0;
}

Result<CatalogReport> catalogReport(const App& app, std::uint64_t memory) {
  auto catalog = builtinCatalog();
  if (!catalog) return fail(catalog.error());
  auto config = readConfig(app);
  if (!config) return fail(config.error());
  CatalogReport report;
  report.MemoryBytes = memory;
  for (const auto& m : *catalog) {
    // The values are matched to the fields by position. Most are strings, so reordering the fields
    // of CatalogEntry would still compile and mix them up.
    CatalogEntry e{m.Name, m.Label(), m.Description, m.Family, m.ModelType, m.Repository, m.Bytes()};
    e.Installed = config->Models.count(m.Name) > 0;
    // Unknown memory marks nothing as too large. Files that equal the memory exactly still pass;
    // one byte more is marked.
    e.TooLarge = memory != 0 && memory < static_cast<std::uint64_t>(e.Bytes);
    report.Models.push_back(std::move(e));
  }
  return report;
}

Result<CatalogReport> Catalog(const Context& ctx, const App& app) { return catalogReport(app, memoryBytes(ctx)); }

namespace {

// Up to options.Connections files at once, each with its own partial file, range resume and
// checksum; the bandwidth limit is shared. The first failure stops the other transfers at once
// (they keep their partial files) and is the result.
Result<void> fetchFiles(const Context& ctx, const ModelRelease& model, const std::string& destination,
                        const PullOptions& options) {
  // With 4 connections, 3 files give 3 workers and 20 files give 4; 0 connections still give 1, so
  // the division of the hash buffers below never divides by zero.
  const int workers =
      std::clamp(std::min(options.Connections, static_cast<int>(model.Files.size())), 1, kMaxConnections);
  Pacer shared(options.LimitMbps);
  DownloadOptions each{.Shared = &shared,
                       .Bearer = options.Bearer,
                       .BearerHost = options.BearerHost,
                       .HashBuffers = platform::PipelinedSha256::kBuffers / static_cast<std::size_t>(workers)};
  // A context of this call's own: a failed transfer can stop the others through it, while ctx
  // still tells at the end whether the caller cancelled.
  Context transfers = ctx.child();
  std::mutex mu;
  std::optional<Error> first;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // The atomic counter hands each index to one worker. With 2 workers and 3 files they draw 0
    // and 1, and the first to finish draws 2; a worker that draws 3 ends.
    for (std::size_t i = next++; i < model.Files.size() && !transfers.done(); i = next++) {
      const auto& f = model.Files[i];
      auto s = download(transfers, f.URL, f.SHA256, f.Size, platform::joinPath(destination, f.Name), each);
      if (!s) {
        std::lock_guard lock(mu);
        // Transfers stopped by the cancel below can fail as well, so only the first error is kept:
        // it names the cause, not the consequence.
        if (!first) first = s.error();
        transfers.cancel();
        return;
      }
    }
  };
  std::vector<std::thread> threads;
  // Starts at 1 because the calling thread is a worker too: 4 workers mean 3 new threads.
  for (int w = 1; w < workers; ++w) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  transfers.cancel();
  if (first) return fail(*first);
  // Workers that see a cancelled context between two files leave without recording an error, so an
  // empty first does not yet prove that everything arrived.
  return ctx.check();
}

}  // namespace

Result<void> pullRelease(const Context& ctx, const App& app, const ModelRelease& model, const PullOptions& options) {
  if (!matches(modelNamePattern(), model.Name) || model.Files.empty()) return fail(Error("invalid model manifest"));
  auto config = readConfig(app);
  if (!config) return fail(config.error());
  std::string modelsDir = library::modelsDirectory(app, *config);
  if (auto s = platform::mkdirAll(modelsDir, 0700); !s) return s;
  // Registered paths have their links resolved, so the destination needs the same form. Otherwise
  // a models folder reached through a link would make the comparison below reject a model pulled
  // there earlier.
  auto resolved = platform::resolveSymlinks(modelsDir);
  if (!resolved) return fail(resolved.error());
  const std::string destination = platform::joinPath(*resolved, library::modelFolderName(model.Name));
  // The same name at the same place is let through, so a pull can be repeated to resume or
  // complete a folder.
  if (auto it = config->Models.find(model.Name); it != config->Models.end() && it->second.Path != destination) {
    return fail(errorf("model %s is already registered at %s", model.Name, it->second.Path));
  }
  // Every entry is checked before the first transfer starts, so a bad last file does not surface
  // after gigabytes of good ones.
  for (const auto& f : model.Files) {
    // A local path already in its clean form: no "." or ".." elements, no doubled or trailing "/".
    if (!platform::isLocalPath(f.Name) || platform::cleanPath(f.Name) != f.Name) {
      return fail(Error("unsafe model filename"));
    }
    if (auto s = checkArtifact(f.URL, f.SHA256, f.Size); !s) return s;
  }
  std::vector<std::string> fileNames;
  for (const auto& f : model.Files) fileNames.push_back(f.Name);
  if (auto repeated = repeatedFileName(fileNames)) {
    return fail(errorf("model %s lists the file %q more than once", model.Name, *repeated));
  }
  auto bytes = modelBytes(model);
  if (!bytes) return fail(bytes.error());
  const std::int64_t total = *bytes;
  std::int64_t have = modelDownloadBytes(destination, model);
  const platform::UnixDisk machine;
  auto free = (options.Disk ? *options.Disk : static_cast<const platform::Disk&>(machine)).free(*resolved);
  if (!free) return fail(wrap("check models directory space", free.error()));
  // Only the missing part must fit: of 10 GB with 6 GB on disk, 4 GB must be free. Each file
  // counts for at most its listed size, so the difference does not go negative and turn huge in
  // the cast.
  if (*free < static_cast<std::uint64_t>(total - have)) {
    return fail(coded("disk_full", "not enough free disk space for model download"));
  }
  auto watcher = watchProgress(destination, options.Progress, model, options.FilesProgress);
  auto fetched = fetchFiles(ctx, model, destination, options);
  // Stopped before the result is looked at, so on failure too the reporting thread has ended and
  // the last report is made before this function returns.
  watcher->stop();
  if (!fetched) return fetched;
  // Registered only after all files are in place; a failed or cancelled pull adds nothing to the
  // library.
  if (auto added = library::AddModel(app, destination, model.Name); !added) return fail(added.error());
  // The record only serves a later verify; a folder that takes gigabytes but not this small
  // file leaves the model unverifiable, which verify says, rather than failing the pull.
  (void)writeDownloadRecord(destination, model);
  return {};
}

namespace {

// What a mistyped name was likely meant to be: up to three catalog names within two edits (or
// that begin with it), nearest first; a Hugging Face form ("org/name") is pointed to hf pull.
std::string catalogHint(const struct Release& release, const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return strprintf("; for a Hugging Face repository use tarvinel hf pull %s", name);
  }
  std::vector<std::pair<std::size_t, std::string>> close;
  for (const auto& m : release.Models) {
    std::size_t d = editDistance(toLower(name), toLower(m.Name));
    // The distance ignores case, the prefix test does not. "gem" would suggest "gemma-large"
    // though it is many edits away; "ge" is too short for that.
    if (d <= 2 || (name.size() >= 3 && m.Name.starts_with(name))) close.emplace_back(d, m.Name);
  }
  if (close.empty()) return "";
  // Pairs sort by distance and then by name, so the cut to three drops the farthest.
  std::sort(close.begin(), close.end());
  if (close.size() > 3) close.resize(3);
  std::vector<std::string> names;
  for (const auto& c : close) names.push_back(c.second);
  return "; did you mean " + join(names, ", ") + "?";
}

}  // namespace

Result<ModelRelease> catalogModel(const Context& ctx, const App& app, const std::string& name) {
  auto release = Release(ctx, app);
  if (!release) return fail(release.error());
  auto it = std::find_if(release->Models.begin(), release->Models.end(),
                         [&](const ModelRelease& m) { return m.Name == name; });
  if (it == release->Models.end()) {
    return fail(codedf("not_in_catalog", "model %q is not in the signed catalog%s", name, catalogHint(*release, name)));
  }
  return std::move(*it);
}

Result<void> pull(const Context& ctx, const App& app, const std::string& name, const PullOptions& options) {
  // Held in this variable until the function returns, so one lock covers the catalog lookup, the
  // transfers and the registration, and two pulls do not write the same partial files.
  auto lock = platform::lockFile(app.path("download.lock"));
  if (!lock) return fail(lock.error());
  auto model = catalogModel(ctx, app, name);
  if (!model) return fail(model.error());
  return pullRelease(ctx, app, *model, options);
}

Result<void> Pull(const Context& ctx, const App& app, const std::string& name, double limitMbps) {
  return pull(ctx, app, name, PullOptions{.LimitMbps = limitMbps});
}

Result<void> PullWithProgress(const Context& ctx, const App& app, const std::string& name, double limitMbps,
                              ProgressFn progress) {
  return pull(ctx, app, name, PullOptions{.LimitMbps = limitMbps, .Progress = std::move(progress)});
}

}  // namespace tarvinel::releases
