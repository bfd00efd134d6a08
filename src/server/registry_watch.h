// The registry as the gateway serves it: an immutable snapshot of the registered models and of
// what the ones in use are expected to take, rebuilt on a thread of its own and handed over
// whole, so that the gateway's loop and the engine pool never read the disk to answer a request.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "home/app.h"
#include "home/config.h"
#include "platform/files.h"

namespace tarvinel::server {

struct RegistrySnapshot {
  struct Listed {
    tarvinel::Model model;
    std::int64_t created = 0;  // seconds since the epoch: when its folder last changed
  };
  // Shared by the snapshots of one reading of config.json: a snapshot that only changes an
  // estimate does not copy the registry.
  std::shared_ptr<const std::map<std::string, Listed>> models;
  // Bytes, for the models in use or asked for lately: their weight files and the KV budget.
  std::map<std::string, std::int64_t> estimates;

  const Listed* find(const std::string& name) const;
  std::optional<std::int64_t> estimate(const std::string& name) const;
};
using SharedRegistry = std::shared_ptr<const RegistrySnapshot>;

// What a model is expected to take: its weight files and the KV budget. Lists its folder.
std::int64_t estimateModel(const tarvinel::Model& model, double kvGB);

// Watches config.json and the folders of the models in use, about once a second (an idle
// gateway does no more than stat config.json), and publishes a new snapshot when either changed.
//
// Threads: current() and refresh() may be called from any thread and never block on the disk.
// inUse and published are called on the watch's own thread, never from within a call of the
// caller's; published comes before the done of the refresh whose check made the snapshot.
class RegistryWatch {
 public:
  // The names of the models the engine pool holds (loaded, loading or asked for): their
  // folders are watched.
  using InUse = std::function<std::vector<std::string>()>;
  // A new snapshot; removed: the names registered in the last one and not in this one.
  using Published = std::function<void(SharedRegistry snapshot, std::vector<std::string> removed)>;

  // Reads the registry once before it returns, so that current() holds it from the start.
  RegistryWatch(App app, double kvGB, InUse inUse, Published published,
                Clock::duration every = std::chrono::seconds(1));
  ~RegistryWatch();
  RegistryWatch(const RegistryWatch&) = delete;
  RegistryWatch& operator=(const RegistryWatch&) = delete;

  SharedRegistry current() const;
  // Checks config.json now rather than at the next second, and estimates name when it is
  // registered and not estimated yet (an empty name asks for the check alone); done is called
  // once that is in current(), on the watch's thread.
  void refresh(std::string name, std::function<void()> done);

 private:
  struct Asked {
    std::string name;
    std::function<void()> done;
  };
  // What the watch knows of a model it estimated.
  struct Watched {
    std::string path;
    std::optional<platform::FileStamp> folder;
    std::int64_t bytes = 0;
    bool estimated = false;
    Clock::time_point used;  // last in use, or asked for
  };
  void run();
  // One look: config.json, then the folders of the models in use and asked for.
  void check(const std::vector<std::string>& asked, bool first);
  bool readRegistry(std::vector<std::string>& removed);
  bool checkFolders(const std::vector<std::string>& asked);

  App app_;
  double kvGB_;
  InUse inUse_;
  Published published_;
  Clock::duration every_;
  ConfigCache config_;
  // The watch thread's own.
  std::uint64_t version_ = 0;
  std::shared_ptr<const std::map<std::string, RegistrySnapshot::Listed>> models_;
  std::map<std::string, Watched> watched_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  SharedRegistry current_;
  std::vector<Asked> asked_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tarvinel::server
