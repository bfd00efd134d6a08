#include "library/sizes.h"

#include <map>

#include "core/json.h"
#include "platform/files.h"

namespace tarvinel::library {

namespace {

struct Known {
  platform::FileStamp stamp;
  std::int64_t bytes = 0;
};

// sizes.json: {"folders": {"<path>": {"stamp": [device, inode, size, modified ns], "bytes": N}}}.
// Anything unreadable in it is as if it were not there.
std::map<std::string, Known> readKnown(const std::string& path) {
  std::map<std::string, Known> known;
  auto text = platform::readFile(path, std::size_t(64) << 20);
  if (!text) return known;
  Json doc = Json::parse(*text, nullptr, false);
  if (!doc.is_object() || !doc.contains("folders") || !doc["folders"].is_object()) return known;
  for (const auto& [folder, entry] : doc["folders"].items()) {
    const Json* stamp = entry.is_object() && entry.contains("stamp") ? &entry["stamp"] : nullptr;
    if (!stamp || !stamp->is_array() || stamp->size() != 4 || !entry.contains("bytes") ||
        !entry["bytes"].is_number_integer()) {
      continue;
    }
    try {
      known[folder] = Known{{(*stamp)[0].get<std::uint64_t>(), (*stamp)[1].get<std::uint64_t>(),
                             (*stamp)[2].get<std::int64_t>(), (*stamp)[3].get<std::int64_t>()},
                            entry["bytes"].get<std::int64_t>()};
    } catch (const Json::exception&) {}
  }
  return known;
}

Json knownJSON(const std::map<std::string, Known>& known) {
  Json folders = Json::object();
  for (const auto& [folder, k] : known) {
    folders[folder] = Json{{"stamp", Json::array({k.stamp.device, k.stamp.inode, k.stamp.size, k.stamp.modifiedNs})},
                           {"bytes", k.bytes}};
  }
  return Json{{"folders", std::move(folders)}};
}

}  // namespace

std::vector<std::optional<std::int64_t>> folderSizes(const App& app, const std::vector<std::string>& folders) {
  const std::string file = app.path("sizes.json");
  std::map<std::string, Known> known = readKnown(file);
  bool changed = false;
  std::vector<std::optional<std::int64_t>> sizes;
  sizes.reserve(folders.size());
  for (const auto& folder : folders) {
    auto stamp = platform::pathStamp(folder);
    auto it = known.find(folder);
    auto walked = !stamp                                            ? Result<platform::TreeSize>(fail(stamp.error()))
                  : it != known.end() && it->second.stamp == *stamp ? platform::TreeSize{0, it->second.bytes}
                                                                    : platform::treeSize(folder);
    if (!walked) {
      // Gone or unreadable: forgotten.
      if (it != known.end()) {
        known.erase(it);
        changed = true;
      }
      sizes.emplace_back();
      continue;
    }
    if (it == known.end() || !(it->second.stamp == *stamp)) {
      known[folder] = Known{*stamp, walked->bytes};
      changed = true;
    }
    sizes.emplace_back(walked->bytes);
  }
  if (changed) (void)platform::atomicJSON(file, knownJSON(known));
  return sizes;
}

}  // namespace tarvinel::library
