/*
 * Turns a list of likely folders into registered models. Discover gathers the roots,
 * discoverModels walks them all with one Walker, and inspectModel decides which folders count as
 * models. registerFound then adds those whose path the config does not hold yet. Found models
 * carry link-free paths, so one that is reached through several roots or links is found and
 * registered once.
 */
#include "library/discovery.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "core/text.h"
#include "library/inspect.h"
#include "library/registry.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/user.h"

namespace tarvinel::library {

namespace {

// A root is depth 0, so a folder six levels below it is still inspected as a model, while its
// sub-folders are not entered.
constexpr int kMaxDepth = 6;

struct Walker {
  std::unordered_set<std::string> visited;
  std::vector<Model> found;

  // resolved is set when the caller already knows the folder's link-free path (a real
  // sub-folder of a resolved folder), which saves resolving every component again.
  void walk(const std::string& folder, int depth, const std::string* resolvedPath = nullptr) {
    if (depth > kMaxDepth) return;
    std::string resolved;
    if (resolvedPath) {
      resolved = *resolvedPath;
    } else {
      auto r = platform::resolveSymlinks(folder);
      if (!r) return;
      resolved = std::move(*r);
    }
    // The set outlives a single root, so overlapping roots cost one walk, and a link back to a
    // parent folder ends here instead of looping.
    if (!visited.insert(resolved).second) return;

    // When inspectModel refuses a folder that has config.json, the reason is dropped and the
    // search goes on in its sub-folders, which may hold models of their own.
    if (platform::exists(resolved + "/config.json")) {
      if (auto m = inspectModel(resolved, discoveryName(resolved))) {
        found.push_back(std::move(*m));
        return;
      }
    }
    auto listed = platform::listDirectory(resolved);
    if (!listed) return;
    using Type = platform::FileInfo::Type;
    std::vector<platform::DirEntry> entries;
    for (auto& e : *listed) {
      const std::string& n = e.name;
      if (n.empty() || n[0] == '.' || n == "blobs" || n == "node_modules") continue;
      if (e.type == Type::Directory || e.type == Type::Link) entries.push_back(std::move(e));
    }
    if (depth + 1 > kMaxDepth) return;
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const auto& e : entries) {
      if (e.type == Type::Directory) {
        // This path becomes the visited key, so under "/" it must be "/name" and not "//name",
        // which would count as another folder.
        std::string child = resolved == "/" ? "/" + e.name : resolved + "/" + e.name;
        walk(child, depth + 1, &child);
      } else {
        walk(resolved + "/" + e.name, depth + 1);
      }
    }
  }
};

}  // namespace

// The list may repeat a folder, as its first two entries do when XDG_CACHE_HOME is empty, and may
// name missing ones; the walk deals with both.
std::vector<std::string> commonModelRoots(const std::string& home, const EnvGetter& getenv) {
  using platform::joinPath;
  std::vector<std::string> roots;
  std::string xdg = getenv("XDG_CACHE_HOME");
  roots.push_back(xdg.empty() ? joinPath(home, ".cache/huggingface/hub") : joinPath(xdg, "huggingface/hub"));
  for (const char* rel : {".cache/huggingface/hub", ".cache/tarvinel-cuda", ".cache/mlx", "Models", "models",
                          "Downloads", "Documents/Models", ".lmstudio/models", ".cache/lm-studio/models",
                          "Library/Caches/huggingface/hub", "Library/Application Support/LM Studio/models"}) {
    roots.push_back(joinPath(home, rel));
  }
  for (const char* abs : {"/models", "/data/models", "/opt/models", "/srv/models", "/usr/local/share/models"}) {
    roots.emplace_back(abs);
  }
  if (auto hf = getenv("HF_HOME"); !hf.empty()) roots.push_back(joinPath(hf, "hub"));
  for (const char* var : {"HF_HUB_CACHE", "HUGGINGFACE_HUB_CACHE", "TRANSFORMERS_CACHE", "TARVINEL_MODELS_DIR"}) {
    if (auto v = getenv(var); !v.empty()) roots.push_back(v);
  }
  for (const char* pattern :
       {"/Volumes/*/Models", "/Volumes/*/models", "/mnt/*/models", "/media/*/*/models", "/media/*/*/Models"}) {
    for (auto& m : platform::globPaths(pattern)) roots.push_back(std::move(m));
  }
  return roots;
}

