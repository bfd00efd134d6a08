#include "dashboard/preview.h"

#include <cerrno>
#include <thread>

#include "core/json.h"
#include "dashboard/catalog_view.h"
#include "dashboard/dashboard.h"
#include "dashboard/program.h"
#include "dashboard/update.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/user.h"
#include "releases/catalog.h"
#include "server/spec.h"

namespace tarvinel::dashboard {

namespace {

// Another preview holds the lock only for the moment of its write; wait for it that long rather
// than lose this preview's change.
constexpr auto kLockWait = std::chrono::seconds(1);

Result<platform::FileLock> lockSession(const std::string& path) {
  auto deadline = Clock::now() + kLockWait;
  while (true) {
    auto lock = platform::lockFile(path + ".lock");
    if (lock || Clock::now() >= deadline || errnoOf(lock.error()) != 0) return lock;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool missing(const Error& err) { return errnoOf(err) == ENOENT; }

void keepSelection(Ui& ui, const std::vector<Model>& models) {
  std::optional<std::string> name;
  if (ui.selected >= 0 && ui.selected < static_cast<int>(ui.models.size())) name = ui.models[ui.selected].Name;
  ui.models = models;
  ui.selected = ui.models.empty() ? 0 : std::clamp(ui.selected, 0, static_cast<int>(ui.models.size()) - 1);
  if (!name) return;
  for (int i = static_cast<int>(ui.models.size()) - 1; i >= 0; --i) {
    if (ui.models[static_cast<std::size_t>(i)].Name == *name) {
      ui.selected = i;
      return;
    }
  }
}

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
  if (!parsed->is_object()) return fail(errorf("json: cannot unmarshal %s into a preview session", parsed->type_name()));
  return parsed;
}

Result<PreviewSession> sessionFromJSON(const Json& j) {
  PreviewSession s;
  if (auto it = j.find("config"); it != j.end() && !it->is_null()) {
    auto config = configFromJSON(*it);
    if (!config) return fail(config.error());
    s.config = std::move(*config);
  }
  if (auto it = j.find("models"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail(errorf("json: cannot unmarshal %s into member \"models\" of type list", it->type_name()));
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

void previewNotice(Ui& ui, std::string text) {
  ui.notice = std::move(text);
  ui.noticeError = false;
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

Result<PreviewSession> readPreviewSession(const std::string& path) {
  auto j = readSessionJSON(path);
  if (!j) return fail(j.error());
  return sessionFromJSON(*j);
}

Result<void> loadPreviewSession(Ui& ui) {
  if (ui.previewStatePath.empty()) return {};
  auto session = readPreviewSession(ui.previewStatePath);
  if (!session) {
    if (missing(session.error())) return {};
    return fail(wrap("read preview session", session.error()));
  }
  ui.config = std::move(session->config);
  ui.status = std::move(session->server);
  keepSelection(ui, session->models);
  return {};
}

Result<void> savePreviewSession(const Ui& ui, bool includeServer) {
  const std::string& path = ui.previewStatePath;
  if (path.empty()) return {};
  if (auto made = platform::mkdirAll(platform::dirName(path), 0700); !made) return made;
  auto lock = lockSession(path);
  if (!lock) return fail(lock.error());
  Json current = Json::object();
  if (auto read = readSessionJSON(path)) {
    current = std::move(*read);
  } else if (!missing(read.error())) {
    return fail(read.error());
  }
  auto session = sessionFromJSON(current);
  if (!session) return fail(session.error());
  // Only the part that changed is written over what another preview may have saved since the
  // last tick: a server start or stop writes the server, everything else the library and
  // settings. A file that holds no library or settings yet gets this preview's, whatever the
  // change: a server start must never leave an empty library behind.
  auto holds = [&current](const char* key) { return current.contains(key) && !current[key].is_null(); };
  if (includeServer) {
    session->server = ui.status;
    session->server.Ready = session->server.Running;
  }
  if (!includeServer || !holds("config")) session->config = ui.config;
  if (!includeServer || !holds("models")) session->models = ui.models;
  // Keys this program does not know stay as they were.
  return platform::atomicJSON(path, toJSON(*session, current));
}

void persistPreview(Ui& ui, bool includeServer) {
  if (auto saved = savePreviewSession(ui, includeServer); !saved) {
    ui.notice = "Could not save preview session: " + saved.error().text();
    ui.noticeError = true;
  }
}

Ui demoUI(const Context& ctx) {
  Ui ui;
  ui.a.Home = "/preview/tarvinel";
  ui.ctx = ctx;
  ui.demo = true;
  ui.navigate("library");
  if (auto catalog = releases::builtinCatalog()) ui.catalog = std::move(*catalog);
  ui.catalogLoaded = true;
  ui.system.OS = "darwin";
  ui.system.Arch = "arm64";
  ui.system.Chip = platform::hostName();
  ui.config.ModelsDir = "~/Models";
  ui.config.Runtime = "Preview";
  ui.models = {{"qwen3:0.6b", "~/Models/qwen3-0.6b", "qwen3"}};
  ui.now = WallClock::now();
  return ui;
}

Step demoTick(Ui ui) {
  if (auto loaded = loadPreviewSession(ui); !loaded) {
    ui.notice = loaded.error().text();
    ui.noticeError = true;
  }
  if (ui.downloading) {
    std::int64_t total = ui.downloading->Bytes();
    std::int64_t step = std::max<std::int64_t>((total + 5) / 6, 1);
    ui.downloadBytes += step;
    if (ui.downloadBytes >= total) {
      const auto& entry = *ui.downloading;
      ui.models.push_back({entry.Name, ui.config.ModelsDir + "/" + entry.Name, entry.ModelType});
      ui.completedDownload = entry.Name;
      ui.pausedDownload.clear();
      ui.downloading.reset();
      ui.busy = false;
      ui.operation.clear();
      ui.cancelDownload = nullptr;
      previewNotice(ui, "Download complete. Your model is ready in Library.");
      persistPreview(ui, false);
    }
  }
  if (ui.operation == "Starting server") {
    ui.status.Ready = true;
    ui.operation.clear();
    ui.busy = false;
    previewNotice(ui, "Server started.");
  }
  return {std::move(ui), pulse()};
}

void demoAction(Ui& ui, const std::string& action) {
  if (action == "download") {
    auto m = activeModel(ui);
    if (!m) return;
    if (ui.installed(m->Name)) {
      ui.navigate("library");
      return;
    }
    ui.downloadBytes = ui.pausedDownload == m->Name ? ui.pausedBytes : 0;
    ui.downloading = *m;
    ui.busy = true;
    ui.operation = "Downloading model";
    ui.cancelDownload = [] {};
    ui.completedDownload.clear();
    ui.pausedDownload.clear();
    ui.notice.clear();
  } else if (action == "cancel") {
    if (ui.downloading) {
      ui.pausedDownload = ui.downloading->Name;
      ui.pausedBytes = ui.downloadBytes;
    }
    ui.downloading.reset();
    ui.busy = false;
    ui.operation.clear();
    ui.cancelDownload = nullptr;
    previewNotice(ui, "Download paused. Choose Resume to continue.");
  } else if (action == "start") {
    auto m = activeModel(ui);
    if (!m || !ui.installed(m->Name)) return;
    ui.status = server::Status{};
    ui.status.Running = true;
    ui.status.Model = m->Name;
    ui.status.Endpoint = server::endpointFor(server::kDefaultPort);
    ui.status.Started = WallClock::now();
    ui.navigate("server");
    ui.operation = "Starting server";
    ui.busy = true;
    ui.notice.clear();
    persistPreview(ui, true);
  } else if (action == "stop") {
    ui.status = server::Status{};
    ui.operation.clear();
    previewNotice(ui, "Server stopped.");
    persistPreview(ui, true);
  }
}

Result<void> runDemo(const Context& ctx) {
  Context previewCtx = ctx.child();
  Ui ui = demoUI(previewCtx);
  auto path = previewSessionPath();
  if (!path) {
    previewCtx.cancel();
    return fail(path.error());
  }
  ui.previewStatePath = *path;
  if (auto loaded = loadPreviewSession(ui); !loaded) {
    previewCtx.cancel();
    return loaded;
  }
  auto result = runProgram(previewCtx, std::move(ui));
  previewCtx.cancel();
  return result;
}

}  // namespace tarvinel::dashboard
