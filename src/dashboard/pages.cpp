// The four pages in the middle of the frame. They only read the record; what their buttons and
// rows do is the input side's business.
#include <algorithm>
#include <cmath>

#include "core/cells.h"
#include "core/format.h"
#include "core/text.h"
#include "dashboard/catalog_view.h"
#include "dashboard/view.h"

namespace tarvinel::dashboard {

namespace {

// Binary units with two decimals: 5368709120 bytes reads "5.00 GiB".
std::string gibText(std::int64_t bytes) { return strprintf("%.2f GiB", static_cast<double>(bytes) / 1073741824.0); }

// r is the row's index in the tree and travels in the toggle action, so it must be the index of
// this very row.
void familyHeader(const Ui& ui, FrameWriter& s, const CatalogTreeRow& row, int r, bool underCursor) {
  bool open = familyOpen(ui, row.family);
  std::string text = std::string(open ? "▾" : "▸") + " " + row.family + " · " + countLabel(row.models, "model") +
                     " · " + countLabel(row.formats, "format");
  if (row.installed > 0) text += strprintf(" · %d installed", row.installed);
  Style style = titleStyle;
  // Installed changes only the foreground and the cursor only the background, so a header can show
  // both at once.
  if (row.installed > 0) style.fg = kOk;
  if (underCursor) style.bg = kSelectedBg;
  s.target({2, s.width() - 2, s.row(), UiActionMsg{{Act::FamilyToggle, r}, ""}, false});
  s.line(pad(Styled(text), s.width() - 4).restyled(style));
}

// modelIndex counts in the list of visible models, not in tree rows, and is what the row's action
// carries.
void catalogModelRow(const Ui& ui, FrameWriter& s, const records::ModelRelease& e, int modelIndex, bool underCursor) {
  bool installed = ui.installed(e.Name);
  std::int64_t size = e.Bytes();
  std::string state = installed ? "Installed" : "";
  // A MemoryBytes of 0 turns the test off. size > 0 has to come before the cast, because a
  // negative size would turn into a huge unsigned number and read as too large. An installed model
  // keeps "Installed" whatever its size.
  if (ui.system.MemoryBytes != 0 && size > 0 && static_cast<std::uint64_t>(size) > ui.system.MemoryBytes &&
      !installed) {
    state = "Over RAM";
  }
  // Tested last so that a running download wins over both other states.
  if (ui.downloading && ui.downloading->Name == e.Name) state = "Downloading";
  std::string name = (ui.groupFamilies ? "  " : "") + e.Label();
  s.modelRow(name, e.Description, gibText(size), state, modelIndex, Act::CatalogRow, underCursor, installed);
}

void drawEndpoint(const Ui& ui, FrameWriter& s) {
  std::string endpoint = ui.serverEndpoint();
  int w = static_cast<int>(cellWidth(displayText(endpoint)));
  // The target covers the text only, not the whole line: an endpoint 25 cells wide in an 80-cell
  // frame gets columns 2 to 27, and a longer one is cut at two cells from the right edge.
  HitTarget t{2, std::min(w + 2, s.width() - 2), s.row(), UiActionMsg{Act::SelectEndpoint, ""}, false};
  s.target(t);
  // The endpoint lights up for its own focus and also for a focus id that begins with
  // "copy-endpoint:", so the user sees what would be copied.
  bool lit = ui.focus == t.id() || ui.focus.starts_with("copy-endpoint:");
  s.line(Styled(endpoint, lit ? selectedStyle.withBold() : accentStyle.withUnderline()));
  s.buttons({{"Copy endpoint", Act::CopyEndpoint}});
}

}  // namespace

namespace {

// The heading, the search and filter buttons, and what the list shows.
void modelsHeading(const Ui& ui, const CatalogView& v, FrameWriter& s) {
  const auto& rows = v.tree;
  // A negative modelIndex marks a family header; the other rows of the tree are models.
  int headers =
      static_cast<int>(std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.modelIndex < 0; }));
  Styled heading("Discover models", titleStyle);
  heading.append(ui.groupFamilies ? strprintf("  %d families · %d models", headers, v.visible.size())
                                  : strprintf("  %d models · %d formats", v.visible.size(), v.filtered.size()),
                 mutedStyle);
  s.line(heading);

