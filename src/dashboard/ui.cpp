/*
 * Implements the record's lookups, its page and popup changes, and the constructors of commands.
 * Lookups by name are binary searches, so they depend on the name order that setModels establishes
 * and addModel keeps; changing models by another route must keep it too. Names may repeat, which
 * is why a lookup yields a range. The command functions only build values and carry nothing out.
 */
#include "dashboard/ui.h"

#include <algorithm>

#include "dashboard/page_table.h"

namespace tarvinel::dashboard {

namespace {

bool byName(const records::Model& a, const records::Model& b) { return a.Name < b.Name; }

// The search key is a model with just its name filled in, which is enough because byName compares
// nothing else. An absent name gives an empty range, first == last.
std::pair<ModelList::const_iterator, ModelList::const_iterator> named(const ModelList& models,
                                                                      const std::string& name) {
  return std::equal_range(models.begin(), models.end(), records::Model{name, {}, {}}, byName);
}

}  // namespace

bool Ui::installed(const std::string& name) const {
  auto [first, last] = named(models, name);
  return first != last;
}

int Ui::firstModelIndex(const std::string& name) const {
  auto [first, last] = named(models, name);
  return first == last ? -1 : static_cast<int>(first - models.begin());
}

// last is one past the final match: matches at 2 and 3 give last at 4, hence index 3.
int Ui::lastModelIndex(const std::string& name) const {
  auto [first, last] = named(models, name);
  return first == last ? -1 : static_cast<int>(last - models.begin()) - 1;
}

// A list already in order is taken as it is, without copying its models. Otherwise a copy is
// sorted, and the stable sort keeps models of the same name in their given order.
void Ui::setModels(ModelList list) {
  if (!std::is_sorted(list.begin(), list.end(), byName)) {
    auto sorted = list.copy();
    std::stable_sort(sorted.begin(), sorted.end(), byName);
    list = ModelList(std::move(sorted));
  }
  models = std::move(list);
}

// The selected name is copied first, because setModels replaces the list it is read from. The old
// row is then clamped as a fallback: row 5 in a new list of 3 becomes row 2. If the name is still
// listed, its last match wins over that row.
void Ui::replaceModels(ModelList list) {
  std::optional<std::string> name;
  if (selected >= 0 && selected < static_cast<int>(models.size()))
    name = models[static_cast<std::size_t>(selected)].Name;
  setModels(std::move(list));
  selected = models.empty() ? 0 : std::clamp(selected, 0, static_cast<int>(models.size()) - 1);
  if (!name) return;
  if (int i = lastModelIndex(*name); i >= 0) selected = i;
}

int Ui::addModel(records::Model m) {
  auto index = std::upper_bound(models.begin(), models.end(), m, byName) - models.begin();
  models.insert(static_cast<std::size_t>(index), std::move(m));
  return static_cast<int>(index);
}

// Sizes are matched by position to sizedModels, not to models, so a row number of the library must
// not be used here. The folder is compared as well, since a name may repeat or now point
// elsewhere.
std::int64_t Ui::measuredSize(const records::Model& m) const {
  if (!sizes) return -1;
  // The measured list is the library's, or an earlier reading of it: the model by name and folder.
  auto [first, last] = named(sizedModels, m.Name);
  for (auto it = first; it != last; ++it) {
    auto i = static_cast<std::size_t>(it - sizedModels.begin());
    if (it->Path == m.Path && i < sizes->size()) return (*sizes)[i];
  }
  return -1;
}

// The pointer leads into the catalog itself and is not to be kept across a change of that vector.
const records::ModelRelease* Ui::catalogEntry(const std::string& name) const {
  auto it = std::find_if(catalog.begin(), catalog.end(), [&](const auto& m) { return m.Name == name; });
  return it == catalog.end() ? nullptr : &*it;
}

const records::ModelRelease* Ui::downloadEntry(const std::string& name) const {
  if (const auto* entry = catalogEntry(name)) return entry;
  auto it = hubDownloads.find(name);
  return it == hubDownloads.end() ? nullptr : &it->second;
}

std::string_view pageName(Page page) { return pageEntry(page).name; }

// There is no default case, so a compiler can warn when a new operation lacks a label.
std::string_view operationLabel(Operation op) {
  switch (op) {
    case Operation::None: return "";
    case Operation::StartingServer: return "Starting server";
    case Operation::StoppingServer: return "Stopping server";
    case Operation::Downloading: return "Downloading model";
    case Operation::FindingModels: return "Finding local models";
    case Operation::Updating: return "Updating Tarvinel";
    case Operation::AddingModel: return "Adding model";
    case Operation::SavingFolder: return "Saving download folder";
    case Operation::Verifying: return "Verifying files";
    case Operation::Removing: return "Removing model";
  }
  return "";
}

// Leaving a page also closes its popup and text input, so neither carries over to the next one.
void Ui::navigate(Page to) {
  page = to;
  popup = Popup::None;
  mode = InputMode::None;
  focus.clear();
  catalogFocus = to == Page::Models;
}

void Ui::openPopup(Popup which) {
  popup = which;
  popupSelected = 0;
  focus.clear();
}

namespace {
constexpr int kFooterRows = 4;       // the notice's two rows, the key hint and a blank
constexpr int kListChromeRows = 13;  // the rows above a page's list and its buttons below it
}  // namespace

// The height is raised to the minimum before subtracting: 30 rows give 26, and 20 rows count as 24
// and give 20.
int Ui::pageBottom() const { return std::max(height, kMinHeight) - kFooterRows; }

// Here the result is bounded instead: 30 rows leave 13 for the list, and 15 would leave -2, so 2
// is returned.
int Ui::listHeight() const { return std::max(height - kFooterRows - kListChromeRows, 2); }

std::string Ui::serverEndpoint() const {
  return status.Endpoint.empty() ? records::endpointFor(serverPort) : status.Endpoint;
}

Cmd Cmd::run(std::string name, Effect effect) {
  Cmd c{Kind::Effect, std::move(name)};
  c.effect = std::move(effect);
  return c;
}

Cmd Cmd::tick(std::string name, std::chrono::milliseconds after) {
  Cmd c{Kind::Tick, std::move(name)};
  c.after = after;
  return c;
}

Cmd Cmd::timer(std::string name, std::chrono::milliseconds after, Msg msg) {
  Cmd c = tick(std::move(name), after);
  c.msg = std::move(msg);
  return c;
}

// Empty commands go first, so that the size checks count real work only.
Cmd Cmd::batchOf(std::vector<Cmd> cmds) {
  std::erase_if(cmds, [](const Cmd& c) { return !c; });
  if (cmds.empty()) return none();
  if (cmds.size() == 1) return std::move(cmds.front());
  Cmd c{Kind::Batch, "batch"};
  c.batch = std::move(cmds);
  return c;
}

Cmd Cmd::post(std::string name, Msg msg) {
  Cmd c{Kind::Post, std::move(name)};
  c.msg = std::move(msg);
  return c;
}

Cmd Cmd::clipboard(std::string text) {
  Cmd c{Kind::Clipboard, "clipboard"};
  c.text = std::move(text);
  return c;
}

}  // namespace tarvinel::dashboard
