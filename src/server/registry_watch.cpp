/*
 * Keeps the snapshot of registered models and size estimates that the gateway reads. One thread
 * loops in run(), waking on a timer or a refresh(), and check() rereads config.json, then the
 * watched folders, and builds a new snapshot if either changed. models_, watched_ and version_
 * belong to that thread and need no lock; mu_ guards current_, asked_ and stopping_. Snapshots are
 * replaced and not edited, so a reader can keep the one it holds.
 */
#include "server/registry_watch.h"

#include <set>

#include "platform/paths.h"

namespace tarvinel::server {

namespace {

// How long the estimate of a model no longer in use is kept: a model asked for again soon is
// not listed again, one left alone is no longer watched.
constexpr auto kForgetAfter = std::chrono::seconds(10);

std::int64_t createdOf(const std::string& path) {
  // Nanoseconds cut to whole seconds, so 1500000000 gives 1. A folder without a stamp gives 0.
  auto stamp = platform::pathStamp(path);
  return stamp ? stamp->modifiedNs / 1000000000 : 0;
}

}  // namespace

const RegistrySnapshot::Listed* RegistrySnapshot::find(const std::string& name) const {
  if (!models) return nullptr;
  auto it = models->find(name);
  return it == models->end() ? nullptr : &it->second;
}

std::optional<std::int64_t> RegistrySnapshot::estimate(const std::string& name) const {
  auto it = estimates.find(name);
  if (it == estimates.end()) return std::nullopt;
  return it->second;
}

std::int64_t estimateModel(const tarvinel::Model& model, double kvGB) {
  // The budget counts in units of 2^30 bytes: a kvGB of 2 gives 2147483648. If the folder cannot
  // be listed, this is the whole estimate.
  std::int64_t bytes = static_cast<std::int64_t>(kvGB * 1073741824.0);
  auto entries = platform::listDirectory(model.Path);
  if (!entries) return bytes;
  for (const auto& e : *entries) {
    if (!e.name.ends_with(".safetensors")) continue;
    if (auto info = platform::fileInfo(platform::joinPath(model.Path, e.name)); info) bytes += info->size;
  }
  return bytes;
}

RegistryWatch::RegistryWatch(App app, double kvGB, InUse inUse, Published published, Clock::duration every)
    : app_(std::move(app)),
      kvGB_(kvGB),
      inUse_(std::move(inUse)),
      published_(std::move(published)),
      every_(every),
      config_(app_) {
  // Runs before the thread exists, so the watch's unlocked members are still touched by one thread
  // at a time. It sets current_ without calling published_.
  check({}, true);
  thread_ = std::thread([this] { run(); });
}

RegistryWatch::~RegistryWatch() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

SharedRegistry RegistryWatch::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

void RegistryWatch::refresh(std::string name, std::function<void()> done) {
  {
    std::lock_guard lock(mu_);
    asked_.push_back({std::move(name), std::move(done)});
  }
  cv_.notify_all();
}

void RegistryWatch::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    // The predicate ends the wait early for a stop or a request. A timeout goes on with nothing
    // asked, which is the periodic look.
    cv_.wait_for(lock, every_, [&] { return stopping_ || !asked_.empty(); });
    if (stopping_) return;
    std::vector<Asked> asked;
    asked.swap(asked_);
    // Released for the disk work, so current() and refresh() do not wait on it, and because
    // check() locks mu_ itself. A refresh() arriving meanwhile lands in the emptied asked_ and
    // gets the next look.
    lock.unlock();
    std::vector<std::string> names;
    for (const auto& a : asked) {
      if (!a.name.empty()) names.push_back(a.name);
    }
    check(names, false);
    // Called without the lock, so a done may call current() or refresh().
    for (auto& a : asked) a.done();
    lock.lock();
  }
}