  // With no query, family or precision set there is nothing to reset, and the button is disabled.
  bool filtered = !ui.catalogQuery.empty() || !ui.family.empty() || !ui.precision.empty();
  s.buttons({{"Search", Act::Search},
             {ui.family.empty() ? "All families" : ui.family, Act::FamilyMenu},
             {ui.precision.empty() ? "All formats" : ui.precision, Act::PrecisionMenu},
             {"Reset", Act::ClearSearch, !filtered},
             {"Hugging Face", Act::HubSearch}});

  // Exactly one line is written whichever branch runs, so the list below keeps its place. A search
  // text hides the service error, and the error shows only while releaseVersion is empty.
  if (!ui.catalogQuery.empty()) {
    s.line(Styled("Search: " + ui.catalogQuery, mutedStyle));
  } else if (!ui.catalogError.empty() && ui.releaseVersion.empty()) {
    s.line(Styled("Built-in catalog shown: service could not be reached", errorStyle));
  } else {
    Styled legend("Green = installed", okStyle);
    legend.append(" · Open a family to browse models.", mutedStyle);
    s.line(legend);
  }
}

// One page of the tree (families and models) around the cursor, and the paging buttons.
void modelsList(const Ui& ui, const CatalogView& v, FrameWriter& s) {
  const auto& rows = v.tree;
  // The column titles go through modelRow to line up with the rows below. The target it registers
  // is dropped at once, or a click on the titles would act on row 0.
  s.modelRow("FAMILY / MODEL", "FORMAT", "DOWNLOAD", "STATE", 0, Act::CatalogRow, false);
  s.dropLastTarget();

  const int K = ui.listHeight();
  const int c = v.cursor;
  // Integer division finds the first row of the cursor's page: cursor 23 with 10 rows a page gives
  // 20. K must not be 0.
  const int start = c / K * K;
  const int total = static_cast<int>(rows.size());
  // The loop writes K lines even on a short last page, so the paging buttons do not jump between
  // pages.
  for (int i = 0; i < K; ++i) {
    int r = start + i;
    if (r < total && rows[r].modelIndex < 0) {
      familyHeader(ui, s, rows[r], r, r == c);
    } else if (r < total) {
      catalogModelRow(ui, s, *v.visible[rows[r].modelIndex], rows[r].modelIndex, r == c);
    } else if (i > 0) {
      s.blank();
    } else {
      // With the cursor inside the tree, the first line of a page has a row, so this message
      // stands for an empty tree. Loading is tested before the error, which may be left from an
      // earlier try.
      std::string empty = ui.catalogLoading          ? "Loading model catalog…"
                          : !ui.catalogError.empty() ? "Catalog unavailable. Refresh to try again."
                                                     : "No matching models. Reset filters to see all families.";
      s.line(Styled(empty, mutedStyle));
    }
  }

  // Next is disabled once the page reaches the end: start 20 with 10 rows of 30 is the last page.
  std::vector<UiButton> paging = {{"Previous", Act::Previous, start == 0},
                                  {"Next", Act::Next, start + K >= total},
                                  {"Refresh", Act::Refresh, ui.catalogLoading}};
  if (ui.groupFamilies) paging.push_back({allFamiliesOpen(ui) ? "Collapse all" : "Expand all", Act::ToggleFamilies});
  s.buttons(paging);
}

// What the cursor is on: a model and what can be done with it, or a family.
void modelsSelection(const Ui& ui, const CatalogView& v, FrameWriter& s) {
  const auto& rows = v.tree;
  if (auto m = activeModel(ui)) {
    s.line(Styled(catalogFamily(*m) + " / " + m->Label(), mutedStyle));
    UiButton first =
        ui.installed(m->Name) ? UiButton{"Open in Library", Act::SelectedLibrary} : UiButton{"Download", Act::Download};
    // Only the label changes; the action stays the one chosen above.
    if (ui.pausedDownload == m->Name) first.label = "Resume download";
    // Being busy blocks a download, but opening an installed model in the library still works.
    first.disabled = ui.busy && first.action.act == Act::Download;
    // Choosing a format needs grouped models and at least two variants to choose between.
    bool single = !ui.groupModels || modelVariants(ui).size() < 2;
    s.buttons({first, {"Model details", Act::Details}, {"Choose format", Act::Variants, single}});
  } else if (!rows.empty()) {
    const int total = static_cast<int>(rows.size());
    // The clamp keeps the index valid if the cursor lies outside the tree; rows is not empty here,
    // so its upper bound is at least 0.
    const auto& row = rows[static_cast<std::size_t>(std::clamp(v.cursor, 0, total - 1))];
    s.line(Styled(
        strprintf("%s · %s · %s", row.family, countLabel(row.models, "model"), countLabel(row.formats, "format")),
        mutedStyle));
    s.buttons({{familyOpen(ui, row.family) ? "Collapse family" : "Open family", Act::OpenFamily}});
  } else {
    s.line(Styled(ui.catalogError, mutedStyle));
    s.buttons({{"Reset filters", Act::ClearSearch}, {"Search Hugging Face", Act::HubSearch}});
  }
}

}  // namespace

