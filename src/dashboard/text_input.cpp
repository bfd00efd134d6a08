// The three text inputs (search, download folder, add model): opening one, the editing keys,
// typed and pasted text, and submitting. Positions count characters, not bytes or cells.
#include <utf8proc.h>

#include <algorithm>

#include "core/text.h"
#include "dashboard/catalog_view.h"
#include "dashboard/update_internal.h"

namespace tarvinel::dashboard {

namespace {

// The characters of a text: each a whole UTF-8 sequence (an invalid byte is one on its own).
std::vector<std::string_view> characters(std::string_view text) {
  // The pieces are views into text, not copies, so they hold only while the string behind it lives
  // and is not changed.
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = runeLength(text, i);
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

// The result is a new string, finished before it is returned; callers can therefore assign it to
// the very input that chars points into.
std::string joined(const std::vector<std::string_view>& chars) {
  std::string out;
  for (auto c : chars) out += c;
  return out;
}

// Drops the control characters (C0 and C1, with DEL); an invalid byte becomes U+FFFD.
std::vector<std::string> typedCharacters(std::string_view text) {
  std::vector<std::string> out;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    // utf8proc_iterate returns a negative count for a malformed sequence. Stepping over one byte
    // then keeps the loop moving and resynchronises at the next byte: "a", 0xFF, "b" gives three
    // entries, the middle one U+FFFD.
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t n = utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (n <= 0) {
      out.emplace_back("\xEF\xBF\xBD");
      ++i;
      continue;
    }
    // Line breaks are control characters too, so pasted text of several lines becomes one line:
    // "a", newline, "b" gives "ab".
    if (!isControlCharacter(static_cast<char32_t>(cp))) out.emplace_back(text.substr(i, static_cast<std::size_t>(n)));
    i += static_cast<std::size_t>(n);
  }
  return out;
}

// Brings the cursor into 0..length. It has to run before the cursor is used as an offset into the
// characters, since an iterator past their end would be undefined behaviour.
void clampCursor(Ui& ui, std::size_t length) { ui.cursor = std::clamp(ui.cursor, 0, static_cast<int>(length)); }

}  // namespace

// Search, Hub and Directory open on the value in use, so that it can be edited; other modes start
// empty. Hub falls back to the catalog's query when it has none of its own.
void openInput(Ui& ui, InputMode mode) {
  ui.popup = Popup::None;
  ui.mode = mode;
  ui.inputFocus = 0;
  ui.fieldError.clear();
  if (mode == InputMode::Search) {
    ui.input = ui.catalogQuery;
  } else if (mode == InputMode::Hub) {
    ui.input = ui.hub.query.empty() ? ui.catalogQuery : ui.hub.query;
  } else if (mode == InputMode::Directory) {
    ui.input = ui.config.ModelsDir.empty() ? ui.defaultModelsDir : ui.config.ModelsDir;
  } else {
    ui.input.clear();
  }
  ui.cursor = static_cast<int>(runeCount(ui.input));
}

// Inserts at the cursor and cuts what exceeds kMaxInput characters instead of refusing the whole
// text. With input "abcd", cursor 2 and typed "xy", before becomes "abxy", after is "cd" and the
// cursor moves to 4.
void insertText(Ui& ui, std::string_view text) {
  auto typed = typedCharacters(text);
  auto chars = characters(ui.input);
  clampCursor(ui, chars.size());
  // A prefilled input may already be over the limit; without this return the unsigned subtraction
  // below would wrap to a huge number.
  if (chars.size() >= kMaxInput) return;
  std::size_t take = std::min(kMaxInput - chars.size(), typed.size());
  std::string before = joined({chars.begin(), chars.begin() + ui.cursor});
  std::string after = joined({chars.begin() + ui.cursor, chars.end()});
  for (std::size_t i = 0; i < take; ++i) before += typed[i];
  ui.input = before + after;
  ui.cursor += static_cast<int>(take);
  ui.fieldError.clear();
}

// Focus runs in a ring of four: 0 is the text, 1 submits, 2 clears the text and returns to it, 3
// closes the input. Enter on the text submits as well. Editing keys work on the text alone, while
// tab and enter are handled before that check.
Step inputKey(Ui ui, const KeyMsg& key) {
  const std::string& k = key.name;
  if (ui.busy && !typedWhileBusy(ui.mode)) return {std::move(ui), Cmd::none()};
  if (k == "tab") {
    ui.inputFocus = (ui.inputFocus + 1) % 4;
    return {std::move(ui), Cmd::none()};
  }
  if (k == "shift+tab") {
    // Adding 3 modulo 4 is one step back without a negative remainder: 0 goes to 3, and 3 to 2.
    ui.inputFocus = (ui.inputFocus + 3) % 4;
    return {std::move(ui), Cmd::none()};
  }
  if (k == "enter") {
    if (ui.inputFocus == 2) {
      ui.input.clear();
      ui.inputFocus = 0;
      ui.cursor = 0;
    } else if (ui.inputFocus == 3) {
      ui.mode = InputMode::None;
      ui.fieldError.clear();
    } else {
      return submitInput(std::move(ui));
    }
    return {std::move(ui), Cmd::none()};
  }
  if (ui.inputFocus != 0) return {std::move(ui), Cmd::none()};
  auto chars = characters(ui.input);
  clampCursor(ui, chars.size());
  const int length = static_cast<int>(chars.size());
  if (k == "home" || k == "ctrl+a") {
    ui.cursor = 0;
  } else if (k == "end" || k == "ctrl+e") {
    ui.cursor = length;
  } else if (k == "left") {
    ui.cursor = std::max(ui.cursor - 1, 0);
  } else if (k == "right") {
    ui.cursor = std::min(ui.cursor + 1, length);
  } else if (k == "backspace") {
    if (ui.cursor > 0) {
      chars.erase(chars.begin() + ui.cursor - 1);
      ui.input = joined(chars);
      --ui.cursor;
    }
  } else if (k == "delete") {
    if (ui.cursor < length) {
      chars.erase(chars.begin() + ui.cursor);
      ui.input = joined(chars);
    }
  } else if (k == "ctrl+u") {
    ui.input.clear();
    ui.cursor = 0;
  } else if (!key.text.empty()) {
    insertText(ui, key.text);
  }
  return {std::move(ui), Cmd::none()};
}

// Checks the trimmed value, closes the input and then acts on its mode. A refused value leaves the
// input open with its text, and focus returns to the text. An empty search is accepted, as it
// clears the catalog's query.
Step submitInput(Ui ui) {
  if (ui.busy && !typedWhileBusy(ui.mode)) return {std::move(ui), Cmd::none()};
  std::string value(trimSpace(ui.input));
  if (value.empty() && ui.mode != InputMode::Search) {
    ui.fieldError = "Enter a value to continue.";
    ui.inputFocus = 0;
    return {std::move(ui), Cmd::none()};
  }
  // The folder input asks for an absolute path (or one from ~/): a relative one would depend on
  // where the dashboard happened to start.
  if (ui.mode == InputMode::Directory && !value.starts_with("/") && value != "~" && !value.starts_with("~/")) {
    ui.fieldError = "Enter an absolute path (starting with /) or one starting with ~/.";
    ui.inputFocus = 0;
    return {std::move(ui), Cmd::none()};
  }
  // The mode is kept here because the record's own is reset before the branches below choose by
  // it; value is likewise a copy that outlives the cleared input.
  InputMode mode = ui.mode;
  ui.fieldError.clear();
  ui.mode = InputMode::None;
  ui.input.clear();
  ui.focus.clear();
  ui.inputFocus = 0;
  if (mode == InputMode::Search) {
    ui.catalogQuery = value;
    ui.catalogSelected = 0;
    ui.expandedFamilies.clear();
    ui.catalogHeader.clear();
    ui.navigate(Page::Models);
    return {std::move(ui), Cmd::none()};
  }
  if (mode == InputMode::Hub) return submitHubSearch(std::move(ui), value);
  // Add and Directory run as tasks, so the submitted mode and text stay in the record after the
  // input has closed.
  ui.pendingMode = mode;
  ui.pendingInput = value;
  Cmd task;
  if (mode == InputMode::Add) {
    ui.operation = Operation::AddingModel;
    task = startTask(ui, effect::AddModel{value, "Model added to Library."});
  } else {
    ui.operation = Operation::SavingFolder;
    task = startTask(ui, effect::SetModelsDir{value, "Download folder updated. Existing models stay where they are."});
  }
  return {std::move(ui), std::move(task)};
}

}  // namespace tarvinel::dashboard
