/*
 * Stores a preview's config, models and server status as one JSON object on disk and turns it back
 * into a PreviewSession. Reading goes from file text to a JSON object to the typed session, and
 * the first step that fails ends it. A plain read takes no lock. A change holds the lock from
 * before its read until after its write, and carries the raw JSON along with the typed session so
 * the write can build on it.
 */
#include "tui/preview_session.h"

#include <cerrno>
#include <thread>

#include "core/json.h"
#include "home/config.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/user.h"
#include "server/control.h"

namespace tarvinel::tui {

using dashboard::PreviewSession;

namespace {

// Another preview holds the lock only for the moment of its write; wait for it that long rather
// than lose this preview's change.
constexpr auto kLockWait = std::chrono::seconds(1);

// Tries at least once, then every 10 ms until the deadline. Only a failure without an errno counts
// as a lock held elsewhere; one with an errno is returned at once, since waiting would not cure
// it.
Result<platform::FileLock> lockSession(const std::string& path) {
  auto deadline = Clock::now() + kLockWait;
  while (true) {
    auto lock = platform::lockFile(path + ".lock");
    if (lock || Clock::now() >= deadline || errnoOf(lock.error()) != 0) return lock;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool missing(const Error& err) { return errnoOf(err) == ENOENT; }

// Starts from the object that was read, so other top-level keys survive; the three known keys are
// replaced whole.
Json toJSON(const PreviewSession& s, const Json& unknown) {
  Json j = unknown.is_object() ? unknown : Json::object();
  j["config"] = tarvinel::toJSON(s.config);
  Json models = Json::array();
  for (const auto& m : s.models) models.push_back(tarvinel::toJSON(m));
  j["models"] = std::move(models);
  j["server"] = server::toJSON(s.server);
  return j;
}

// The session file as JSON (an empty object when there is none yet).
Result<Json> readSessionJSON(const std::string& path) {
  auto text = platform::readFile(path, kMaxPreviewSession);
  if (!text) return fail(text.error());
  auto parsed = parseJSON(*text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object())
    return fail(errorf("json: cannot unmarshal %s into a preview session", parsed->type_name()));
  return parsed;
}

// An absent or null key leaves that member at its default, while one bad model fails the whole
// session.
Result<PreviewSession> sessionFromJSON(const Json& j) {
  PreviewSession s;
  if (auto it = j.find("config"); it != j.end() && !it->is_null()) {
    auto config = configFromJSON(*it);
    if (!config) return fail(config.error());
    s.config = std::move(*config);
  }
  if (auto it = j.find("models"); it != j.end() && !it->is_null()) {
    if (!it->is_array())
      return fail(errorf("json: cannot unmarshal %s into member \"models\" of type list", it->type_name()));
    for (const auto& value : *it) {
      auto m = modelFromJSON(value);
      if (!m) return fail(m.error());
      s.models.push_back(std::move(*m));
    }
  }
  if (auto it = j.find("server"); it != j.end() && !it->is_null()) {
    auto status = server::statusFromJSON(*it);
    if (!status) return fail(status.error());
    s.server = std::move(*status);
  }
  return s;
}

}  // namespace

Result<std::string> previewSessionPath() {
  std::string dir = platform::getEnv("TARVINEL_PREVIEW_HOME");
  if (dir.empty()) {
    auto cache = platform::userCacheDir();
    if (!cache) return fail(cache.error());
    dir = platform::joinPath(*cache, "tarvinel-preview");
  }
  return platform::joinPath(dir, "session.json");
}

Result<std::optional<PreviewSession>> readPreviewSession(const std::string& path) {
  auto j = readSessionJSON(path);
  if (!j) {
    if (missing(j.error())) return std::optional<PreviewSession>();
    return fail(wrap("read preview session", j.error()));
  }
  auto session = sessionFromJSON(*j);
  if (!session) return fail(wrap("read preview session", session.error()));
  return std::optional<PreviewSession>(std::move(*session));
}

Result<PreviewSession> changePreviewSession(const std::string& path, const PreviewSession& start,
                                            const std::function<void(PreviewSession&)>& change) {
  // The lock file sits beside the session file, so the folder has to exist before locking.
  if (auto made = platform::mkdirAll(platform::dirName(path), 0700); !made) return fail(made.error());
  auto lock = lockSession(path);
  if (!lock) return fail(lock.error());
  Json current = Json::object();
  if (auto read = readSessionJSON(path)) {
    current = std::move(*read);
  } else if (!missing(read.error())) {
    // An unreadable or malformed file stops the change here, so it is not overwritten with
    // defaults.
    return fail(read.error());
  }
  auto merged = sessionFromJSON(current);
  if (!merged) return fail(merged.error());
  // A file that holds no library or settings yet gets the ones the preview started with: a
  // server start must never leave an empty library behind.
  auto holds = [&current](const char* key) { return current.contains(key) && !current[key].is_null(); };
  // The raw JSON is asked because the typed session cannot tell an absent list from an empty one:
  // "models": [] stays empty, while null or no key takes start's models.
  if (!holds("config")) merged->config = start.config;
  if (!holds("models")) merged->models = start.models;
  change(*merged);
  // Set after the callback, so it overrides any Ready value the callback chose.
  merged->server.Ready = merged->server.Running;
  if (auto written = platform::atomicJSON(path, toJSON(*merged, current)); !written) return fail(written.error());
  return merged;
}

}  // namespace tarvinel::tui
