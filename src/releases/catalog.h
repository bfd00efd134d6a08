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

// The catalog compiled into the program.
std::string_view builtinCatalogText();
Result<std::vector<ModelRelease>> builtinCatalog();

// Physical memory from sysctl hw.memsize (3 s), 0 when it cannot be read.
std::uint64_t memoryBytes(const Context& ctx);
Result<CatalogReport> catalogReport(const App& app, std::uint64_t memory);
Result<CatalogReport> Catalog(const Context& ctx, const App& app);

// Pulls a model of the signed catalog into the models folder and registers it.
Status Pull(const Context& ctx, const App& app, const std::string& name, double limitMbps);
Status PullWithProgress(const Context& ctx, const App& app, const std::string& name, double limitMbps,
                        ProgressFn progress);
Status pull(const Context& ctx, const App& app, const std::string& name, ProgressFn progress, double limitMbps);

// Downloads one model entry into <models folder>/<name with ":" as "-"> and registers it; the
// caller holds download.lock. disk answers the free-space question.
Status pullRelease(const Context& ctx, const App& app, ProgressFn progress, double limitMbps, const ModelRelease& model,
                   const platform::Disk& disk = platform::UnixDisk());

}  // namespace tarvinel::releases
