/*
 * Turns each message into a changed Ui record and the commands to run next. Update visits the
 * message, then passes the resulting step through notice expiry and a check that the snapshot
 * still out reads the right things. Snapshots are numbered from a counter in the record: ask
 * raises it, onSnapshot applies answers newer than the one shown, and the answer to the newest
 * request starts the next watch. Readings of folder sizes and partial downloads are asked for by
 * the snapshot and catalog handlers and come back as messages of their own.
 */
#include "dashboard/update.h"

#include <algorithm>

#include "core/overloaded.h"
#include "dashboard/catalog_view.h"
#include "dashboard/update_internal.h"

namespace tarvinel::dashboard {

namespace {

// An empty list gives 0 before std::clamp is reached, whose behaviour is undefined when the upper
// bound (-1 here) is below the lower. Index 7 in a list of 5 becomes 4.
int clampIndex(int i, std::size_t size) {
  if (size == 0) return 0;
  return std::clamp(i, 0, static_cast<int>(size) - 1);
}

void applySnapshot(Ui& ui, const SnapshotMsg& msg) {
  ui.snapshotShown = msg.seq;
  // Ticks set this time too, and a snapshot may have been taken before the last tick; the maximum
  // keeps the shown time from going back.
  ui.now = std::max(ui.now, msg.time);
  ui.status = msg.status;
  // "Server started." under a server stopped from a shell is not left standing.
  if (ui.noticeServer && *ui.noticeServer != msg.status.Running) setNotice(ui, "");
  // Kept as text because the next watch carries it as the error the record shows now.
  ui.snapshotError = msg.err ? msg.err->text() : "";
  if (msg.err) setNotice(ui, msg.err->text(), true);
  // With the flag set, the record keeps its own models, config and version, and the message's are
  // not read.
  if (!msg.libraryUnchanged) {
    ui.replaceModels(msg.models);
    ui.config = msg.config;
    ui.libraryVersion = msg.libraryVersion;
  }
  if (!ui.selectWhenListed.empty()) {
    // The name stays pending over as many snapshots as it takes until the model is listed, and is
    // cleared once selected.
    if (int i = ui.lastModelIndex(ui.selectWhenListed); i >= 0) {
      ui.selected = i;
      ui.selectWhenListed.clear();
    }
  }
  // A snapshot taken before the download it measured ended (or of another download) is stale.
  if (ui.downloading && msg.progressName == ui.downloading->Name) {
    ui.downloadBytes = msg.progressBytes;
    // A default time point means no measurement has begun: the first matching snapshot becomes the
    // baseline and sets no rate.
    if (ui.downloadSince == WallClock::time_point{}) {
      ui.downloadSince = msg.time;
      ui.downloadSinceBytes = msg.progressBytes;
    } else if (double seconds = std::chrono::duration<double>(msg.time - ui.downloadSince).count(); seconds > 0.2) {
      // The rate is the average since the baseline, in bytes per second: 60 MiB more after 3
      // seconds gives 20 MiB/s. Gaps of 0.2 seconds or less leave the last rate standing, which
      // also avoids dividing by zero.
      ui.downloadRate = static_cast<double>(msg.progressBytes - ui.downloadSinceBytes) / seconds;
    }
  }
  if (msg.logTail) ui.logText = *msg.logTail;
  // A negative count carries no progress, so the last figures stay.
  if (ui.operation == Operation::Verifying && msg.verifyDone >= 0) {
    ui.verifyDone = msg.verifyDone;
    ui.verifyTotal = msg.verifyTotal;
  }
}

// A library reading whose folders have not been measured yet is measured, off the UI thread.
Cmd measureSizes(Ui& ui) {
  if (ui.libraryVersion == 0 || ui.libraryVersion == ui.sizesVersion) return Cmd::none();
  // Marked when asked, not when answered, so that snapshots arriving meanwhile do not start the
  // same measurement again. The SizesMsg handler compares its version with this one.
  ui.sizesVersion = ui.libraryVersion;
  return Cmd::run("sizes", effect::Sizes{ui.libraryVersion, ui.models});
}

// With 4 shown and 6 started, answer 5 is applied but starts no watch; answer 6 is applied and
// starts watch 7. Had 6 come first, 5 would be dropped.
Step onSnapshot(Ui ui, const SnapshotMsg& msg) {
  if (msg.seq > ui.snapshotShown) applySnapshot(ui, msg);
  // An older one's answer leaves the next to the newer snapshot still out.
  Cmd sizes = measureSizes(ui);
  if (msg.seq != ui.snapshotStarted) return {std::move(ui), std::move(sizes)};
  // Built after the snapshot is applied, since the watch and the clock read the updated record,
  // and before the record is moved into the step.
  Cmd next = Cmd::batchOf({watch(ui), clock(ui), std::move(sizes)});
  return {std::move(ui), std::move(next)};
}

Step onCatalog(Ui ui, const CatalogMsg& msg) {
  ui.catalogLoading = false;
  // Set on failure too, so a later CatalogRequestMsg does not load again while it stands.
  ui.catalogLoaded = true;
  ui.catalogError.clear();
  if (msg.err) {
    ui.catalogError = msg.err->text();
  } else {
    ui.catalog = msg.models;
    ui.releaseVersion = msg.releaseVersion;
    // The selection counts in the visible list, which can be shorter than the whole catalog, and a
    // new catalog can shorten it further.
    ui.catalogSelected = clampIndex(ui.catalogSelected, visibleCatalog(ui).size());
  }
  // Once, with the catalog shown: a download an earlier run left unfinished is offered again.
  Cmd look = Cmd::none();
  if (!ui.partialLooked) {
    ui.partialLooked = true;
    look = Cmd::run("find-partial", effect::FindPartial{ui.catalog});
  }
  // The exchange clears the flag as it reads it, so one refresh gives one notice and other catalog
  // loads give none.
  if (std::exchange(ui.catalogRefresh, false)) {
    if (msg.err) {
      setNotice(ui,
                "Refresh failed: the release service could not be reached. " +
                    std::string(ui.releaseVersion.empty() ? "Built-in catalog shown." : "Last catalog kept."),
                true);
    } else {
      setNotice(ui, "Catalog refreshed from the release service.");
    }
  }
  return {std::move(ui), std::move(look)};
}

}  // namespace

Cmd clock(const Ui& ui) {
  if (!ui.status.Running) return Cmd::none();
  auto into =
      std::chrono::duration_cast<std::chrono::milliseconds>(ui.now.time_since_epoch()) % std::chrono::seconds(1);
  // At 12.300 seconds the remainder is 300 ms and the tick comes after 700 ms; on an exact second
  // it waits a full one. Aiming at the boundary keeps delays from adding up.
  return Cmd::tick("clock", std::chrono::seconds(1) - into);
}

// Uses the number as it stands, since the record is const here; nextSnapshot and watch raise it
// first.
Cmd snapshot(const Ui& ui) {
  return Cmd::run("snapshot", effect::Snapshot{ui.snapshotStarted, ui.downloading, ui.snapshotLogs, ui.libraryVersion});
}

namespace {

// Besides raising the number, this records which download, log and verify state the request was
// made for; askAgainIfStale compares the record with these.
Cmd ask(Ui& ui, bool watching) {
  ++ui.snapshotStarted;
  ui.snapshotDownload = ui.downloading ? ui.downloading->Name : "";
  ui.snapshotLogs = ui.popup == Popup::Logs;
  ui.snapshotVerify = ui.operation == Operation::Verifying;
  effect::Snapshot s{ui.snapshotStarted, ui.downloading, ui.snapshotLogs, ui.libraryVersion};
  s.verifying = ui.snapshotVerify;
  if (watching) {
    s.watch = true;
    s.status = ui.status;
    s.progressBytes = ui.downloadBytes;
    if (s.logTail) s.log = ui.logText;
    s.error = ui.snapshotError;
    s.verifyDone = ui.verifyDone;
  }
  return Cmd::run(watching ? "watch" : "snapshot", std::move(s));
}

constexpr auto kNoticeLife = std::chrono::seconds(8);

// A notice that is not an error expires: a key or click that sets no notice of its own clears
// it, and a new one arms its timer (the one timer of that name, so only the newest counts).
struct NoticeBefore {
  bool shown = false;  // a notice that is not an error
  // The same serial after the step means the step set no notice.
  int serial = 0;
};

// Compares the record after the step with what stood before it. Without a new notice, input clears
// an old one that is not an error, while other messages leave it.
Step expireNotices(NoticeBefore before, Step step, bool input) {
  Ui& ui = step.ui;
  if (ui.noticeSerial == before.serial) {
    if (input && before.shown) setNotice(ui, "");
    return step;
  }
  // An emptied notice needs no timer, and an error stays until something replaces or clears it.
  if (ui.notice.empty() || ui.noticeError) return step;
  step.cmd = Cmd::batchOf({std::move(step.cmd), Cmd::timer("notice", kNoticeLife, NoticeExpiredMsg{ui.noticeSerial})});
  return step;
}

// A snapshot out that reads for another download, for a log that opened or closed, or for a
// verify that started or ended, is asked again at once.
Step askAgainIfStale(Step step) {
  Ui& ui = step.ui;
  bool logs = ui.popup == Popup::Logs;
  bool verify = ui.operation == Operation::Verifying;
  // Asking again stores the new values through ask, so the following message finds them equal and
  // the request is not repeated.
  if ((ui.downloading ? ui.downloading->Name : "") == ui.snapshotDownload && logs == ui.snapshotLogs &&
      verify == ui.snapshotVerify) {
    return step;
  }
  step.cmd = Cmd::batchOf({std::move(step.cmd), nextSnapshot(ui)});
  return step;
}

}  // namespace

Cmd nextSnapshot(Ui& ui) { return ask(ui, false); }

Cmd watch(Ui& ui) { return ask(ui, true); }

Cmd loadCatalog() { return Cmd::run("catalog", effect::LoadCatalog{}); }

Cmd systemFacts() { return Cmd::run("system", effect::DetectSystem{}); }

// The catalog is requested by a posted message because the record is const here: the handler in
// Update can set catalogLoading, which stops a second load.
Cmd Init(const Ui& ui) {
  return Cmd::batchOf({snapshot(ui), systemFacts(), Cmd::post("catalog-request", CatalogRequestMsg{})});
}

Step Update(Ui ui, const Msg& msg) {
  // Read before the visit, because the handlers move the record into their step.
  const NoticeBefore before{!ui.notice.empty() && !ui.noticeError, ui.noticeSerial};
  Step step = std::visit(Overloaded{
                             [&](const WindowSizeMsg& m) -> Step {
                               ui.width = m.width;
                               ui.height = m.height;
                               return {std::move(ui), Cmd::none()};
                             },
                             [&](const KeyMsg& m) -> Step { return updateKey(std::move(ui), m); },
                             [&](const PasteMsg& m) -> Step { return updatePaste(std::move(ui), m); },
                             [&](const SnapshotMsg& m) -> Step { return onSnapshot(std::move(ui), m); },
                             [&](const CatalogMsg& m) -> Step { return onCatalog(std::move(ui), m); },
                             [&](const SystemMsg& m) -> Step {
                               ui.system = m.system;
                               return {std::move(ui), Cmd::none()};
                             },
                             [&](const TickMsg& m) -> Step {
                               ui.now = m.time;
                               // Gives no command once the server has stopped, which ends the
                               // ticking; a later snapshot's clock starts it again.
                               Cmd next = clock(ui);
                               return {std::move(ui), std::move(next)};
                             },
                             [&](const CatalogRequestMsg&) -> Step {
                               if (ui.catalogLoaded || ui.catalogLoading) return {std::move(ui), Cmd::none()};
                               ui.catalogLoading = true;
                               return {std::move(ui), loadCatalog()};
                             },
                             [&](const ResultMsg& m) -> Step { return onResult(std::move(ui), m); },
                             [&](const UiActionMsg& m) -> Step { return handleAction(std::move(ui), m); },
                             [&](const PortTakenMsg& m) -> Step { return onPortTaken(std::move(ui), m); },
                             [&](const RemovalMsg& m) -> Step { return onRemoval(std::move(ui), m); },
                             [&](const PartialFoundMsg& m) -> Step {
                               // The search ran while the user could act, so its find is dropped
                               // if a download has started, another is paused or the model is
                               // installed by now.
                               if (!ui.downloading && ui.pausedDownload.empty() && !ui.installed(m.name)) {
                                 ui.pausedDownload = m.name;
                                 ui.pausedBytes = m.bytes;
                               }
                               return {std::move(ui), Cmd::none()};
                             },
                             [&](const VerifiedMsg& m) -> Step { return onVerified(std::move(ui), m); },
                             [&](const HubResultsMsg& m) -> Step { return onHubResults(std::move(ui), m); },
                             [&](const HubCheckedMsg& m) -> Step { return onHubChecked(std::move(ui), m); },
                             [&](const SizesMsg& m) -> Step {
                               if (m.version == ui.sizesVersion) {
                                 ui.sizedModels = m.models;
                                 ui.sizes = m.sizes;
                               }
                               return {std::move(ui), Cmd::none()};
                             },
                             [&](const NoticeExpiredMsg& m) -> Step {
                               // A timer armed for a notice since replaced carries an older serial
                               // and does nothing.
                               if (m.serial == ui.noticeSerial && !ui.noticeError) setNotice(ui, "");
                               return {std::move(ui), Cmd::none()};
                             },
                         },
                         msg);
  bool input = std::holds_alternative<KeyMsg>(msg) || std::holds_alternative<UiActionMsg>(msg) ||
               std::holds_alternative<PasteMsg>(msg);
  // Both steps batch their commands with the handler's own, so none of it is lost.
  return askAgainIfStale(expireNotices(before, std::move(step), input));
}

}  // namespace tarvinel::dashboard
