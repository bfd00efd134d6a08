// The dashboard's record, the messages that carry the outside world into it and the commands it
// asks the terminal loop to run. Update and View are pure functions over these values: the
// clock, the terminal, files and the network reach them only as messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "dashboard/actions.h"
#include "dashboard/model_list.h"
#include "records/library.h"
#include "records/release.h"
#include "records/server_status.h"
#include "records/system_facts.h"

namespace tarvinel::dashboard {

using WallClock = std::chrono::system_clock;

enum class Page : std::uint8_t { Models, Library, Server, Settings };
// The menus and boxes drawn over the page.
enum class Popup : std::uint8_t {
  None,
  Model,
  Family,
  Precision,
  Variants,
  ServerSelect,
  Logs,
  Doctor,
  Keys,
  Confirm,
  Remove,
  Verified,
  HubResults,
  HubModel
};
// The text inputs.
enum class InputMode : std::uint8_t { None, Search, Add, Directory, Hub };
// The task running, as the status line names it.
enum class Operation : std::uint8_t {
  None,
  StartingServer,
  StoppingServer,
  Downloading,
  FindingModels,
  Updating,
  AddingModel,
  SavingFolder,
  Verifying,
  Removing
};

// "models", "library", "server", "settings": the page's name, as its tab and its targets show it.
std::string_view pageName(Page page);
// "Starting server", "Downloading model", …; empty for None.
std::string_view operationLabel(Operation op);

// The preview's simulated library, settings and server, as its session file holds them.
struct PreviewSession {
  records::Config config;
  std::vector<records::Model> models;
  records::Status server;
  bool operator==(const PreviewSession&) const = default;
};

// A Hugging Face search result and, once checked, its verdict: whether Tarvinel can serve it
// (else why not), its size, and the release a pull would take (the files by name and size, at
// the commit the check resolved).
struct HubResult {
  std::string repository;
  std::int64_t downloads = 0;
  std::int64_t likes = 0;
  enum class Check : std::uint8_t { Waiting, Checking, Done, Failed } check = Check::Waiting;
  bool supported = false;
  std::string reason;  // why it cannot be served, or why the check failed
  std::int64_t bytes = 0;
  records::ModelRelease release;  // Name is the library name a pull registers it under
};

// The smallest terminal the dashboard draws in; a smaller one gets the resize request.
inline constexpr int kMinWidth = 60;
inline constexpr int kMinHeight = 24;

struct Ui {
  // The offline preview (tarvinel demo): its effects are simulated (tui/preview_effects.h), and
  // the view and a few stand-in actions that have nothing to simulate tell it apart.
  bool previewing = false;
  // Where models go when no folder is configured (the home's models folder).
  std::string defaultModelsDir;

  records::System system;
  records::Status status;
  // The library in name order, as the configuration keeps it; setModels and addModel keep the
  // order, so a name is found by binary search however large the library is. It shares its
  // models with the configuration reading they come from.
  ModelList models;
  // The settings of that reading; its models are in models, not here.
  records::Config config;
  // Snapshots are numbered as they start (Init's is 0). One is out at a time as a rule: the
  // answer to the newest asks for the next, a watch that answers only once something it reads
  // differs from what the record shows. A snapshot asked for out of turn (after an action, or
  // because what a snapshot must read changed) supersedes the watch; one older than the
  // snapshot shown is dropped.
  int snapshotStarted = 0;
  int snapshotShown = -1;
  // What the snapshot out was asked to read besides the status and the library.
  std::string snapshotDownload;  // the download whose bytes on disk it reads
  bool snapshotLogs = false;     // the server log's end
  bool snapshotVerify = false;   // a verify's progress
  // The error the last snapshot met ("" for none), so that a watch reports a new one only.
  std::string snapshotError;
  // Which reading of the configuration models and config are (0: none yet); a snapshot that
  // found the same reading leaves them as they are instead of carrying them again.
  std::uint64_t libraryVersion = 0;

  int width = 90;
  int height = 30;
  Page page = Page::Models;
  std::string focus;
  int selected = 0;
  int catalogSelected = 0;

  std::vector<records::ModelRelease> catalog;
  bool catalogFocus = true;
  bool catalogLoading = false;
  bool catalogLoaded = false;
  std::string catalogError;
  // The signed release's version once the service answered ("" until then, or when it could not
  // be reached), and whether the load out was asked for by Refresh (which says how it went).
  std::string releaseVersion;
  bool catalogRefresh = false;
  // This program's version, for what an update would replace.
  std::string programVersion;
  std::string catalogQuery;
  std::string family;
  std::string precision;
  bool groupModels = true;
  bool groupFamilies = true;
  std::map<std::string, bool> expandedFamilies;
  std::string catalogHeader;
  std::map<std::string, std::string> variants;

