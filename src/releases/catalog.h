// The built-in catalog (offline, for listing) and catalog pulls from the signed release.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "home/app.h"
#include "platform/files.h"
#include "releases/downloader.h"
#include "releases/manifest.h"

namespace tarvinel::releases {

struct CatalogEntry {
  std::string Name, Title, Description, Family, ModelType, Repository;
  std::int64_t Bytes = 0;
  bool Installed = false;
  bool TooLarge = false;
};

struct CatalogReport {
  std::uint64_t MemoryBytes = 0;
  std::vector<CatalogEntry> Models;
};

Json toJSON(const CatalogEntry& e);
Json toJSON(const CatalogReport& r);

namespace internal {
// The catalog compiled into the program.
std::string_view builtinCatalogText();
}  // namespace internal
Result<std::vector<ModelRelease>> builtinCatalog();

// Physical memory from sysctl hw.memsize (3 s), 0 when it cannot be read.
std::uint64_t memoryBytes(const Context& ctx);
Result<CatalogReport> catalogReport(const App& app, std::uint64_t memory);
Result<CatalogReport> Catalog(const Context& ctx, const App& app);

inline constexpr int kDefaultConnections = 4;
inline constexpr int kMaxConnections = 16;

// How a pull runs; callers that differ say so here rather than through their own entry point.
struct PullOptions {
  double LimitMbps = 0;                   // 0: no bandwidth limit, else the limit of all connections together
  ProgressFn Progress;                    // unset: no progress reports
  FilesProgressFn FilesProgress;          // each file's, on the same ticks; unset: none
  const platform::Disk* Disk = nullptr;   // unset: this machine's disk answers the space check
  int Connections = kDefaultConnections;  // files transferred at once, 1 ... kMaxConnections
  // The hub token and the hub's origin: files on that origin are fetched with it.
  std::string Bearer;
  std::string BearerHost;
};

// The signed catalog's entry for name; a name it does not list fails as not_in_catalog, with
// the names it may have meant.
Result<ModelRelease> catalogModel(const Context& ctx, const App& app, const std::string& name);

// Pulls a model of the signed catalog into the models folder and registers it, under
// download.lock. Pull and PullWithProgress are the same without and with a callback.
Result<void> pull(const Context& ctx, const App& app, const std::string& name, const PullOptions& options);
Result<void> Pull(const Context& ctx, const App& app, const std::string& name, double limitMbps);
Result<void> PullWithProgress(const Context& ctx, const App& app, const std::string& name, double limitMbps,
                              ProgressFn progress);

// Downloads one model entry into <models folder>/<folder name of the model> and registers it;
// the caller holds download.lock.
Result<void> pullRelease(const Context& ctx, const App& app, const ModelRelease& model, const PullOptions& options);

}  // namespace tarvinel::releases