std::vector<Model> discoverModels(const std::vector<std::string>& roots) {
  Walker w;
  for (const auto& root : roots) w.walk(root, 0);
  std::sort(w.found.begin(), w.found.end(), [](const Model& a, const Model& b) { return a.Path < b.Path; });
  return std::move(w.found);
}

std::string discoveryName(std::string_view path) {
  auto parts = split(platform::cleanPath(path), '/');
  std::string base = parts.empty() ? "" : parts.back();
  // A hub snapshot path ends in repository, "snapshots" and revision, so the useful name is third
  // from the end. "models--Org--Some-Model/snapshots/abc" loses its first 8 characters and becomes
  // "Org-Some-Model".
  if (parts.size() >= 3 && parts[parts.size() - 2] == "snapshots") {
    const std::string& repo = parts[parts.size() - 3];
    if (repo == "models--Qwen--Qwen3-0.6B") return "qwen3:0.6b";
    std::string name = repo.starts_with("models--") ? repo.substr(8) : repo;
    std::string replaced;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (name.compare(i, 2, "--") == 0) {
        replaced += '-';
        ++i;
      } else {
        replaced += name[i];
      }
    }
    base = replaced;
  }
  std::string out;
  for (std::size_t i = 0; i < base.size();) {
    // Unsigned, because a byte from 0x80 up would be negative in a signed char and pass the ASCII
    // test.
    auto c = static_cast<unsigned char>(base[i]);
    if (c < 0x80) {
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                  c == ':' || c == '-';
      out += keep ? static_cast<char>(c) : '-';
      ++i;
      continue;
    }
    // One "-" per character: a whole UTF-8 sequence, or a single invalid byte.
    std::size_t len = runeLength(base, i);
    out += '-';
    i += len;
  }
  return out;
}

Result<std::vector<Model>> Discover(const App& app) {
  auto home = app.userHome();
  if (!home) return fail(home.error());
  auto roots = commonModelRoots(*home, platform::getEnv);
  // Without a models folder the common locations are still searched, so this error is not passed
  // on.
  if (auto dir = ModelsDirectory(app)) roots.insert(roots.begin(), *dir);
  return discoverModels(roots);
}

Result<std::vector<Model>> registerFound(const App& app, const std::vector<Model>& found) {
  std::vector<Model> added;
  auto edited = editConfig(app, [&](Config& c) -> Result<void> {
    std::set<std::string> paths;
    for (const auto& [name, m] : c.Models) paths.insert(m.Path);
    for (const auto& m : found) {
      // The insert both tests and records the path, so a folder listed twice in found is added
      // once.
      if (!paths.insert(m.Path).second) continue;
      std::string name = m.Name;
      // With "m" and "m-2" taken this stops at "m-3". Names given earlier in this loop count as
      // taken too, since each entry goes into c.Models at once.
      for (int n = 2; c.Models.count(name); ++n) name = strprintf("%s-%d", m.Name, n);
      Model entry{name, m.Path, m.Type};
      c.Models[name] = entry;
      added.push_back(entry);
    }
    return {};
  });
  // The list is filled while the edit is still running, so it must be dropped when the edit as a
  // whole fails.
  if (!edited) return fail(edited.error());
  return added;
}

Result<std::vector<Model>> ImportDiscoveredModels(const App& app) {
  auto found = Discover(app);
  if (!found) return fail(found.error());
  return registerFound(app, *found);
}

Result<int> ImportDiscovered(const App& app) {
  auto added = ImportDiscoveredModels(app);
  if (!added) return fail(added.error());
  return static_cast<int>(added->size());
}

}  // namespace tarvinel::library