  Popup popup = Popup::None;
  int popupSelected = 0;
  // What the confirmation popup asks about: Stop or Update, run with index 1 once confirmed; or
  // Start on freePort, the next free one after takenPort, which another program holds.
  Act confirm = Act::Close;
  int takenPort = 0;
  int freePort = 0;
  // The port the dashboard starts the server on (the endpoint shown while none runs).
  int serverPort = records::kDefaultPort;
  InputMode mode = InputMode::None;
  std::string input;
  std::string fieldError;
  int inputFocus = 0;
  int cursor = 0;
  InputMode pendingMode = InputMode::None;
  std::string pendingInput;
  // A model just added, selected in Library once a snapshot lists it.
  std::string selectWhenListed;

  std::string notice;
  bool noticeError = false;
  // Notices are numbered as they are set; one that is not an error expires 8 s after it was set
  // (NoticeExpiredMsg) or at the next key or click.
  int noticeSerial = 0;
  // The server state a notice speaks of ("Server started." of a running one): a snapshot that
  // shows the other state clears it.
  std::optional<bool> noticeServer;
  bool busy = false;
  Operation operation = Operation::None;
  std::optional<records::ModelRelease> downloading;
  // The running download's number (0: none), for pausing it; downloads are numbered as they start.
  int download = 0;
  int downloadsStarted = 0;
  std::int64_t downloadBytes = 0;
  // The download's rate: bytes per second since its first measured snapshot (the CLI's way).
  WallClock::time_point downloadSince{};
  std::int64_t downloadSinceBytes = 0;
  double downloadRate = 0;
  // How far a running verify has come: bytes of its files done, of all they hold (0: not known).
  std::int64_t verifyDone = 0;
  std::int64_t verifyTotal = 0;
  // Whether the models folder was looked at for a download left unfinished by an earlier run.
  bool partialLooked = false;
  std::string completedDownload;
  std::string pausedDownload;
  std::int64_t pausedBytes = 0;

  // The bytes each registered folder takes (-1: not measured), in the order of sizedModels, the
  // list measured for the reading of the library sizesVersion; measuredSize finds a model's.
  ModelList sizedModels;
  std::shared_ptr<const std::vector<std::int64_t>> sizes;
  std::uint64_t sizesVersion = 0;
  // The removal the Remove popup offers: whether the model's files may be deleted with it.
  struct Removal {
    std::string name;
    bool checked = false;  // the answer has arrived
    std::int64_t bytes = 0;
    bool deletable = false;
    std::string refusal;  // why not, when not
  } removal;
  // The last verify's outcome, for its popup.
  struct Verified {
    std::string name;
    int files = 0;
    std::vector<std::string> bad;  // "<file>: <what is wrong>"
    std::string note;              // a model without a record, or why it could not be checked
  } verified;

  // The time of the last tick (or of the start): what the server page's uptime is measured
  // against, so that drawing never reads the clock.
  WallClock::time_point now{};
  // The end of the server log for the log viewer, read with the snapshots while it is open; the
  // first wrapped line shown, and whether the view follows the end as lines arrive.
  std::string logText;
  int logTop = 0;
  bool logFollow = true;

  // Hugging Face: the last search and its results, checked one at a time while a hub popup is
  // open (the open result first); searches are numbered as they start, and an answer to an
  // older one is dropped.
  struct Hub {
    std::string query;
    int searches = 0;
    bool searching = false;
    std::vector<HubResult> results;
    int open = -1;  // the result whose popup is open
  } hub;
  // The hub models downloaded in this session by library name, for Resume (the catalog holds the
  // rest).
  std::map<std::string, records::ModelRelease> hubDownloads;