void drawModels(const Ui& ui, FrameWriter& s) {
  // The view is computed once and handed to all three parts, so heading, list and selection agree
  // on the same rows and cursor.
  CatalogView v = catalogView(ui);
  modelsHeading(ui, v, s);
  modelsList(ui, v, s);
  modelsSelection(ui, v, s);
}

void drawLibrary(const Ui& ui, FrameWriter& s) {
  const int n = static_cast<int>(ui.models.size());
  Styled heading("Your library", titleStyle);
  heading.append(strprintf("  %d installed", n), mutedStyle);
  s.line(heading);
  s.line(Styled("Choose a model to serve on your machine.", mutedStyle));
  s.buttons(
      {{"Browse models", Act::Models}, {"Add existing", Act::Add, ui.busy}, {"Find models", Act::Import, ui.busy}});
  s.modelRow("MODEL", "FORMAT", "SIZE", "STATE", 0, Act::InstalledRow, false);
  s.dropLastTarget();

  const int K = ui.listHeight();
  // A negative selection counts as 0 here and shows the first page.
  const int start = std::max(ui.selected, 0) / K * K;
  // The last page is as short as its models: 23 models at 10 a page leave 3 rows from start 20.
  // The lower bound of 1 gives an empty library one line for its message.
  const int count = std::min(std::max(n - start, 1), K);
  for (int i = 0; i < count; ++i) {
    int r = start + i;
    if (r < n) {
      const records::Model& m = ui.models[static_cast<std::size_t>(r)];
      // These defaults remain for a model the catalog does not know.
      std::string name = m.Name, format = "Local", size = "—";
      if (const auto* e = ui.catalogEntry(m.Name)) {
        name = e->Label();
        format = e->Description;
        size = gibText(e->Bytes());
      }
      // A measured size replaces the catalog's figure; a negative one means there is no
      // measurement to show.
      if (auto measured = ui.measuredSize(m); measured >= 0) size = gibText(measured);
      std::string state = ui.serving(m.Name) ? statusText(ui) : "Ready";
      s.modelRow(name, format, size, state, r, Act::InstalledRow, r == ui.selected, true);
    } else if (i > 0) {
      s.blank();
    } else {
      s.line(Styled("Your library is empty. Browse models to get started.", mutedStyle));
    }
  }

  // A library that fits on one page gets a blank line in place of the paging buttons.
  if (K < n) {
    s.buttons({{"Previous", Act::Previous, start == 0}, {"Next", Act::Next, start + K >= n}});
  } else {
    s.blank();
  }

  if (n > 0) {
    // The selection may lie outside the list, so it is checked before it is used as an index.
    if (ui.selected >= 0 && ui.selected < n) {
      s.line(Styled(ui.models[static_cast<std::size_t>(ui.selected)].Path, mutedStyle));
    } else {
      s.blank();
    }
    // A running server can be viewed even while busy; only starting one has to wait.
    UiButton serve =
        ui.status.Running ? UiButton{"View server", Act::Server} : UiButton{"Start server", Act::Start, ui.busy};
    s.buttons({serve, {"Model details", Act::Details}});
  } else {
    s.blank();
    s.buttons({{"Find a model", Act::Models}});
  }
}

