// The terminal loop: the one file of the dashboard that touches the terminal. One thread (the
// caller's) owns the record; it turns terminal input into messages, hands them one at a time to
// Update, runs the commands Update returns (background threads, timers), and paints View's
// frame. The loop sleeps until the terminal has input, finished work or a signal wakes it, or a
// timer is due. termpaint detects the terminal, switches its modes and decodes its input; the
// picture itself is ours (tui/screen.h): only changed cells are sent, each frame in one write.
#include <termpaint.h>
#include <termpaintx_ttyrescue.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "dashboard/keys.h"
#include "dashboard/update.h"
#include "dashboard/view.h"
#include "platform/crypto.h"
#include "platform/shared_library.h"
#include "platform/terminal.h"
#include "tui/program.h"
#include "tui/screen.h"

namespace tarvinel::tui {

using namespace dashboard;

namespace {

// How long input that may continue (a lone Esc) waits for the rest before it is settled.
constexpr int kSettleMs = 10;
// How long the terminal has to answer the detection queries before it is used as it is.
constexpr int kDetectSeconds = 10;
// A paste larger than this is cut here; no input field takes anywhere near as much.
constexpr std::size_t kMaxPaste = 1 << 20;

// A list of names, one table's worth: kept as written.
// clang-format off
#define TERMPAINT_FUNCTIONS(X)                                                                        \
  X(termpaint_integration_init) X(termpaint_integration_deinit) X(termpaint_integration_set_request_callback) \
  X(termpaint_integration_set_awaiting_response) X(termpaint_integration_set_restore_sequence_updated)        \
  X(termpaint_terminal_new) X(termpaint_terminal_free_with_restore) X(termpaint_terminal_set_event_cb)        \
  X(termpaint_terminal_add_input_data) X(termpaint_terminal_callback) X(termpaint_terminal_auto_detect)       \
  X(termpaint_terminal_auto_detect_state) X(termpaint_terminal_auto_detect_apply_input_quirks)                \
  X(termpaint_terminal_setup_fullscreen) X(termpaint_terminal_capable) X(termpaint_terminal_restore_sequence) \
  X(termpaint_terminal_set_mouse_mode) X(termpaint_terminal_request_tagged_paste)                             \
  X(termpaint_terminal_handle_paste) X(termpaintx_ttyrescue_start_or_nullptr) X(termpaintx_ttyrescue_stop)    \
  X(termpaintx_ttyrescue_update) X(termpaintx_ttyrescue_set_restore_termios)
// clang-format on

struct TermpaintApi {
  TERMPAINT_FUNCTIONS(TARVINEL_API_POINTER)
};

template <bool Linked>
Result<void> bindTermpaint(TermpaintApi& api, [[maybe_unused]] const platform::SharedLibrary* library) {
  TERMPAINT_FUNCTIONS(TARVINEL_API_BIND)
  return {};
}

// termpaint, opened when the dashboard starts (or linked in, where it is built from source).
const Result<TermpaintApi>& loadTermpaint() {
  return platform::loadApi<TermpaintApi>("libtermpaint", TARVINEL_TERMPAINT_LIBRARY,
                                         bindTermpaint<TARVINEL_TERMPAINT_LIBRARY[0] == '\0'>);
}

// The table, once loadTermpaint() has succeeded.
const TermpaintApi& libtermpaint() { return *loadTermpaint(); }

KeyModifiers modifiers(int bits) {
  return {(bits & TERMPAINT_MOD_SHIFT) != 0, (bits & TERMPAINT_MOD_CTRL) != 0, (bits & TERMPAINT_MOD_ALT) != 0};
}

// Background work: each effect on a thread of its own, its message handed back through a
// locked queue. The loop reaps finished threads; the destructor waits for every thread, after
// the dashboard's context has been cancelled so that none of them is still waiting on anything.
class Workers {
 public:
  // wake is called from a worker's thread once its work is done.
  Workers(Effects& effects, std::function<void()> wake) : effects_(effects), wake_(std::move(wake)) {}
  ~Workers() {
    for (auto& w : workers_) w.thread.join();
  }