  bool installed(const std::string& name) const;
  // Whether the running server serves that model.
  bool serving(const std::string& name) const { return status.serves(name); }
  // The first and last index of the models with that name (one in a real library), or -1.
  int firstModelIndex(const std::string& name) const;
  int lastModelIndex(const std::string& name) const;
  void setModels(ModelList list);
  // Replaces the library, keeping the cursor on the model it was on when that is still there
  // (else on the same row, within the new list).
  void replaceModels(ModelList list);
  // Adds the model after any of the same name and returns its index.
  int addModel(records::Model m);
  // The bytes the model's folder takes as last measured, or -1.
  std::int64_t measuredSize(const records::Model& m) const;
  // The first catalog entry with exactly that name, or null.
  const records::ModelRelease* catalogEntry(const std::string& name) const;
  // What a download of that name takes: its catalog entry, else the hub model downloaded under
  // it in this session, or null.
  const records::ModelRelease* downloadEntry(const std::string& name) const;
  void navigate(Page to);
  void openPopup(Popup which);
  // The first row below the page's own rows (the notice and the key hint follow), on a frame
  // never drawn smaller than kMinWidth × kMinHeight.
  int pageBottom() const;
  // How many rows the catalog's or the library's list shows (and a page key moves): the page's
  // rows less its heading, tabs and buttons, at least 2.
  int listHeight() const;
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
  WallClock::time_point time;  // when it was read
  records::Status status;
  // The library as the configuration's reading libraryVersion holds it (models shares them with
  // the reading; config has the settings without the models); with libraryUnchanged the record
  // already holds that reading and models and config are left empty.
  ModelList models;
  records::Config config;
  std::uint64_t libraryVersion = 0;
  bool libraryUnchanged = false;
  std::optional<Error> err;
  std::string progressName;
  std::int64_t progressBytes = 0;
  std::optional<std::string> logTail;  // read while the logs popup is open
  // A running verify's progress, read while one runs (-1: not read).
  std::int64_t verifyDone = -1;
  std::int64_t verifyTotal = 0;
};

struct CatalogMsg {
  std::vector<records::ModelRelease> models;
  std::optional<Error> err;
  std::string releaseVersion;
};

struct SystemMsg {
  records::System system;
};

struct TickMsg {
  WallClock::time_point time;
};

struct CatalogRequestMsg {};

// Sizes of the registered folders of models (-1: not measured), measured for the library
// reading version.
struct SizesMsg {
  std::uint64_t version = 0;
  ModelList models;
  std::shared_ptr<const std::vector<std::int64_t>> sizes;
};

// Whether the model's files may be deleted with it (RemovalCheck's answer).
struct RemovalMsg {
  std::string name;
  std::int64_t bytes = 0;
  bool deletable = false;
  std::string refusal;
};

// A verify's outcome: the files checked and the bad ones; err when it could not run.
struct VerifiedMsg {
  std::string name;
  int files = 0;
  std::vector<std::string> bad;
  std::string note;
  std::optional<Error> err;
};

// A catalog entry with files on disk but not registered: a download an earlier run left.
struct PartialFoundMsg {
  std::string name;
  std::int64_t bytes = 0;
};

// A Hugging Face search's results, unchecked (err when it failed).
struct HubResultsMsg {
  int search = 0;
  std::vector<HubResult> results;
  std::optional<Error> err;
};

// A search result checked: index in the results of search, with its verdict filled in.
struct HubCheckedMsg {
  int search = 0;
  int index = 0;
  HubResult result;
};

// Start server found the port held by another program; free is the next free one (0: none).
struct PortTakenMsg {
  int port = 0;
  int free = 0;
};

// The timer of notice serial has run out.
struct NoticeExpiredMsg {
  int serial = 0;
};

struct ResultMsg {
  std::string message;
  std::optional<Error> err;
  // The model the task added to the library, selected once the library lists it ("" for none).
  std::string added;
  // The bytes a download that ended holds on disk, when the task measured them (else -1).
  std::int64_t downloaded = -1;
};

struct UiActionMsg {
  Action action;
  std::string focusID;
  bool operator==(const UiActionMsg&) const = default;
};

using Msg = std::variant<WindowSizeMsg, KeyMsg, PasteMsg, SnapshotMsg, CatalogMsg, SystemMsg, TickMsg,
                         CatalogRequestMsg, ResultMsg, UiActionMsg, NoticeExpiredMsg, PortTakenMsg, SizesMsg,
                         RemovalMsg, VerifiedMsg, PartialFoundMsg, HubResultsMsg, HubCheckedMsg>;

// --- Effects ----------------------------------------------------------------------------------

// What the dashboard asks of the outside world, as plain values. The terminal program carries
// each out off the UI thread and answers with one message; nothing here can do it itself.
namespace effect {
// The server's status, the library, the configuration, a running download's bytes on disk and,
// when asked, the end of the server log. Answers with a SnapshotMsg: at once, or as a watch,
// which reads at each whole second of the clock and answers only once what it read differs
// from what the record shows (the values below), and not at all once a newer snapshot has
// been asked for or the dashboard ends.
struct Snapshot {
  int seq = 0;
  std::optional<records::ModelRelease> downloading;
  bool logTail = false;
  std::uint64_t libraryVersion = 0;  // the reading the record holds
  bool watch = false;
  records::Status status;
  std::int64_t progressBytes = 0;
  std::string log;
  std::string error;
  bool verifying = false;  // a verify runs: read how far it has come
  std::int64_t verifyDone = 0;
};
struct LoadCatalog {};   // CatalogMsg
struct DetectSystem {};  // SystemMsg
// The user's tasks, one at a time; each answers with a ResultMsg whose message is done.
struct StartServer {
  std::string model;
  std::string done;
  int port = records::kDefaultPort;  // a port another program holds answers with PortTakenMsg
};
struct StopServer {
  std::string done;
};
struct Pull {
  int download = 0;
  std::string model;
  std::string done;
  // A Hugging Face model ("repository@commit") pulled as hub pull does, under the name model.
  std::string hub;
};
// Searches Hugging Face as hub search does (HubResultsMsg).
struct HubSearch {
  int search = 0;
  std::string query;
};
// Checks one result as hub inspect does, without fetching the files a pull would (HubCheckedMsg).
struct HubCheck {
  int search = 0;
  int index = 0;
  std::string repository;
};
struct ImportLocal {};  // its message says how many models it added
struct UpdateTarvinel {
  std::string done;
};
struct AddModel {
  std::string path;
  std::string done;
};
struct SetModelsDir {
  std::string path;
  std::string done;
};
// Pauses the download of that number; answers with nothing (the pull itself ends in its result).
// The disk each folder takes (SizesMsg), measured off the UI thread and remembered by stamp.
struct Sizes {
  std::uint64_t version = 0;
  ModelList models;  // whose folders
};
// Whether the model's folder may be deleted with it (RemovalMsg).
struct RemovalCheck {
  std::string name;
};
// Unregisters the model, and deletes its folder when deleteFiles (a task: ResultMsg).
struct RemoveModel {
  std::string name;
  bool deleteFiles = false;
};
// The first entry not registered whose download folder holds some of its files
// (PartialFoundMsg), or nothing.
struct FindPartial {
  std::vector<records::ModelRelease> entries;
};
// Re-checks the model's files against its download record (VerifiedMsg).
struct VerifyModel {
  std::string name;
};
struct CancelPull {
  int download = 0;
};
}  // namespace effect

using Effect =
    std::variant<effect::Snapshot, effect::LoadCatalog, effect::DetectSystem, effect::StartServer, effect::StopServer,
                 effect::Pull, effect::ImportLocal, effect::UpdateTarvinel, effect::AddModel, effect::SetModelsDir,
                 effect::CancelPull, effect::Sizes, effect::RemovalCheck, effect::RemoveModel, effect::VerifyModel,
                 effect::FindPartial, effect::HubSearch, effect::HubCheck>;

// --- Commands ---------------------------------------------------------------------------------

// Work for the terminal loop: carry out an effect, post a message, arm a timer (one per name),
// several of these at once, put text on the clipboard, or end the dashboard. The name says what
// the work is, for tests and for the loop's error text.
struct Cmd {
  enum class Kind { None, Effect, Post, Tick, Batch, Quit, Clipboard };
  Kind kind = Kind::None;
  std::string name;
  Effect effect;                       // Effect
  std::optional<Msg> msg;              // Post: handed to Update after the current message
  std::chrono::milliseconds after{0};  // Tick: a TickMsg with the time it fires, or msg when set
  std::vector<Cmd> batch;              // Batch
  std::string text;                    // Clipboard: what the terminal's clipboard gets

  explicit operator bool() const { return kind != Kind::None; }
  static Cmd none() { return {}; }
  static Cmd quit() { return Cmd{Kind::Quit, "quit"}; }
  static Cmd run(std::string name, Effect effect);
  static Cmd tick(std::string name, std::chrono::milliseconds after);
  // A timer that posts msg when it fires.
  static Cmd timer(std::string name, std::chrono::milliseconds after, Msg msg);
  // Drops empty commands; a batch of one is that command.
  static Cmd batchOf(std::vector<Cmd> cmds);
  // A message on the loop's next turn, from the loop's own thread.
  static Cmd post(std::string name, Msg msg);
  // Puts text on the terminal's clipboard (the OSC 52 sequence).
  static Cmd clipboard(std::string text);
};

struct Step {
  Ui ui;
  Cmd cmd;
};

}  // namespace tarvinel::dashboard
