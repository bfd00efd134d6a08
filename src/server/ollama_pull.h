// Ollama's /api/pull in front of the library: a catalog name, or hf.co/ORG/REPO for a hub
// repository, pulled as pull and hf pull pull it (the same lock, transfer and verification),
// each file's progress told as Ollama tells a layer's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "home/app.h"
#include "releases/manifest.h"

namespace tarvinel::server::ollama {

// What the answer says to a client that pulls through a gateway without a key.
inline constexpr const char* kPullNeedsKey = "pulls through the API need tarvinel serve --all --api-key-file";

// The request: the model ("model", or "name" as the libraries send it) and whether to stream
// (the default). Fails with the 400's message, naming the member.
struct PullAsk {
  std::string model;
  bool stream = true;
};
Result<PullAsk> pullRequest(const Json& request);

// The hub reference a name pulls, when it names one: what follows hf.co/, or a link to the hub
// (huggingface.co/ORG/REPO, with or without https://, a /tree/ revision too).
std::optional<std::string> hubReference(const std::string& model);

// The status a pull that failed before its answer began is answered with: 409 while another
// operation holds the lock, 404 for a name neither the catalog nor the hub knows, 400 for a
// reference that does not parse or a model that cannot be run, 507 without the disk space, 502
// when the release service or the hub fails, 500 for the rest.
unsigned pullStatus(const Error& e);

// The progress lines of one pull: {"status":"pulling <file>","digest","total","completed"} for
// each file at the first report, then for each whose bytes grew.
class PullLines {
 public:
  explicit PullLines(const releases::ModelRelease& model);
  std::string lines(const std::vector<std::int64_t>& done);

 private:
  std::vector<std::string> starts_;  // each file's line up to its "completed" figure
  std::vector<std::int64_t> told_;
};

// A whole pull on the calling thread: the lock, the model's files, the transfer and the
// registration. progress receives each report's lines.
Result<void> runPull(const Context& ctx, const App& app, const std::string& model,
                     const std::function<void(std::string)>& progress);

// The pulls under way, each on a thread of its own under a context that cancel() ends; the
// destructor waits for them.
class PullThreads {
 public:
  PullThreads() = default;
  PullThreads(const PullThreads&) = delete;
  PullThreads& operator=(const PullThreads&) = delete;
  ~PullThreads();

  // A context for the next pull's work: cancel() ends it too.
  Context context() const { return root_.child(); }
  void start(std::function<void()> work);
  void cancel() const { root_.cancel(); }

 private:
  struct Job {
    std::thread thread;
    std::atomic<bool> finished{false};
  };
  Context root_;
  std::mutex mu_;
  std::list<std::unique_ptr<Job>> jobs_;
};

}  // namespace tarvinel::server::ollama
