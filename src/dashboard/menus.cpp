// The menus' options, and the tasks (one at a time) that ask for the program's operations: how
// one starts, how a download begins, and how a result ends it.
#include <algorithm>
#include <set>

#include "core/format.h"
#include "core/text.h"
#include "dashboard/catalog_view.h"
#include "dashboard/update_internal.h"

namespace tarvinel::dashboard {

namespace {

// The member pointer picks the field to filter by. The set sorts the values and drops repeats: a
// catalog with B, A, B gives the "all" option, A, B and Cancel.
std::vector<MenuOption> filterOptions(const Ui& ui, const std::string& all, Act filter,
                                      std::string records::ModelRelease::*field) {
  std::set<std::string> values;
  for (const auto& m : ui.catalog) values.insert(m.*field);
  std::vector<MenuOption> out = {{all, filter}};
  for (const auto& v : values) out.push_back({v, {filter, 0, v}});
  out.push_back({"Cancel", Act::Close});
  return out;
}

}  // namespace

// Clears noticeServer, so a caller that wants it set must do so afterwards, as onResult does. The
// serial rises even when the text is the same as before.
void setNotice(Ui& ui, std::string text, bool error) {
  ui.notice = std::move(text);
  ui.noticeError = error;
  ui.noticeServer.reset();
  ++ui.noticeSerial;
}

namespace {

// Built from the model's present state: one that isn't installed offers its download, and only
// while no task runs; an installed one offers the server, checking and removal. Without an active
// model only Close is left.
std::vector<MenuOption> modelOptions(const Ui& ui) {
  auto m = activeModel(ui);
  if (!m) return {{"Close", Act::Close}};
  std::vector<MenuOption> out;
  if (!ui.installed(m->Name)) {
    if (!ui.busy) out.push_back({ui.pausedDownload == m->Name ? "Resume download" : "Download model", Act::Download});
  } else {
    out.push_back(ui.status.Running ? MenuOption{"View server", Act::Server} : MenuOption{"Start server", Act::Start});
    out.push_back({"Verify files", Act::Verify});
    out.push_back({"Remove…", Act::RemoveMenu});
  }
  if (ui.catalogFocus && ui.groupModels && modelVariants(ui).size() >= 2) {
    out.push_back({"Choose format / size", Act::Variants});
  }
  out.push_back({"Close", Act::Close});
  return out;
}

// A model being served gets Cancel alone. In the Remove action the index tells the two choices
// apart: 0 takes the model out of the library, 1 deletes its files too.
std::vector<MenuOption> removalOptions(const Ui& ui) {
  const auto& r = ui.removal;
  std::vector<MenuOption> out;
  if (!ui.serving(r.name)) {
    out.push_back({"Remove from library", {Act::Remove, 0, r.name}});
    if (r.deletable) {
      // 1073741824 is 1024³, so 5368709120 bytes read as 5.00 GiB.
      out.push_back({strprintf("Remove and delete files (frees %.2f GiB)", static_cast<double>(r.bytes) / 1073741824.0),
                     {Act::Remove, 1, r.name}});
    }
  }
  out.push_back({"Cancel", Act::Close});
  return out;
}

// Stop, Update, or Start on the next free port: the action confirmed, or Cancel.
std::vector<MenuOption> confirmOptions(const Ui& ui) {
  // This case is set up by onPortTaken. A freePort of 0 means there is no port to offer, so the
  // menu can only be closed.
  if (ui.confirm == Act::Start) {
    if (ui.freePort == 0) return {{"Close", Act::Close}};
    return {{strprintf("Start on port %d", ui.freePort), {Act::Start, 1, std::to_string(ui.freePort)}},
            {"Cancel", Act::Close}};
  }
  std::string label = ui.confirm == Act::Stop     ? "Stop server"
                      : ui.config.Runtime.empty() ? "Install runtime"
                                                  : "Update";
  // The index 1 marks the action as confirmed, the same as in the Start option above.
  return {{label, {ui.confirm, 1}}, {"Cancel", Act::Close}};
}

// The action carries a position in modelVariants(ui), not a name, so it fits only as long as that
// list keeps its order. The server menu passes the model's name instead.
std::vector<MenuOption> variantOptions(const Ui& ui) {
  std::vector<MenuOption> out;
  auto variants = modelVariants(ui);
  for (std::size_t i = 0; i < variants.size(); ++i) {
    const auto& v = variants[i];
    std::string label = strprintf("%-8s %6.2f GiB", v.Description, static_cast<double>(v.Bytes()) / 1073741824.0);
    if (ui.installed(v.Name)) label += "  Installed";
    out.push_back({label, {Act::Variant, static_cast<int>(i)}});
  }
  out.push_back({"Back", Act::Details});
  return out;
}

std::vector<MenuOption> serverOptions(const Ui& ui) {
  std::vector<MenuOption> out;
  for (std::size_t i = 0; i < ui.models.size(); ++i) {
    const records::Model& model = ui.models[i];
    const auto* e = ui.catalogEntry(model.Name);
    // A model without a catalog entry is listed under its bare name.
    std::string label = e ? e->Label() + " · " + e->Description : model.Name;
    if (static_cast<int>(i) == ui.selected) label += "  (selected)";
    out.push_back({label, {Act::ServerPick, 0, model.Name}});
  }
  out.push_back({"Browse more models", Act::Models});
  out.push_back({"Cancel", Act::Close});
  return out;
}

}  // namespace

std::vector<MenuOption> menuOptions(const Ui& ui) {
  switch (ui.popup) {
    case Popup::Model: return modelOptions(ui);
    case Popup::Remove: return removalOptions(ui);
    case Popup::Confirm: return confirmOptions(ui);
    case Popup::Family: return filterOptions(ui, "All families", Act::FilterFamily, &records::ModelRelease::Family);
    case Popup::Precision:
      return filterOptions(ui, "All formats", Act::FilterPrecision, &records::ModelRelease::Description);
    case Popup::Variants: return variantOptions(ui);
    case Popup::ServerSelect: return serverOptions(ui);
    case Popup::HubResults: return hubResultOptions(ui);
    case Popup::HubModel: return hubModelOptions(ui);
    // Popups without a menu of their own still get one option, so Enter in popupKey has something
    // to run.
    default: return {{"Close", Act::Close}};
  }
}

// Marks the dashboard busy until onVerified, onPortTaken or onResult clears it. It doesn't check
// for a running task itself; beginDownload does that before it gets here.
Cmd startTask(Ui& ui, Effect task) {
  ui.busy = true;
  setNotice(ui, "");
  return Cmd::run("task", std::move(task));
}

std::string importMessage(int added) {
  return added > 0 ? strprintf("Added %d local models to Library. No weights copied or downloaded.", added)
                   : "No new compatible models found. Use Add existing to select another folder.";
}

Step beginDownload(Ui ui) {
  if (ui.busy) {
    setNotice(ui, kTaskRunning);
    return {std::move(ui), Cmd::none()};
  }
  auto m = activeModel(ui);
  if (!m) return {std::move(ui), Cmd::none()};
  // Nothing is fetched for an installed model; the Library opens with its row selected.
  if (ui.installed(m->Name)) {
    ui.navigate(Page::Library);
    ui.selected = ui.lastModelIndex(m->Name);
    return {std::move(ui), Cmd::none()};
  }
  // Done as a step of its own because startDownload writes to ui, which the next line moves away.
  Cmd task = startDownload(ui, *m, "");
  return {std::move(ui), std::move(task)};
}

// Resets the progress left by an earlier download and clears the paused and completed names, so
// the menu no longer offers to resume. The first download gets number 1, and onResult puts
// ui.download back to 0.
Cmd startDownload(Ui& ui, const records::ModelRelease& model, std::string hub) {
  ui.downloading = model;
  ui.download = ++ui.downloadsStarted;
  ui.downloadBytes = 0;
  ui.downloadSince = {};
  ui.downloadRate = 0;
  ui.operation = Operation::Downloading;
  ui.pausedDownload.clear();
  ui.completedDownload.clear();
  return startTask(
      ui, effect::Pull{ui.download, model.Name, "Download complete. Your model is ready in Library.", std::move(hub)});
}

Step onRemoval(Ui ui, const RemovalMsg& msg) {
  // An answer for another model than the one now up for removal is dropped, so a late one can't
  // change the sizes or choices shown.
  if (msg.name == ui.removal.name) ui.removal = {msg.name, true, msg.bytes, msg.deletable, msg.refusal};
  return {std::move(ui), Cmd::none()};
}

Step onVerified(Ui ui, const VerifiedMsg& msg) {
  ui.busy = false;
  ui.operation = Operation::None;
  if (msg.err) {
    setNotice(ui, msg.err->text(), true);
  } else {
    ui.verified = {msg.name, msg.files, msg.bad, msg.note};
    ui.openPopup(Popup::Verified);
  }
  return {std::move(ui), Cmd::none()};
}

Step onPortTaken(Ui ui, const PortTakenMsg& msg) {
  ui.busy = false;
  ui.operation = Operation::None;
  ui.takenPort = msg.port;
  ui.freePort = msg.free;
  ui.openPopup(Popup::Confirm);
  ui.confirm = Act::Start;
  return {std::move(ui), Cmd::none()};
}

// Ends the task in a fixed order: the running state is cleared, the download is settled as paused
// or complete, the notice is set, a failed input is reopened, and a new snapshot is asked for. The
// operation is saved first because the notice still depends on it.
Step onResult(Ui ui, const ResultMsg& result) {
  ui.busy = false;
  Operation finished = ui.operation;
  ui.operation = Operation::None;
  ui.download = 0;
  if (ui.downloading) {
    if (result.err) {
      ui.pausedDownload = ui.downloading->Name;
      // A negative count means the result brought none; the last progress seen is kept instead.
      ui.pausedBytes = result.downloaded >= 0 ? result.downloaded : ui.downloadBytes;
    } else {
      ui.completedDownload = ui.downloading->Name;
      ui.pausedDownload.clear();
    }
    ui.downloading.reset();
  }
  // Cancelling arrives as an error too, so it is tested first; otherwise a pause would be shown as
  // a failure.
  if (result.err && isCanceled(*result.err)) {
    setNotice(ui, "Download paused. Choose Resume to continue.");
  } else if (result.err) {
    setNotice(ui, result.err->text(), true);
    // The task came from a text input: it opens again with what was typed and the error beside it.
    // The cursor counts characters, not bytes, so after "é" it stands at 1, not 2.
    if (ui.pendingMode != InputMode::None) {
      ui.mode = ui.pendingMode;
      ui.input = ui.pendingInput;
      ui.cursor = static_cast<int>(runeCount(ui.input));
      ui.fieldError = result.err->text();
      ui.inputFocus = 0;
    }
  } else {
    setNotice(ui, result.message);
    if (!result.added.empty()) {
      ui.navigate(Page::Library);
      // The name is kept, not an index, for when the list holds the new model.
      ui.selectWhenListed = result.added;
    }
    if (finished == Operation::StartingServer || finished == Operation::StoppingServer) {
      // Has to follow setNotice, which resets it. True stands for a start, false for a stop.
      ui.noticeServer = finished == Operation::StartingServer;
    }
  }
  // Cleared on success as well, so a later failure can't reopen an old input.
  ui.pendingMode = InputMode::None;
  ui.pendingInput.clear();
  Cmd refresh = nextSnapshot(ui);
  return {std::move(ui), std::move(refresh)};
}

}  // namespace tarvinel::dashboard
