/*
 * Turns each effect the dashboard asks for into calls on the library, releases, hub, server and
 * system code, and folds the outcome, failures included, into one message. run picks the handler
 * by the effect's type: free functions serve the effects that need only the app and context,
 * members those that share state. That state is a cached configuration, the newest snapshot's
 * number, the verify counters and a locked table of running downloads. Long tasks answer only when
 * they end; meanwhile snapshots on other threads read how far they have come, and a pause reaches
 * a pull through the table.
 */
#include "tui/effects.h"

#include "core/build_info.h"
#include "core/overloaded.h"
#include "core/text.h"
#include "dashboard/update.h"
#include "home/config.h"
#include "hub/hub.h"
#include "library/discovery.h"
#include "library/registry.h"
#include "library/sizes.h"
#include "platform/sockets.h"
#include "releases/catalog.h"
#include "releases/downloader.h"
#include "releases/manifest.h"
#include "releases/removal.h"
#include "releases/runtime.h"
#include "releases/verify.h"
#include "server/control.h"
#include "server/serve.h"
#include "system/system.h"

namespace tarvinel::tui {

namespace d = dashboard;
namespace e = dashboard::effect;

namespace {

// The done text goes out on failure too, so the receiver has to look at the error, not the text,
// to tell the two apart.
d::Msg taskResult(const std::string& done, const Result<void>& result) {
  if (!result) return d::ResultMsg{done, result.error()};
  return d::ResultMsg{done, std::nullopt};
}

d::Msg catalog(const Context& ctx, const App& app) {
  auto release = releases::Release(ctx, app);
  if (!release) return d::CatalogMsg{{}, release.error()};
  // Only the Models member is moved from, so Version can still be read from the release
  // afterwards.
  return d::CatalogMsg{std::move(release->Models), std::nullopt, release->Version};
}

d::Msg hubSearch(const Context& ctx, const App& app, const e::HubSearch& h) {
  // The search is copied into the answer first, so that results and failures alike can be matched
  // to the search that asked.
  d::HubResultsMsg msg{h.search};
  auto found = hub::HFSearch(ctx, app, h.query, 20);
  if (!found) {
    msg.err = found.error();
    return msg;
  }
  for (const auto& r : *found) msg.results.push_back({r.Repository, r.Downloads, r.Likes});
  return msg;
}

// The verdict and the size as hub inspect gives them, without fetching the files a pull would.
d::Msg hubCheck(const Context& ctx, const App& app, const e::HubCheck& h) {
  d::HubCheckedMsg msg{h.search, h.index, {h.repository}};
  d::HubResult& r = msg.result;
  auto inspected = hub::HFInspect(ctx, app, h.repository, false);
  if (!inspected) {
    // A failure is kept inside the one repository's result rather than as an error of the whole
    // message.
    r.check = d::HubResult::Check::Failed;
    r.reason = inspected.error().text();
    return msg;
  }
  const auto& [model, release] = *inspected;
  // Done says that the inspection finished, not that the model can run: an unsupported model is
  // Done as well, with supported false and its reason beside it.
  r.check = d::HubResult::Check::Done;
  r.supported = model.Supported;
  r.reason = model.Reason;
  r.bytes = model.Bytes;
  r.release = release;
  // Name and Repository come from the inspected model and must be set after the release is
  // assigned, which would overwrite them.
  r.release.Name = model.Name;
  r.release.Repository = model.Repository;
  return msg;
}

d::Msg importLocal(const App& app) {
  auto added = library::ImportDiscovered(app);
  // Worded before the error is looked at, so a failed import carries the text for 0 models beside
  // its error.
  std::string message = d::importMessage(added ? *added : 0);
  if (!added) return d::ResultMsg{message, added.error()};
  return d::ResultMsg{message, std::nullopt};
}

}  // namespace

// config_ is built from the member app_, since the parameter has been moved from by then. This
// relies on app_ being declared before config_ in the class.
SystemEffects::SystemEffects(App app, Context ctx) : app_(std::move(app)), ctx_(std::move(ctx)), config_(app_) {}

std::optional<d::Msg> SystemEffects::run(const d::Effect& effect) {
  // Each effect type has its own lambda, so a type added to the variant needs one here before this
  // compiles. The return types are spelled out because std::visit wants the same one from every
  // handler.
  return std::visit(
      Overloaded{
          [&](const e::Snapshot& s) -> std::optional<d::Msg> { return snapshot(s); },
          [&](const e::LoadCatalog&) -> std::optional<d::Msg> { return catalog(ctx_, app_); },
          [&](const e::DetectSystem&) -> std::optional<d::Msg> {
            return d::SystemMsg{system::detect(ctx_, app_.Home)};
          },
          [&](const e::StartServer& s) -> std::optional<d::Msg> { return startServer(s); },
          [&](const e::StopServer& s) -> std::optional<d::Msg> { return taskResult(s.done, server::Stop(ctx_, app_)); },
          [&](const e::Pull& p) -> std::optional<d::Msg> { return pull(p); },
          [&](const e::ImportLocal&) -> std::optional<d::Msg> { return importLocal(app_); },
          [&](const e::UpdateTarvinel& u) -> std::optional<d::Msg> { return update(u); },
          [&](const e::AddModel& a) -> std::optional<d::Msg> {
            auto path = library::expandHome(app_, a.path);
            if (!path) return taskResult(a.done, fail(path.error()));
            auto added = library::AddModel(app_, *path, "");
            if (!added) return d::ResultMsg{a.done, added.error()};
            // The name is the one in the library's record of the new model, not one worked out
            // from the typed path.
            return d::ResultMsg{a.done, std::nullopt, added->Name};
          },
          [&](const e::SetModelsDir& s) -> std::optional<d::Msg> {
            return taskResult(s.done, library::SetModelsDirectory(app_, s.path));
          },
          [&](const e::CancelPull& c) -> std::optional<d::Msg> {
            // A pause has no answer of its own: the pull it ends returns the message.
            cancelPull(c.download);
            return std::nullopt;
          },
          [&](const e::Sizes& s) -> std::optional<d::Msg> {
            // These are views of the paths held by the effect, not copies, so they must not
            // outlive it.
            std::vector<std::string_view> folders;
            folders.reserve(s.models.size());
            for (const auto& m : s.models) folders.push_back(m.Path);
            auto measured = library::folderSizes(app_, folders);
            auto sizes = std::make_shared<std::vector<std::int64_t>>(measured.size());
            // A folder that could not be measured becomes -1, which keeps 0 free for a folder that
            // is really empty: 500 and no value become 500 and -1.
            for (std::size_t i = 0; i < measured.size(); ++i) (*sizes)[i] = measured[i].value_or(-1);
            return d::SizesMsg{s.version, s.models, std::move(sizes)};
          },
          [&](const e::RemovalCheck& r) -> std::optional<d::Msg> { return removalCheck(r); },
          [&](const e::RemoveModel& r) -> std::optional<d::Msg> { return removeModel(r); },
          [&](const e::VerifyModel& v) -> std::optional<d::Msg> { return verifyModel(v); },
          [&](const e::FindPartial& f) -> std::optional<d::Msg> { return findPartial(f); },
          [&](const e::HubSearch& h) -> std::optional<d::Msg> { return hubSearch(ctx_, app_, h); },
          [&](const e::HubCheck& h) -> std::optional<d::Msg> { return hubCheck(ctx_, app_, h); },
      },
      effect);
}

// Status, library version and error are compared on each reading. Progress, verify and log figures
// count only where the reading was asked to fill them in; otherwise their unset values would look
// like a change and wake the watch for nothing.
bool watchSees(const d::SnapshotMsg& msg, const e::Snapshot& shown) {
  if (msg.status != shown.status || msg.libraryVersion != shown.libraryVersion) return true;
  // Compared as text with no error as empty text, so an error that clears is news just as one that
  // appears.
  if ((msg.err ? msg.err->text() : "") != shown.error) return true;
  if (shown.downloading && msg.progressBytes != shown.progressBytes) return true;
  if (shown.verifying && msg.verifyDone != shown.verifyDone) return true;
  return msg.logTail && *msg.logTail != shown.log;
}

std::optional<d::Msg> answerSnapshot(const e::Snapshot& s, std::atomic<int>& newest, const std::function<bool()>& wait,
                                     const std::function<d::SnapshotMsg()>& read) {
  int seen = newest.load();
  // Raises newest to this number unless a higher one is there. A failed exchange reloads seen, so
  // the loop ends either with the number stored or with a newer one found: with newest at 5,
  // number 7 is stored, and a late 6 then leaves 7 alone.
  while (seen < s.seq && !newest.compare_exchange_weak(seen, s.seq)) {}
  // A plain snapshot is answered even when a newer one exists, but its number has already been
  // recorded above and so ends older watches.
  if (!s.watch) return read();
  for (;;) {
    if (!wait()) return std::nullopt;
    // Looked at after the wait and before the read, so a replaced watch lingers for at most one
    // wait and does not read again. The comparison is strict because newest normally equals this
    // watch's own number.
    if (newest.load() > s.seq) return std::nullopt;
    d::SnapshotMsg msg = read();
    if (watchSees(msg, s)) return msg;
  }
}

bool untilNextSecond(const Context& ctx) {
  // The part of the current second already gone: 0.3 s into it, the sleep is 0.7 s. Exactly on a
  // second the remainder is 0 and the sleep a full second, so a watch cannot spin without waiting.
  auto into = d::WallClock::now().time_since_epoch() % std::chrono::seconds(1);
  return static_cast<bool>(ctx.sleep(std::chrono::seconds(1) - into));
}

std::optional<d::Msg> SystemEffects::snapshot(const e::Snapshot& s) {
  return answerSnapshot(
      s, newestSnapshot_, [this] { return untilNextSecond(ctx_); }, [&] { return read(s); });
}

d::SnapshotMsg SystemEffects::read(const e::Snapshot& s) {
  d::SnapshotMsg msg;
  msg.seq = s.seq;
  msg.time = d::WallClock::now();
  // A configuration that cannot be read does not stop the reading: the status and the other
  // figures are still filled in, and the error travels with them.
  auto config = config_.read();
  msg.status = server::currentStatus(ctx_, app_);
  if (!config) {
    msg.err = config.error();
  } else if (config->version == s.libraryVersion) {
    // The record already shows this version, so the models and settings are left out and the flag
    // tells the receiver to keep its own.
    msg.libraryVersion = config->version;
    msg.libraryUnchanged = true;
  } else {
    msg.libraryVersion = config->version;
    msg.config.ModelsDir = config->config->ModelsDir;
    msg.config.Runtime = config->config->Runtime;
    msg.models = d::ModelList(config->config);
  }
  if (s.downloading) {
    // Where the pull puts the model, by the configuration it read when it started.
    msg.progressName = s.downloading->Name;
    const records::Config& where = config ? *config->config : msg.config;
    msg.progressBytes =
        releases::modelDownloadBytes(library::modelDestination(app_, where, s.downloading->Name), *s.downloading);
  }
  if (s.logTail) msg.logTail = server::logEnd(app_, 256 * 1024);
  if (s.verifying) {
    msg.verifyTotal = verifyTotal_.load();
    msg.verifyDone = verifyDone_.load();
  }
  return msg;
}

std::optional<d::Msg> SystemEffects::findPartial(const e::FindPartial& f) {
  auto read = config_.read();  // the snapshots' reading, not one more copy of a large library
  // No answer here, because the snapshots read the same cache and report its error themselves.
  if (!read) return std::nullopt;
  const records::Config& config = *read->config;
  for (const auto& entry : f.entries) {
    // A registered model is not an unfinished download, whatever its folder holds.
    if (config.Models.count(entry.Name)) continue;
    std::int64_t bytes = releases::modelDownloadBytes(library::modelDestination(app_, config, entry.Name), entry);
    // The first entry with bytes wins and the rest are not measured: with 0, 0 and 500 bytes the
    // third is offered.
    if (bytes > 0) return d::PartialFoundMsg{entry.Name, bytes};
  }
  return std::nullopt;
}

d::Msg SystemEffects::removalCheck(const e::RemovalCheck& r) {
  d::RemovalMsg msg{r.name};
  auto config = readConfig(app_);
  if (!config) {
    msg.refusal = config.error().text();
    return msg;
  }
  // Three outcomes: the judgement itself fails, it refuses, or it allows. Only the last sets
  // deletable and the size; the others leave deletable unset and explain themselves in refusal.
  auto judged = releases::judgeDeletion(app_, *config, r.name);
  if (!judged) {
    msg.refusal = judged.error().text();
  } else if (judged->refusal != releases::FolderDeletion::Refusal::None) {
    msg.refusal = judged->reason(false);  // the popup shows the folder on a line of its own
  } else {
    msg.bytes = judged->Bytes;
    msg.deletable = true;
  }
  return msg;
}

d::Msg SystemEffects::removeModel(const e::RemoveModel& r) {
  if (!r.deleteFiles) {
    auto removed = library::RemoveModel(app_, r.name);
    return taskResult("Removed " + r.name + " from Library. Its files stay on disk.", removed);
  }
  // The server's status is asked for at this moment, not taken from what the dashboard shows,
  // which may be a second or more old.
  auto deleted = releases::DeleteModel(app_, r.name, server::currentStatus(ctx_, app_));
  if (!deleted) return d::ResultMsg{"", deleted.error()};
  return d::ResultMsg{strprintf("Removed %s and deleted its files (%.2f GiB freed).", r.name,
                                gib(static_cast<std::uint64_t>(deleted->Bytes))),
                      std::nullopt};
}

d::Msg SystemEffects::verifyModel(const e::VerifyModel& v) {
  d::VerifiedMsg msg{v.name};
  auto report = releases::Verify(ctx_, app_, {v.name}, [this](std::int64_t done, std::int64_t total) {
    verifyTotal_.store(total);
    // Readers report out of order: the figure only grows.
    std::int64_t shown = verifyDone_.load();
    // Stores done only while it is larger than the figure shown: with 300 shown, a late 200
    // changes nothing and 400 replaces it. A failed exchange reloads shown, so a larger figure
    // from another reader stands.
    while (shown < done && !verifyDone_.compare_exchange_weak(shown, done)) {}
  });
  // Both counters go back to zero before the report is looked at, so a failed verify clears them
  // too. As the figure above only grows, a leftover would hide the next verify's smaller figures.
  // The counters serve one verify at a time.
  verifyDone_.store(0);
  verifyTotal_.store(0);
  if (!report) {
    msg.err = report.error();
    return msg;
  }
  // One name was asked for, so its report is the first.
  const auto& m = report->Models.at(0);
  msg.files = static_cast<int>(m.Files.size());
  if (m.Status == "unrecorded") {
    msg.note = "No download record: it was added or imported, not downloaded, so there is nothing to check.";
  } else if (m.Files.empty() && !m.Message.empty()) {
    msg.note = "Could not check: " + m.Message;
  }
  // Only files that are not ok are listed, while msg.files counts them all. A status without
  // wording of its own below is shown as it stands.
  for (const auto& f : m.Files) {
    if (f.Status == "ok") continue;
    std::string what = f.Status == "checksum_mismatch" ? "checksum mismatch"
                       : f.Status == "wrong_size"      ? strprintf("%d bytes, expected %d", f.Size, f.ExpectedSize)
                       : f.Status == "unreadable"      ? "unreadable: " + f.Detail
                                                       : f.Status;
    msg.bad.push_back(f.Name + ": " + what);
  }
  return msg;
}

// The server on the port asked for; a port another program holds is answered with the next free
// one, for the dashboard to offer.
d::Msg SystemEffects::startServer(const e::StartServer& s) {
  server::ServeRequest request;
  request.model = s.model;
  request.port = s.port;
  request.detach = true;
  auto started = server::serve(ctx_, app_, request, {});
  // Only a taken port leads to an offer; other failures go out below with their own error.
  if (!started && errorCode(started.error()) == "port_in_use") {
    // Tries up to 100 ports above the one asked for and stops at the highest valid number: 8080
    // tries 8081 to 8180, 65500 tries 65501 to 65535, and 65535 tries none.
    for (int p = s.port + 1; p <= std::min(s.port + 100, 65535); ++p) {
      if (platform::loopbackPortFree(p)) return d::PortTakenMsg{s.port, p};
    }
    // Port 0 tells the dashboard that no free port was found to offer.
    return d::PortTakenMsg{s.port, 0};
  }
  return taskResult(s.done, started);
}

// The update, and what it changed: the runtime's and the program's versions before and after.
d::Msg SystemEffects::update(const e::UpdateTarvinel& u) {
  auto before = readConfig(app_);
  // An unreadable configuration counts as no runtime, which the message words as "none".
  std::string runtimeBefore = before ? before->Runtime : "";
  if (auto s = releases::Update(ctx_, app_, true); !s) return d::ResultMsg{u.done, s.error()};
  auto after = readConfig(app_);
  std::string release = after ? after->Runtime : "";
  std::string program(buildVersion());
  std::vector<std::string> changes;
  if (release != runtimeBefore)
    changes.push_back("runtime " + (runtimeBefore.empty() ? "none" : runtimeBefore) + " → " + release);
  // The program is compared by the version now running. With program 1.0 and the runtime going
  // from 1.0 to 1.1, both changes are listed; had the runtime been at 1.1 already, only the
  // program's would be.
  if (release != program) changes.push_back("Tarvinel " + program + " → " + release);
  if (changes.empty()) return d::ResultMsg{"Tarvinel and its runtime are up to date (" + release + ").", std::nullopt};
  // A newer program takes effect only in a new process, hence the reopening; if the runtime alone
  // changed, starting a model is enough.
  std::string use = release != program ? " Reopen Tarvinel to use it." : " Start your model to use it.";
  return d::ResultMsg{"Updated " + join(changes, ", ") + "." + use, std::nullopt};
}

d::Msg SystemEffects::pull(const e::Pull& p) {
  // A child context, so a pause ends this download alone while the end of the dashboard's context
  // ends it too. The table holds a copy, through which cancelPull reaches this one.
  Context download = ctx_.child();
  {
    // Registering and looking for an early pause happen under one lock. A pause therefore either
    // came before and is found in pausedEarly_, or comes later and finds the context; split in
    // two, it could slip between them.
    std::lock_guard lock(mu_);
    downloads_.insert_or_assign(p.download, download);
    // A pause asked for before this thread got here.
    if (pausedEarly_.erase(p.download) > 0) download.cancel();
  }
  // Runs without the lock, so that a pause and other pulls can get at the table during the
  // transfer. A hub repository, when given, takes precedence over the catalog model.
  auto result = p.hub.empty() ? releases::Pull(download, app_, p.model, 0) : hub::HFPull(download, app_, p.hub, "", {});
  {
    std::lock_guard lock(mu_);
    downloads_.erase(p.download);
  }
  // The result is already in hand, so ending the child context here cannot turn a success into a
  // cancellation.
  download.cancel();
  return taskResult(p.done, result);
}

// Returns without waiting for the transfer to stop. A number not in the table is remembered, for
// the pull to find when it registers.
void SystemEffects::cancelPull(int download) {
  std::lock_guard lock(mu_);
  if (auto it = downloads_.find(download); it != downloads_.end()) {
    it->second.cancel();
  } else {
    pausedEarly_.insert(download);
  }
}

}  // namespace tarvinel::tui
