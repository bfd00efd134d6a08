// The dashboard's record, the messages that carry the outside world into it and the commands it
// asks the terminal loop to run. Update and View are pure functions over these values: the
// clock, the terminal, files and the network reach them only as messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "home/app.h"
#include "home/config.h"
#include "releases/manifest.h"
#include "server/control.h"
#include "system/system.h"

namespace tarvinel::dashboard {

using WallClock = std::chrono::system_clock;

struct Ui {
  App a;
  Context ctx;
  bool demo = false;
  std::string previewStatePath;

  system::System system;
  server::Status status;
  std::vector<Model> models;
  Config config;
  // Snapshots are numbered as they start (Init's is 0); the next starts only once the last has
  // arrived, and one older than the snapshot shown is dropped.
  int snapshotStarted = 0;
  int snapshotShown = -1;

  int width = 90;
  int height = 30;
  std::string page = "models";
  std::string focus;
  int selected = 0;
  int catalogSelected = 0;

  std::vector<releases::ModelRelease> catalog;
  bool catalogFocus = true;
  bool catalogLoading = false;
  bool catalogLoaded = false;
  std::string catalogError;
  std::string catalogQuery;
  std::string family;
  std::string precision;
  bool groupModels = true;
  bool groupFamilies = true;
  std::map<std::string, bool> expandedFamilies;
  std::string catalogHeader;
  std::map<std::string, std::string> variants;

  std::string popup;
  int popupSelected = 0;
  std::string mode;
  std::string input;
  std::string fieldError;
  int inputFocus = 0;
  int cursor = 0;
  std::string pendingMode;
  std::string pendingInput;

  std::string notice;
  bool noticeError = false;
  bool busy = false;
  std::string operation;
  std::optional<releases::ModelRelease> downloading;
  std::string downloadDir;
  std::int64_t downloadBytes = 0;
  std::function<void()> cancelDownload;
  std::string completedDownload;
  std::string pausedDownload;
  std::int64_t pausedBytes = 0;

  // The time of the last tick (or of the start): what the server page's uptime is measured
  // against, so that drawing never reads the clock.
  WallClock::time_point now{};
  // The end of the server log for the logs popup, read with the snapshots while it is open.
  std::string logText;

  // "models" when page is empty and the catalog has the selection, else "library".
  std::string currentPage() const;
  bool installed(const std::string& name) const;
  // The first catalog entry with exactly that name, or null.
  const releases::ModelRelease* catalogEntry(const std::string& name) const;
  void navigate(const std::string& to);
  void openPopup(const std::string& name);
  int catalogRows() const;
  std::string serverEndpoint() const;
};

// --- Messages ---------------------------------------------------------------------------------

struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};

// A key press by name ("q", "ctrl+c", "shift+tab", "pgdown", "é" ...) and the text it types
// (empty for keys that type nothing, such as arrows or ctrl+a).
struct KeyMsg {
  std::string name;
  std::string text;
};

// Text pasted through bracketed paste, whole.
struct PasteMsg {
  std::string text;
};

enum class MouseButton { None, Left, Middle, Right, WheelUp, WheelDown, Other };
enum class MouseAction { Press, Release, Motion };
struct MouseEvent {
  int x = 0;
  int y = 0;
  MouseButton button = MouseButton::None;
  MouseAction action = MouseAction::Press;
};

struct SnapshotMsg {
  int seq = 0;
  server::Status status;
  std::vector<Model> models;
  Config config;
  std::optional<Error> err;
  std::string progressName;
  std::int64_t progressBytes = 0;
  std::optional<std::string> logTail;  // read while the logs popup is open
};

struct CatalogMsg {
  std::vector<releases::ModelRelease> models;
  std::optional<Error> err;
};

struct SystemMsg {
  system::System system;
};

struct TickMsg {
  WallClock::time_point time;
};

struct CatalogRequestMsg {};

struct ResultMsg {
  std::string message;
  std::optional<Error> err;
};

struct UiActionMsg {
  std::string action;
  int index = 0;
  std::string focusID;
  bool operator==(const UiActionMsg&) const = default;
};

using Msg = std::variant<WindowSizeMsg, KeyMsg, PasteMsg, SnapshotMsg, CatalogMsg, SystemMsg, TickMsg,
                         CatalogRequestMsg, ResultMsg, UiActionMsg>;

// --- Commands ---------------------------------------------------------------------------------

// Work for the terminal loop: run something on a background thread that ends in one message,
// arm a one-shot timer, run several of these at once, or end the dashboard. The name says what
// the work is, for tests and for the loop's error text.
struct Cmd {
  enum class Kind { None, Run, Timer, Batch, Quit, Clipboard };
  Kind kind = Kind::None;
  std::string name;
  std::function<Msg()> run;                        // Run
  std::chrono::milliseconds after{0};              // Timer
  std::function<Msg(WallClock::time_point)> fire;  // Timer
  std::vector<Cmd> batch;                          // Batch
  std::string text;                                // Clipboard: what the terminal's clipboard gets

  explicit operator bool() const { return kind != Kind::None; }
  static Cmd none() { return {}; }
  static Cmd quit() { return Cmd{Kind::Quit, "quit"}; }
  static Cmd background(std::string name, std::function<Msg()> run);
  static Cmd timer(std::string name, std::chrono::milliseconds after, std::function<Msg(WallClock::time_point)> fire);
  // Drops empty commands; a batch of one is that command.
  static Cmd batchOf(std::vector<Cmd> cmds);
  // A message at once, without a thread.
  static Cmd yield(std::string name, Msg msg);
  // Puts text on the terminal's clipboard (the OSC 52 sequence).
  static Cmd clipboard(std::string text);
};

struct Step {
  Ui ui;
  Cmd cmd;
};

}  // namespace tarvinel::dashboard