void drawServer(const Ui& ui, FrameWriter& s) {
  Styled heading("Server", titleStyle);
  heading.append("  ").append(statusText(ui), accentStyle);
  s.line(heading);
  s.blank();

  // A server that is still starting gets the same page as a running one, so fields it has not
  // filled in yet, such as Model and Started, are tested before use.
  if (ui.status.Running || ui.operation == Operation::StartingServer) {
    if (ui.status.Gateway) {
      // The gateway serves the whole library: a request names its model, which loads then.
      s.line(Styled("MODELS ON DEMAND", mutedStyle));
      std::vector<std::string> names;
      // Gateway being set chooses this branch, even when its list of names is empty.
      for (const auto& name : *ui.status.Gateway) names.push_back(modelName(ui, name));
      s.line(names.empty() ? Styled("None loaded; a request that names a model loads it.", mutedStyle)
                           : Styled("Loaded  " + join(names, ", ")));
    } else {
      s.line(Styled("MODEL", mutedStyle));
      s.line(ui.status.Model.empty() ? "Preparing model…" : modelName(ui, ui.status.Model));
    }
    s.blank();
    s.line(Styled("API ENDPOINT", mutedStyle));
    drawEndpoint(ui, s);
    if (ui.status.Started) {
      // If the clock was set back after the start, now is earlier than Started; the bound shows
      // zero instead of a negative uptime.
      auto elapsed = std::max(ui.now - *ui.status.Started, WallClock::duration::zero());
      s.line("Uptime  " + formatDuration(std::chrono::round<std::chrono::seconds>(elapsed)));
    }
    s.line(Styled("Closing Tarvinel leaves the server running.", mutedStyle));
    s.blank();
    s.buttons({{"Stop server", Act::Stop, ui.busy},
               {"View logs", Act::Logs},
               {"View model", Act::ServerModel, ui.status.Model.empty()}});
    return;
  }

  bool sel = ui.selected >= 0 && ui.selected < static_cast<int>(ui.models.size());
  // The preview counts as ready without a runtime.
  bool ready = ui.previewing || !ui.config.Runtime.empty();
  s.line(Styled("MODEL TO SERVE", mutedStyle));
  s.line(sel ? modelName(ui, ui.models[static_cast<std::size_t>(ui.selected)].Name) : "No model installed yet");
  s.buttons({{"Choose model", Act::ServerSelect}, {"Browse models", Act::Models}});
  s.blank();
  s.line(Styled("API ENDPOINT", mutedStyle));
  drawEndpoint(ui, s);
  s.line(Styled("Runs in the background after you close Tarvinel.", mutedStyle));
  // Each case writes one line, so the buttons below do not move when the guidance changes.
  if (!sel) {
    s.line(Styled("Download or add a model before starting.", mutedStyle));
  } else if (ready) {
    s.blank();
  } else {
    s.line(Styled("Install the runtime below, then start your model.", mutedStyle));
  }
  // Start needs a selected model, a runtime or the preview, and no other work going on.
  std::vector<UiButton> actions = {{"Start server", Act::Start, !(sel && ready) || ui.busy}, {"View logs", Act::Logs}};
  if (!ready) actions.push_back({"Install runtime", Act::Update, ui.busy});
  s.buttons(actions);
}

void drawSettings(const Ui& ui, FrameWriter& s) {
  s.line(Styled("Settings", titleStyle));
  s.buttons({{"Go to server", Act::Server}, {"Choose model", Act::ChooseModel}});
  s.blank();

  // An empty setting stands for the default folder, so the line names the folder that applies.
  std::string folder = ui.config.ModelsDir.empty() ? ui.defaultModelsDir : ui.config.ModelsDir;
  s.line(Styled("Download folder", titleStyle).append("  ").append(folder));
  s.buttons({{"Change folder", Act::Directory, ui.busy}});
  s.blank();

  s.line(Styled("Runtime", titleStyle)
             .append("  ")
             .append(ui.config.Runtime.empty() ? "Not installed" : ui.config.Runtime));
  s.buttons({{"Update Tarvinel", Act::Update, ui.busy}});
  s.blank();

  // Trimming removes the space left at the end when Arch is empty.
  std::string facts(trimSpace(ui.system.Chip + " · " + ui.system.OS + " " + ui.system.Arch));
  s.line(Styled("System", titleStyle).append("  ").append(facts));
  s.buttons({{"System details", Act::Doctor}});
}

}  // namespace tarvinel::dashboard
