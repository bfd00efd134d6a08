/*
 * Plays the dashboard's effects out against a session file, a given catalog and fixed replies.
 * Library, settings and server edits go through change into the file and reach the screen only
 * when a later read finds them there, so another preview's edits show up the same way. Downloads
 * exist as byte counts in partial_, which pull advances and read reports from another thread, both
 * under mu_. beat_ sets the pace of downloads, server starts and watches alike.
 */
#include "tui/preview_effects.h"

#include <algorithm>

#include "core/overloaded.h"
#include "dashboard/preview.h"
#include "platform/user.h"
#include "tui/preview_session.h"

namespace tarvinel::tui {

namespace d = dashboard;
namespace e = dashboard::effect;

namespace {

constexpr const char* kNoHub = "the preview does not search Hugging Face";

// Needs models sorted by name already and keeps them so. An equal name goes in behind the existing
// one and does not replace it: adding b to a, b, c gives a, b, b, c.
void insertByName(std::vector<records::Model>& models, records::Model m) {
  auto byName = [](const records::Model& a, const records::Model& b) { return a.Name < b.Name; };
  models.insert(std::upper_bound(models.begin(), models.end(), m, byName), std::move(m));
}

}  // namespace

// read_ begins as the start state, so a first reading that finds just that leaves the library's
// version at 1.
PreviewEffects::PreviewEffects(std::string session, std::vector<records::ModelRelease> catalog, Context ctx, Beat beat)
    : session_(std::move(session)),
      catalog_(std::move(catalog)),
      ctx_(std::move(ctx)),
      beat_(std::move(beat)),
      read_(d::previewStart()) {
  system_.OS = "darwin";
  system_.Arch = "arm64";
  system_.Chip = platform::hostName();
}

std::optional<d::Msg> PreviewEffects::run(const d::Effect& effect) {
  using Answer = std::optional<d::Msg>;
  return std::visit(
      Overloaded{
          [&](const e::Snapshot& s) -> Answer { return snapshot(s); },
          [&](const e::LoadCatalog&) -> Answer {
            return d::CatalogMsg{catalog_, std::nullopt};
          },
          [&](const e::DetectSystem&) -> Answer { return d::SystemMsg{system_}; },
          [&](const e::StartServer& s) -> Answer { return startServer(s); },
          [&](const e::StopServer&) -> Answer {
            return change("Server stopped.", [](d::PreviewSession& s) { s.server = records::Status{}; });
          },
          [&](const e::Pull& p) -> Answer { return pull(p); },
          [&](const e::ImportLocal&) -> Answer { return d::ResultMsg{"No additional cached models found."}; },
          [&](const e::UpdateTarvinel&) -> Answer { return d::ResultMsg{"Tarvinel is up to date."}; },
          [&](const e::AddModel& a) -> Answer {
            // Named after the text behind its last "/", with the text as its path, unexpanded.
            std::size_t slash = a.path.rfind('/');
            // "/models/tiny" gives "tiny"; text without a slash is the name as a whole.
            std::string name = slash == std::string::npos ? a.path : a.path.substr(slash + 1);
            d::ResultMsg added = change("Model added to Library.", [&](d::PreviewSession& s) {
              insertByName(s.models, {name, a.path, "qwen3"});
            });
            // The name is passed on only once the file is saved, so the dashboard is not pointed
            // at a model the session lacks.
            if (!added.err) added.added = name;
            return added;
          },
          [&](const e::SetModelsDir& m) -> Answer {
            return change("Download folder updated.", [&](d::PreviewSession& s) { s.config.ModelsDir = m.path; });
          },
          [&](const e::CancelPull& c) -> Answer {
            cancelPull(c.download);
            return std::nullopt;
          },
          [&](const e::Sizes& s) -> Answer {
            return d::SizesMsg{s.version, {}};
          },  // no folder is real
          [&](const e::RemovalCheck& r) -> Answer {
            return d::RemovalMsg{r.name, 0, false, "the preview never deletes files"};
          },
          [&](const e::RemoveModel& r) -> Answer {
            return change("Removed " + r.name + " from Library. Its files stay on disk.", [&](d::PreviewSession& s) {
              // Removes every entry of that name, as adding the same name twice leaves two.
              std::erase_if(s.models, [&](const records::Model& m) { return m.Name == r.name; });
            });
          },
          [&](const e::VerifyModel& v) -> Answer {
            return d::VerifiedMsg{v.name, 2};
          },
          [&](const e::FindPartial&) -> Answer { return std::nullopt; },  // no earlier run left one
          [&](const e::HubSearch& h) -> Answer {
            return d::HubResultsMsg{h.search, {}, Error(kNoHub)};
          },
          [&](const e::HubCheck& h) -> Answer {
            d::HubCheckedMsg msg{h.search, h.index, {h.repository}};
            msg.result.check = d::HubResult::Check::Failed;
            msg.result.reason = kNoHub;
            return msg;
          },
      },
      effect);
}

std::optional<d::Msg> PreviewEffects::snapshot(const e::Snapshot& s) {
  return answerSnapshot(
      s, newestSnapshot_, [this] { return beat_(ctx_); }, [&] { return read(s); });
}

d::SnapshotMsg PreviewEffects::read(const e::Snapshot& s) {
  d::SnapshotMsg msg;
  msg.seq = s.seq;
  msg.time = d::WallClock::now();
  // Read before the lock is taken, so downloads and pauses do not wait on the disk.
  auto file = readPreviewSession(session_);
  std::lock_guard lock(mu_);
  if (!file) {
    // The record keeps what it shows; the error is the notice.
    msg.err = file.error();
    msg.status = read_.server;
    msg.libraryVersion = s.libraryVersion;
    msg.libraryUnchanged = true;
  } else {
    // A reading that succeeds but finds no session stands for the start state.
    d::PreviewSession now = *file ? std::move(**file) : d::previewStart();
    // Has to compare before read_ is replaced. Only settings and models move the version; a server
    // change travels in the status. A model added at version 1 makes it 2, a record showing 1 is
    // sent the new list, and its next snapshot, asking with 2, is told nothing changed.
    if (now.config != read_.config || now.models != read_.models) ++readVersion_;
    read_ = std::move(now);
    msg.status = read_.server;
    msg.libraryVersion = readVersion_;
    msg.libraryUnchanged = readVersion_ == s.libraryVersion;
    if (!msg.libraryUnchanged) {
      msg.models = read_.models;
      msg.config = read_.config;
    }
  }
  if (s.downloading) {
    msg.progressName = s.downloading->Name;
    // Looked up with find, so that asking about a download that has not had its first beat adds no
    // entry and reads as 0.
    auto it = partial_.find(s.downloading->Name);
    msg.progressBytes = it == partial_.end() ? 0 : it->second;
  }
  return msg;  // the logs popup draws the preview's own lines, so no log is read
}

// A sixth of the entry's size on each beat (at least a byte), from what an earlier, paused
// download of it left; done, the model is registered at the models folder joined with its name.
d::Msg PreviewEffects::pull(const e::Pull& p) {
  // The iterator is used again after the download, which holds because catalog_ is not changed
  // once constructed.
  auto entry = std::find_if(catalog_.begin(), catalog_.end(), [&](const auto& m) { return m.Name == p.model; });
  if (entry == catalog_.end()) return d::ResultMsg{"", errorf("model %q is not in the preview's catalog", p.model)};
  Context download = ctx_.child();
  {
    std::lock_guard lock(mu_);
    downloads_.insert_or_assign(p.download, download);
    // After an early pause the first beat on this context reports its end, so the loop below adds
    // no bytes.
    if (pausedEarly_.erase(p.download) > 0) download.cancel();
  }
  const std::int64_t total = entry->Bytes();
  // Rounded up so that six steps always reach the end: 100 bytes give steps of 17, that is 17, 34,
  // 51, 68, 85 and then 100, capped. With a total of 0 the step is 1 and the download is done
  // after one beat.
  const std::int64_t step = std::max<std::int64_t>((total + 5) / 6, 1);
  bool done = false;
  // The beat is waited for without the lock, so snapshots and pauses get through in between. done
  // is tested first, so no beat is spent after the last step.
  while (!done && beat_(download)) {
    std::lock_guard lock(mu_);
    // Starts at 0 for a new name, or at what a paused download left: one paused at 34 goes on to
    // 51.
    std::int64_t& bytes = partial_[p.model];
    bytes = std::min(bytes + step, total);
    done = bytes >= total;
  }
  std::int64_t held = 0;
  {
    std::lock_guard lock(mu_);
    downloads_.erase(p.download);
    held = partial_[p.model];
    // A finished download gives up its count, so taking the same model again starts from 0; a
    // paused one keeps it.
    if (done) partial_.erase(p.model);
  }
  // Decided by done and not by the context, so a pause that comes after the last step does not
  // undo a finished download. A paused one answers as cancelled, with the bytes it holds.
  if (!done) {
    d::ResultMsg paused{"", Error::canceled()};
    paused.downloaded = held;
    return paused;
  }
  download.cancel();
  // The models folder is read from the session at this point, so a folder changed during the
  // download is the one used.
  return change(p.done, [&](d::PreviewSession& s) {
    insertByName(s.models, {entry->Name, s.config.ModelsDir + "/" + entry->Name, entry->ModelType});
  });
}

// Cancelling ends the beat the download is waiting on, and its pull then answers for the pause.
void PreviewEffects::cancelPull(int download) {
  std::lock_guard lock(mu_);
  if (auto it = downloads_.find(download); it != downloads_.end()) {
    it->second.cancel();
  } else {
    pausedEarly_.insert(download);
  }
}

// Saved running (and so ready) at once; the record shows it starting for one beat.
d::Msg PreviewEffects::startServer(const e::StartServer& s) {
  d::ResultMsg saved = change("Server started.", [&](d::PreviewSession& session) {
    // Starts from a blank status, so nothing of an earlier server carries over.
    session.server = records::Status{};
    session.server.Running = true;
    session.server.Model = s.model;
    session.server.Endpoint = records::endpointFor(s.port);
    session.server.Started = d::WallClock::now();
  });
  // Waits only if the save worked. The beat's result is dropped because the server is saved by
  // then, and a dashboard that ends meanwhile does not change the answer.
  if (!saved.err) (void)beat_(ctx_);
  return saved;
}

// Leaves read_ alone: the edit becomes visible through the file at the next read. On failure the
// done text is dropped and err is set, which callers test before they go on.
d::ResultMsg PreviewEffects::change(std::string done, const std::function<void(d::PreviewSession&)>& edit) {
  auto changed = changePreviewSession(session_, d::previewStart(), edit);
  if (!changed) return d::ResultMsg{"", wrap("Could not save preview session", changed.error())};
  return d::ResultMsg{std::move(done)};
}

}  // namespace tarvinel::tui