  void start(const Cmd& cmd) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([this, effect = cmd.effect, name = cmd.name, done] {
                          try {
                            std::optional<Msg> msg = effects_.run(effect);
                            std::lock_guard lock(mu_);
                            if (msg) inbox_.push_back(std::move(*msg));
                          } catch (const std::exception& e) {
                            std::lock_guard lock(mu_);
                            if (!failure_) failure_ = Error("dashboard: " + name + ": " + e.what());
                          }
                          done->store(true);
                          wake_();
                        }),
                        done});
  }

  void reap() {
    std::erase_if(workers_, [](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
  }

  std::deque<Msg> take() {
    std::lock_guard lock(mu_);
    return std::exchange(inbox_, {});
  }

  std::optional<Error> failure() {
    std::lock_guard lock(mu_);
    return failure_;
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  Effects& effects_;
  std::function<void()> wake_;
  std::vector<Worker> workers_;
  std::mutex mu_;
  std::deque<Msg> inbox_;
  std::optional<Error> failure_;
};

class Program {
 public:
  Program(const Context& ctx, Ui ui, Effects& effects)
      : ctx_(ctx), ui_(std::move(ui)), workers_(effects, [this] { wake_.wake(); }) {}

  ~Program() {
    // Restore the terminal first, then stop the work still running.
    if (terminal_ != nullptr) {
      tty_.write("\x1b[0m\x1b[?25h");
      libtermpaint().termpaint_terminal_free_with_restore(terminal_);
      tty_.flush();
      // Answers to queries still in flight would reach the shell; they are read and dropped.
      if (awaitingAnswer_) tty_.discardInput(100);
    }
    if (rescue_ != nullptr) libtermpaint().termpaintx_ttyrescue_stop(rescue_);
    tty_.close();
    ctx_.cancel();
  }

  Result<void> run() {
    if (const auto& loaded = loadTermpaint(); !loaded) return fail(loaded.error());
    if (auto opened = tty_.open(); !opened) return opened;
    if (auto s = startTerminal(); !s) return s;
    platform::ResizeSignal resize(wake_);
    auto cancelled = ctx_.onCancel([this] { wake_.wake(); });

    checkSize(true);
    dispatch(Init(ui_));
    paint();
    while (!quit_) {
      if (auto s = waitForWork(nextDeadline()); !s) return s;
      if (ctx_.done()) return ctx_.check();
      if (auto failed = workers_.failure()) return fail(*failed);
      workers_.reap();
      bool changed = checkSize(false);
      for (auto& msg : workers_.take()) pending_.push_back(std::move(msg));
      fireTimers();
      while (!pending_.empty() && !quit_) {
        Msg msg = std::move(pending_.front());
        pending_.pop_front();
        auto step = Update(std::move(ui_), msg);
        ui_ = std::move(step.ui);
        dispatch(step.cmd);
        changed = true;
      }
      if (changed || repaint_ || !clipboard_.empty()) paint();
    }
    return {};
  }

 private:
  // termpaint's callbacks carry the integration; ours sits first in this block so the block,
  // and with it the program, can be found from it.
  struct Integration {
    termpaint_integration base;
    Program* program;
  };
  static Program& of(termpaint_integration* integration) {
    return *reinterpret_cast<Integration*>(integration)->program;
  }

  Result<void> startTerminal() {
    integration_.program = this;
    libtermpaint().termpaint_integration_init(
        &integration_.base, [](termpaint_integration* i) { libtermpaint().termpaint_integration_deinit(i); },
        [](termpaint_integration* i, const char* data, int length) {
          of(i).tty_.write(std::string_view(data, static_cast<std::size_t>(length)));
        },
        [](termpaint_integration* i) { of(i).tty_.flush(); });
    // termpaint asks for a call back to settle input that might still be the start of a longer
    // sequence (a lone Esc); the loop makes that call once a short pause has passed.
    libtermpaint().termpaint_integration_set_request_callback(&integration_.base, [](termpaint_integration* i) {
      of(i).settleAt_ = Clock::now() + std::chrono::milliseconds(kSettleMs);
    });
    libtermpaint().termpaint_integration_set_awaiting_response(
        &integration_.base, [](termpaint_integration* i) { of(i).awaitingAnswer_ = true; });
    terminal_ = libtermpaint().termpaint_terminal_new(&integration_.base);
    if (terminal_ == nullptr) return fail(Error("open terminal: no usable terminal"));
    libtermpaint().termpaint_terminal_set_event_cb(terminal_, &Program::onEvent, this);
    libtermpaint().termpaint_terminal_auto_detect(terminal_);
    tty_.flush();
    // The terminal answers its queries at once; one that does not is still used after a while.
    auto giveUp = Clock::now() + std::chrono::seconds(kDetectSeconds);
    while (libtermpaint().termpaint_terminal_auto_detect_state(terminal_) == termpaint_auto_detect_running &&
           Clock::now() < giveUp) {
      if (auto s = waitForWork(std::min(giveUp, settleAt_.value_or(giveUp))); !s) return s;
      if (ctx_.done()) return ctx_.check();
    }
    awaitingAnswer_ = false;
    libtermpaint().termpaint_terminal_auto_detect_apply_input_quirks(terminal_,
                                                                     tty_.originalSettings().c_cc[VERASE] == 0x08);
    auto size = tty_.size().value_or(std::pair{80, 24});
    libtermpaint().termpaint_terminal_setup_fullscreen(terminal_, size.first, size.second, "");
    colours_ = libtermpaint().termpaint_terminal_capable(terminal_, TERMPAINT_CAPABILITY_TRUECOLOR_MAYBE_SUPPORTED) ||
                       libtermpaint().termpaint_terminal_capable(terminal_, TERMPAINT_CAPABILITY_TRUECOLOR_SUPPORTED)
                   ? Colours::TrueColour
                   : Colours::Palette256;
    screen_ = Screen(colours_);
    // A helper process puts the terminal back should this one die without doing so.
    rescue_ = libtermpaint().termpaintx_ttyrescue_start_or_nullptr(
        tty_.fd(), libtermpaint().termpaint_terminal_restore_sequence(terminal_));
    if (rescue_ != nullptr) {
      libtermpaint().termpaintx_ttyrescue_set_restore_termios(rescue_, &tty_.originalSettings());
      libtermpaint().termpaint_integration_set_restore_sequence_updated(
          &integration_.base, [](termpaint_integration* i, const char* data, int length) {
            if (of(i).rescue_ != nullptr) libtermpaint().termpaintx_ttyrescue_update(of(i).rescue_, data, length);
          });
    }
    tty_.write("\x1b[?25l");
    libtermpaint().termpaint_terminal_set_mouse_mode(terminal_, TERMPAINT_MOUSE_MODE_DRAG);
    mouseOn_ = true;
    libtermpaint().termpaint_terminal_request_tagged_paste(terminal_, true);
    libtermpaint().termpaint_terminal_handle_paste(terminal_, true);
    tty_.flush();
    return {};
  }

  // Sleeps until terminal input, a wake-up or the deadline; reads what the terminal sent and
  // settles a pending lone Esc once its pause has passed.
  Result<void> waitForWork(std::optional<Clock::time_point> deadline) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    auto ready = tty_.wait(wake_, timeout);
    if (!ready) return fail(ready.error());
    if (ready->input) {
      auto input = tty_.read();
      if (!input) return fail(input.error());
      if (!input->empty()) {
        settleAt_.reset();
        libtermpaint().termpaint_terminal_add_input_data(terminal_, input->data(),
                                                         static_cast<unsigned>(input->size()));
        tty_.flush();  // answers termpaint owes the terminal
      }
    }
    if (settleAt_ && Clock::now() >= *settleAt_) {
      settleAt_.reset();
      libtermpaint().termpaint_terminal_callback(terminal_);
      tty_.flush();
    }
    if (tty_.broken()) return fail(Error("write terminal: the terminal went away"));
    return {};
  }

  // The earliest of the next timer and a pending settle; none means sleep until woken.
  std::optional<Clock::time_point> nextDeadline() const {
    std::optional<Clock::time_point> next = settleAt_;
    for (const auto& [name, t] : timers_) {
      if (!next || t.at < *next) next = t.at;
    }
    if (!pending_.empty()) next = Clock::now();
    return next;
  }

  static void onEvent(void* self, termpaint_event* event) { static_cast<Program*>(self)->handle(event); }
  void handle(termpaint_event* event) {
    switch (event->type) {
      case TERMPAINT_EV_CHAR: {
        std::string_view text(event->c.string, event->c.length);
        // Between a paste's start and end everything is text; a key inside it (an Esc that
        // termpaint settled on its own) is never a command.
        if (inPaste_) {
          if (event->c.modifier == 0 && paste_.size() + text.size() <= kMaxPaste) paste_.append(text);
          break;
        }
        KeyModifiers mods = modifiers(event->c.modifier);
        // A character typed with ctrl or alt is a command, not text.
        pending_.push_back(KeyMsg{charKeyName(text, mods), mods.ctrl || mods.alt ? "" : std::string(text)});
        break;
      }
      case TERMPAINT_EV_KEY: {
        if (inPaste_) break;
        std::string name = namedKeyName(event->key.atom, modifiers(event->key.modifier));
        pending_.push_back(KeyMsg{name, name == "space" ? " " : ""});
        break;
      }
      case TERMPAINT_EV_PASTE:
        if (event->paste.initial) {
          paste_.clear();
          inPaste_ = true;
        }
        if (paste_.size() < kMaxPaste) {
          paste_.append(event->paste.string, std::min<std::size_t>(event->paste.length, kMaxPaste - paste_.size()));
        }
        if (event->paste.final) {
          inPaste_ = false;
          pending_.push_back(PasteMsg{std::exchange(paste_, {})});
        }
        break;
      case TERMPAINT_EV_MOUSE: {
        MouseAction action = event->mouse.action == TERMPAINT_MOUSE_PRESS     ? MouseAction::Press
                             : event->mouse.action == TERMPAINT_MOUSE_RELEASE ? MouseAction::Release
                                                                              : MouseAction::Motion;
        MouseEvent e = mouseEvent(event->mouse.x, event->mouse.y, event->mouse.raw_btn_and_flags, action);
        if (onMouse_) {
          if (auto msg = onMouse_(e)) pending_.push_back(std::move(*msg));
        }
        break;
      }
      case TERMPAINT_EV_REPAINT_REQUESTED:
        screen_.invalidate();
        repaint_ = true;
        break;
      default: break;
    }
  }

  void dispatch(const Cmd& cmd) {
    switch (cmd.kind) {
      case Cmd::Kind::None: break;
      case Cmd::Kind::Quit: quit_ = true; break;
      case Cmd::Kind::Effect: workers_.start(cmd); break;
      case Cmd::Kind::Post:
        if (cmd.msg) pending_.push_back(*cmd.msg);
        break;
      case Cmd::Kind::Tick:
        // One timer per name: arming it again moves it.
        timers_[cmd.name] = Timer{Clock::now() + cmd.after, cmd.msg};
        break;
      case Cmd::Kind::Batch:
        for (const auto& c : cmd.batch) dispatch(c);
        break;
      case Cmd::Kind::Clipboard: clipboard_.push_back(cmd.text); break;
    }
  }

  void fireTimers() {
    auto now = Clock::now();
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (it->second.at > now) {
        ++it;
        continue;
      }
      pending_.push_back(it->second.msg ? *it->second.msg : Msg{TickMsg{WallClock::now()}});
      it = timers_.erase(it);
    }
  }

  bool checkSize(bool force) {
    auto size = tty_.size();
    if (!size) return false;
    auto [w, h] = *size;
    if (!force && w == width_ && h == height_) return false;
    width_ = w;
    height_ = h;
    pending_.push_back(WindowSizeMsg{w, h});
    return true;
  }

  void paint() {
    repaint_ = false;
    ViewRecord view = View(ui_);
    onMouse_ = view.mouse ? view.onMouse : nullptr;
    // A frame without clickable places (the resize request) leaves the mouse to the terminal.
    if (view.mouse != mouseOn_) {
      libtermpaint().termpaint_terminal_set_mouse_mode(
          terminal_, view.mouse ? TERMPAINT_MOUSE_MODE_DRAG : TERMPAINT_MOUSE_MODE_OFF);
      mouseOn_ = view.mouse;
    }
    tty_.write(screen_.draw(view.frame, width_, height_));
    // After the frame, so the sequence never lands inside one.
    for (const auto& text : std::exchange(clipboard_, {})) {
      tty_.write("\x1b]52;c;" + platform::base64Encode(text) + "\a");
    }
    tty_.flush();
  }

  Context ctx_;
  Ui ui_;
  platform::TerminalDevice tty_;
  platform::WakePipe wake_;
  Integration integration_{};
  termpaint_terminal* terminal_ = nullptr;
  termpaintx_ttyrescue* rescue_ = nullptr;
  Colours colours_ = Colours::TrueColour;
  Screen screen_;
  std::deque<Msg> pending_;
  struct Timer {
    Clock::time_point at;
    std::optional<Msg> msg;  // what it posts; a TickMsg when none
  };
  std::map<std::string, Timer> timers_;
  std::optional<Clock::time_point> settleAt_;
  std::function<std::optional<Msg>(const MouseEvent&)> onMouse_;
  std::string paste_;
  bool inPaste_ = false;
  bool mouseOn_ = false;
  bool awaitingAnswer_ = false;
  bool repaint_ = false;
  std::vector<std::string> clipboard_;
  int width_ = 0;
  int height_ = 0;
  bool quit_ = false;
  // Declared last so that it is destroyed first: the destructor above has cancelled the
  // context by then, so the joins are short.
  Workers workers_;
};

}  // namespace

Result<void> runProgram(const Context& ctx, Ui ui, Effects& effects) {
  try {
    Program program(ctx, std::move(ui), effects);
    return program.run();
  } catch (const std::exception& e) {
    return fail(Error(std::string("dashboard: ") + e.what()));
  }
}

}  // namespace tarvinel::tui
