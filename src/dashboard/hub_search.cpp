// Hugging Face from the dashboard: the search input, the results (each checked in turn for a
// verdict and a size, before any byte of it is downloaded), one result's popup, and its download
// through the dashboard's own (progress, pause, resume).
#include <algorithm>

#include "core/cells.h"
#include "core/format.h"
#include "core/text.h"
#include "dashboard/popup.h"
#include "dashboard/update_internal.h"

namespace tarvinel::dashboard {

namespace {

using Check = HubResult::Check;

Step same(Ui ui) { return {std::move(ui), Cmd::none()}; }

// Null when no result is open or the index is out of range. The pointer goes into ui.hub.results,
// so it must not be used once those are replaced.
const HubResult* openResult(const Ui& ui) {
  const auto& results = ui.hub.results;
  if (ui.hub.open < 0 || ui.hub.open >= static_cast<int>(results.size())) return nullptr;
  return &results[static_cast<std::size_t>(ui.hub.open)];
}

bool hubPopupOpen(const Ui& ui) { return ui.popup == Popup::HubResults || ui.popup == Popup::HubModel; }

double gibOf(std::int64_t bytes) { return static_cast<double>(bytes) / 1073741824.0; }

// 999, 12.3k, 4.5M, 1.2B: the hub's counts in a narrow column.
std::string compactCount(std::int64_t n) {
  // A negative count shows as 0.
  if (n < 1000) return std::to_string(std::max<std::int64_t>(n, 0));
  static const char* const units[] = {"k", "M", "B"};
  double v = static_cast<double>(n);
  for (int i = 0; i < 3; ++i) {
    v /= 1000;
    // The limit is where "%.1f" would round up to 1000.0: 999960 gives 999.96, so it moves on to
    // "1.0M", while 999940 stays "999.9k". Billions are the last unit, whatever the size.
    if (v < 999.95 || i == 2) return strprintf("%.1f%s", v, units[i]);
  }
  return {};
}

// Text wider than the column comes back whole, not cut.
std::string rightCells(std::string_view text, int width) {
  int w = static_cast<int>(cellWidth(text));
  return std::string(static_cast<std::size_t>(std::max(width - w, 0)), ' ') + std::string(text);
}

// The results' columns: the name takes what the counts leave of the width. The verdict (the
// family Tarvinel serves a result as) has a column where the names keep room enough beside it.
constexpr int kCountsWidth = 28;  // " DOWNLOADS  LIKES       SIZE"
constexpr int kVerdictWidth = 9;  // " RUNS AS"
constexpr int kLeastNameWidth = 24;

std::string resultRow(std::string_view name, std::string_view downloads, std::string_view likes, std::string_view size,
                      std::string_view verdict, int width) {
  // At width 61 the name would keep 61 - 28 - 9 = 24 cells, just enough for the verdict column. At
  // 60 it would keep 23, so the verdict is left out and the name gets 32.
  const bool withVerdict = width - kCountsWidth - kVerdictWidth >= kLeastNameWidth;
  auto nameWidth = static_cast<std::size_t>(std::max(width - kCountsWidth - (withVerdict ? kVerdictWidth : 0), 8));
  std::string shown = displayText(name);
  if (cellWidth(shown) > nameWidth) shown = std::string(truncateCells(shown, nameWidth - 1)) + "…";
  std::string row = padCells(shown, nameWidth) + " " + rightCells(downloads, 9) + " " + rightCells(likes, 6) + " " +
                    rightCells(size, 10);
  if (withVerdict) row += " " + padCells(truncateCells(displayText(verdict), kVerdictWidth - 1), kVerdictWidth - 1);
  return row;
}

// Once checked: the family it runs as, or "no"; "…" until then.
std::string verdictColumn(const HubResult& r) {
  // supported and the release are read only after a finished check; until then they say nothing
  // about the result.
  switch (r.check) {
    case Check::Waiting:
    case Check::Checking: return "…";
    case Check::Failed: return "?";
    case Check::Done: break;
  }
  return r.supported ? r.release.ModelType : "no";
}

std::string sizeColumn(const HubResult& r) {
  switch (r.check) {
    case Check::Waiting:
    case Check::Checking: return "…";
    case Check::Failed: return "unknown";
    case Check::Done: break;
  }
  return r.supported ? strprintf("%.2f GiB", gibOf(r.bytes)) : "can't run";
}

void append(std::vector<std::string>& out, std::vector<std::string> more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

std::vector<std::string> resultsLines(const Ui& ui, int width) {
  if (ui.hub.searching) return {"Searching…"};
  if (ui.hub.results.empty()) {
    return wrapWords("No safetensors models match. Try other words, or a name such as Qwen/Qwen3-8B.", width);
  }
  auto out = wrapWords("Most downloaded first. Each is checked in turn for whether Tarvinel can run it.", width);
  // Two cells are left for the cursor's mark, so the headings line up with the rows built in
  // hubResultOptions, which uses the same width less two.
  out.push_back("  " + resultRow("MODEL", "DOWNLOADS", "LIKES", "SIZE", "RUNS AS", width - 2));
  return out;
}

std::vector<std::string> modelLines(const Ui& ui, int width) {
  const HubResult* r = openResult(ui);
  if (r == nullptr) return {};
  std::vector<std::string> out = {compactCount(r->downloads) + " downloads · " + compactCount(r->likes) + " likes"};
  if (r->check == Check::Waiting || r->check == Check::Checking) {
    out.push_back("Checking whether Tarvinel can run it…");
  } else if (r->check == Check::Failed) {
    append(out, wrapWords("Could not check it: " + r->reason, width));
  } else if (!r->supported) {
    append(out, wrapWords("Tarvinel can't run it: " + r->reason + ".", width));
  } else {
    const auto& m = r->release;
    out.push_back("Tarvinel can run it (" + m.ModelType + ").");
    out.push_back("Commit  " + m.Revision.substr(0, 12));
    out.push_back(strprintf("Download size  %.2f GiB", gibOf(r->bytes)));
    if (ui.installed(m.Name)) {
      out.push_back("Installed as " + m.Name + " · ready to serve");
    } else {
      out.push_back("Download to  " + (ui.config.ModelsDir.empty() ? ui.defaultModelsDir : ui.config.ModelsDir));
      out.push_back("Library name  " + m.Name);
    }
    // With a memory size of 0 there is nothing to compare with, so no warning is given.
    if (ui.system.MemoryBytes != 0 && static_cast<std::uint64_t>(r->bytes) > ui.system.MemoryBytes) {
      out.push_back("Weights exceed this machine's memory.");
    }
    out.push_back("Serving also needs memory for context and the runtime.");
  }
  return out;
}

}  // namespace

std::string hubTitle(const Ui& ui) {
  if (ui.popup == Popup::HubModel) {
    const HubResult* r = openResult(ui);
    return r ? r->repository : "Hugging Face";
  }
  return "Hugging Face: " + ui.hub.query;
}

std::vector<std::string> hubLines(const Ui& ui, int width) {
  return ui.popup == Popup::HubModel ? modelLines(ui, width) : resultsLines(ui, width);
}

// Results come first, so option i is result i; hubBack relies on this to put the cursor back.
std::vector<MenuOption> hubResultOptions(const Ui& ui) {
  std::vector<MenuOption> out;
  const int width = popupTextWidth(ui) - 2;  // after the cursor's mark
  const auto& results = ui.hub.results;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    out.push_back({resultRow(r.repository, compactCount(r.downloads), compactCount(r.likes), sizeColumn(r),
                             verdictColumn(r), width),
                   {Act::HubOpen, static_cast<int>(i)}});
  }
  if (!ui.hub.searching) out.push_back({"New search", Act::HubSearch});
  out.push_back({"Close", Act::Close});
  return out;
}

// Opening an installed model and downloading one share the same action, and beginHubDownload
// decides between them. The download is not offered while a task runs.
std::vector<MenuOption> hubModelOptions(const Ui& ui) {
  std::vector<MenuOption> out;
  const HubResult* r = openResult(ui);
  if (r != nullptr && r->check == Check::Done && r->supported) {
    const std::string& name = r->release.Name;
    if (ui.installed(name)) {
      out.push_back({"Open in Library", Act::HubPull});
    } else if (!ui.busy) {
      out.push_back({ui.pausedDownload == name ? "Resume download" : "Download model", Act::HubPull});
    }
  }
  if (r != nullptr && r->check == Check::Failed) out.push_back({"Check again", {Act::HubOpen, ui.hub.open}});
  out.push_back({"Back to results", Act::HubBack});
  out.push_back({"Close", Act::Close});
  return out;
}

Step hubSearch(Ui ui, const Action&) {
  if (ui.previewing) {
    setNotice(ui, "The preview does not search Hugging Face.");
    return same(std::move(ui));
  }
  openInput(ui, InputMode::Hub);
  return same(std::move(ui));
}

// Each search gets a new number, which its effects carry. Answers with an older number are
// dropped, so a slow earlier search cannot overwrite the results of a later one.
Step submitHubSearch(Ui ui, std::string query) {
  ui.hub.query = std::move(query);
  ui.hub.searching = true;
  ui.hub.results.clear();
  ui.hub.open = -1;
  int search = ++ui.hub.searches;
  ui.openPopup(Popup::HubResults);
  // Built before the return, while ui still holds the query; after the move it could be gone.
  Cmd run = Cmd::run("hub-search", effect::HubSearch{search, ui.hub.query});
  return {std::move(ui), std::move(run)};
}

Step onHubResults(Ui ui, const HubResultsMsg& msg) {
  if (msg.search != ui.hub.searches) return same(std::move(ui));
  ui.hub.searching = false;
  if (msg.err) {
    // Closes only the results popup; if another one has been opened since, it stays.
    if (ui.popup == Popup::HubResults) ui.popup = Popup::None;
    setNotice(ui, "Hugging Face search failed: " + msg.err->text(), true);
    return same(std::move(ui));
  }
  ui.hub.results = msg.results;
  Cmd next = nextHubCheck(ui);
  return {std::move(ui), std::move(next)};
}

Step onHubChecked(Ui ui, const HubCheckedMsg& msg) {
  auto& results = ui.hub.results;
  if (msg.search != ui.hub.searches || msg.index < 0 || msg.index >= static_cast<int>(results.size())) {
    return same(std::move(ui));
  }
  HubResult& r = results[static_cast<std::size_t>(msg.index)];
  // Besides the search number and index, the repository must agree before the row is overwritten.
  if (r.repository != msg.result.repository) return same(std::move(ui));
  HubResult checked = msg.result;
  // The download and like counts come from the search, so they are carried over into the checked
  // result before it replaces the row.
  checked.downloads = r.downloads;
  checked.likes = r.likes;
  // This ends the row's Checking state. The message has to bring a finished one, since a row left
  // in Checking would keep nextHubCheck from starting any other.
  r = std::move(checked);
  Cmd next = nextHubCheck(ui);
  return {std::move(ui), std::move(next)};
}

// Runs the checks one at a time: each answer calls this again to start the next. The open result
// goes first, then the list from the top: with 0 done, 1 and 2 waiting and 2 open, it picks 2 and
// then 1. With both popups closed nothing new starts, and hubOpen or hubBack picks the chain up
// again.
Cmd nextHubCheck(Ui& ui) {
  auto& results = ui.hub.results;
  if (!hubPopupOpen(ui)) return Cmd::none();
  if (std::any_of(results.begin(), results.end(), [](const auto& r) { return r.check == Check::Checking; })) {
    return Cmd::none();
  }
  const HubResult* open = openResult(ui);
  int pick = open != nullptr && open->check == Check::Waiting ? ui.hub.open : -1;
  for (std::size_t i = 0; pick < 0 && i < results.size(); ++i) {
    if (results[i].check == Check::Waiting) pick = static_cast<int>(i);
  }
  if (pick < 0) return Cmd::none();
  HubResult& r = results[static_cast<std::size_t>(pick)];
  // Marked before the command is returned, so a call made before the answer arrives does not start
  // a second check.
  r.check = Check::Checking;
  return Cmd::run("hub-check", effect::HubCheck{ui.hub.searches, pick, r.repository});
}

Step hubOpen(Ui ui, const Action& a) {
  auto& results = ui.hub.results;
  if (a.index < 0 || a.index >= static_cast<int>(results.size())) return same(std::move(ui));
  ui.hub.open = a.index;
  HubResult& r = results[static_cast<std::size_t>(a.index)];
  // Makes a failed result eligible again, which is how "Check again" works. If another check is
  // running, this one waits for its answer.
  if (r.check == Check::Failed) r.check = Check::Waiting;
  ui.openPopup(Popup::HubModel);
  Cmd next = nextHubCheck(ui);
  return {std::move(ui), std::move(next)};
}

Step hubBack(Ui ui, const Action&) {
  ui.openPopup(Popup::HubResults);
  // The index is -1 when no result was open, so the cursor then goes to the first option.
  ui.popupSelected = std::max(ui.hub.open, 0);
  Cmd next = nextHubCheck(ui);
  return {std::move(ui), std::move(next)};
}

Step hubPull(Ui ui, const Action&) {
  const HubResult* r = openResult(ui);
  if (r == nullptr || r->check != Check::Done || !r->supported) return same(std::move(ui));
  // Copied because r points into ui, which is moved away on the next line.
  records::ModelRelease model = r->release;
  return beginHubDownload(std::move(ui), model);
}

// Ends in one of three ways: a notice while a task runs, the library page with the model selected
// if it is installed, or a new download.
Step beginHubDownload(Ui ui, const records::ModelRelease& model) {
  if (ui.busy) {
    setNotice(ui, kTaskRunning);
    return same(std::move(ui));
  }
  if (ui.installed(model.Name)) {
    ui.navigate(Page::Library);
    ui.selected = ui.lastModelIndex(model.Name);
    return same(std::move(ui));
  }
  // Kept under the library name; an earlier entry with that name is replaced.
  ui.hubDownloads[model.Name] = model;
  // The source names the exact commit, so the download is tied to the revision in the checked
  // release. The call works on ui and so has to come before ui is moved into the result.
  Cmd task = startDownload(ui, model, model.Repository + "@" + model.Revision);
  return {std::move(ui), std::move(task)};
}

}  // namespace tarvinel::dashboard
