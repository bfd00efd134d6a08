#include "library/sizes.h"

#include <charconv>
#include <map>
#include <optional>

#include "core/json.h"
#include "core/plain_json.h"
#include "platform/files.h"

namespace tarvinel::library {

namespace {

struct Known {
  platform::FileStamp stamp;
  std::int64_t bytes = 0;
};
using KnownMap = std::map<std::string, Known, std::less<>>;

// The file as it is written, read in one pass: folders without escapes in their paths, each with
// four stamp figures and its bytes as plain non-negative integers that fit. It gives up at
// anything else, which the whole reading then reads, entry by entry.
class PlainKnown : public PlainJSON {
 public:
  explicit PlainKnown(std::string_view text) : PlainJSON(text, true) {}

  std::optional<KnownMap> read() {
    if (!wholeObject()) return std::nullopt;
    return std::move(known_);
  }

 private:
  bool member(int depth, std::string_view key) override {
    if (depth == 1) return key == "folders" && at('{') && object(2);
    if (depth == 2) {
      // Sorted as written: each goes at the end of the map; a folder given twice, its last.
      auto it = known_.emplace_hint(known_.end(), std::string(key), Known{});
      it->second = Known{};
      entry_ = &it->second;
      stamped_ = counted_ = false;
      return at('{') && object(3) && stamped_ && counted_;
    }
    if (key == "bytes") return counted_ = integer(entry_->bytes);
    if (key != "stamp" || !opensArray()) return false;
    auto& st = entry_->stamp;
    return stamped_ = integer(st.device) && comma() && integer(st.inode) && comma() && integer(st.size) && comma() &&
                      integer(st.modifiedNs) && closesArray();
  }

  bool opensArray() {
    if (!at('[')) return false;
    ++p_;
    space();
    return true;
  }
  bool comma() {
    space();
    if (!at(',')) return false;
    ++p_;
    space();
    return true;
  }
  bool closesArray() {
    space();
    if (!at(']')) return false;
    ++p_;
    return true;
  }
  template <class T>
  bool integer(T& out) {
    const char* from = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    if (p_ == from || (*from == '0' && p_ - from > 1) || at('.') || at('e') || at('E')) return false;
    auto [end, error] = std::from_chars(from, p_, out);
    return error == std::errc() && end == p_;
  }

  KnownMap known_;
  Known* entry_ = nullptr;
  bool stamped_ = false, counted_ = false;
};

// sizes.json: {"folders": {"<path>": {"stamp": [device, inode, size, modified ns], "bytes": N}}}.
// Anything unreadable in it is as if it were not there.
KnownMap readKnown(const std::string& path) {
  KnownMap known;
  auto text = platform::readFile(path, std::size_t(64) << 20);
  if (!text) return known;
  if (auto plain = PlainKnown(*text).read()) return std::move(*plain);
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

Json knownJSON(const KnownMap& known) {
  Json folders = Json::object();
  for (const auto& [folder, k] : known) {
    folders[folder] = Json{{"stamp", Json::array({k.stamp.device, k.stamp.inode, k.stamp.size, k.stamp.modifiedNs})},
                           {"bytes", k.bytes}};
  }
  return Json{{"folders", std::move(folders)}};
}

}  // namespace

std::vector<std::optional<std::int64_t>> folderSizes(const App& app, const std::vector<std::string_view>& folders) {
  const std::string file = app.path("sizes.json");
  KnownMap known = readKnown(file);
  bool changed = false;
  std::vector<std::optional<std::int64_t>> sizes;
  sizes.reserve(folders.size());
  // A stat per folder, from the folder they sit in. A folder whose stat fails is gone or
  // unreadable, whatever the reason.
  const std::vector<std::optional<platform::FileStamp>> stamps = platform::pathStamps(folders);
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const std::string_view folder = folders[i];
    const auto& stamp = stamps[i];
    auto it = known.find(folder);
    const bool remembered = stamp && it != known.end() && it->second.stamp == *stamp;
    std::optional<std::int64_t> bytes;
    if (remembered) {
      bytes = it->second.bytes;
    } else if (stamp) {
      if (auto walked = platform::treeSize(std::string(folder))) bytes = walked->bytes;
    }
    if (!bytes) {
      // Gone or unreadable: forgotten.
      if (it != known.end()) {
        known.erase(it);
        changed = true;
      }
      sizes.emplace_back();
      continue;
    }
    if (!remembered) {
      known.insert_or_assign(std::string(folder), Known{*stamp, *bytes});
      changed = true;
    }
    sizes.emplace_back(bytes);
  }
  if (changed) (void)platform::atomicJSON(file, knownJSON(known));
  return sizes;
}

std::vector<std::optional<std::int64_t>> folderSizes(const App& app, const std::vector<std::string>& folders) {
  return folderSizes(app, std::vector<std::string_view>(folders.begin(), folders.end()));
}

}  // namespace tarvinel::library