void RegistryWatch::check(const std::vector<std::string>& asked, bool first) {
  std::vector<std::string> removed;
  bool changed = readRegistry(removed);
  // checkFolders stands on the left of the || so that it runs even when the registry changed. It
  // comes second because it needs models_, which readRegistry leaves non-null.
  changed = checkFolders(asked) || changed;
  if (!changed && !first) return;
  auto next = std::make_shared<RegistrySnapshot>();
  next->models = models_;
  for (const auto& [name, w] : watched_) next->estimates.emplace(name, w.bytes);
  {
    std::lock_guard lock(mu_);
    current_ = next;
  }
  // current_ is already the new snapshot here and mu_ is free, so the callback may call current()
  // and sees what it was given.
  if (!first && published_) published_(std::move(next), std::move(removed));
}

// A new reading of config.json when it changed. One that cannot be read or parsed (being
// replaced, or broken by a hand) leaves the last one served, and is read again next time.
bool RegistryWatch::readRegistry(std::vector<std::string>& removed) {
  auto read = config_.read();
  if (!read) {
    // If the very first reading fails, an empty map stands in, since checkFolders uses models_
    // without a null test.
    if (!models_) models_ = std::make_shared<const std::map<std::string, RegistrySnapshot::Listed>>();
    return false;
  }
  if (models_ && read->version == version_) return false;
  version_ = read->version;
  auto next = std::make_shared<std::map<std::string, RegistrySnapshot::Listed>>();
  for (const auto& [name, model] : read->config->Models) {
    RegistrySnapshot::Listed listed{model, 0};
    const RegistrySnapshot::Listed* before = nullptr;
    if (models_) {
      if (auto it = models_->find(name); it != models_->end()) before = &it->second;
    }
    // A model whose path is unchanged keeps its date without another look at the disk; a new or
    // moved one is stamped now.
    listed.created = before && before->model.Path == model.Path ? before->created : createdOf(model.Path);
    next->emplace(name, std::move(listed));
  }
  if (models_) {
    // Going from {a,b} to {b,c} reports a. The first reading has nothing to compare with and
    // reports none.
    for (const auto& [name, _] : *models_) {
      if (!next->contains(name)) removed.push_back(name);
    }
  }
  models_ = std::move(next);
  return true;
}

// The models in use and asked for are estimated, again whenever their folder or registered path
// changed; the others are forgotten after a while.
bool RegistryWatch::checkFolders(const std::vector<std::string>& asked) {
  const auto now = Clock::now();
  std::set<std::string> live(asked.begin(), asked.end());
  if (inUse_) {
    for (auto& name : inUse_()) live.insert(std::move(name));
  }
  bool changed = false;
  for (const auto& name : live) {
    // Only registered names are watched. A new entry starts with estimated false, so the loop
    // below measures it in this same look.
    if (models_->contains(name)) watched_[name].used = now;
  }
  for (auto it = watched_.begin(); it != watched_.end();) {
    const auto listed = models_->find(it->first);
    // A live name was just stamped with now, so only one idle for over ten seconds, or no longer
    // registered, is dropped. That counts as a change, so the next snapshot loses its estimate.
    if (listed == models_->end() || now - it->second.used > kForgetAfter) {
      it = watched_.erase(it);
      changed = true;
      continue;
    }
    Watched& w = it->second;
    const auto& model = listed->second.model;
    // Stamped before the files are listed, so a change to the folder during the listing differs
    // from the kept stamp and is caught next time. A missing folder is kept as nullopt, so it is
    // measured once and again when it returns.
    auto stamp = platform::pathStamp(model.Path);
    std::optional<platform::FileStamp> folder = stamp ? std::optional(*stamp) : std::nullopt;
    if (!w.estimated || w.path != model.Path || w.folder != folder) {
      w.path = model.Path;
      w.folder = folder;
      w.bytes = estimateModel(model, kvGB_);
      w.estimated = true;
      changed = true;
    }
    ++it;
  }
  return changed;
}

}  // namespace tarvinel::server
