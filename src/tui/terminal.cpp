// The terminal loop: the one file of the dashboard that touches the terminal. One thread (the
// caller's) owns the record; it turns terminal input into messages, hands them one at a time to
// Update, runs the commands Update returns (background threads, timers), and paints View's
// frame. termpaint keeps the previous picture and sends only the cells that changed.
#include <termpaint.h>
#include <termpaintx.h>

#include <atomic>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/cells.h"
#include "dashboard/keys.h"
#include "dashboard/update.h"
#include "dashboard/view.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "tui/program.h"

namespace tarvinel::tui {

using namespace dashboard;

namespace {

// How long one wait for terminal input lasts. termpaint's loop watches only the terminal, so
// results of background work, timers, resizes and cancellation are picked up at this pace.
constexpr int kInputWaitMs = 25;
// How long input that may continue (a lone Esc) waits for the rest before it is settled.
constexpr int kSettleMs = 10;
// A paste larger than this is cut here; no input field takes anywhere near as much.
constexpr std::size_t kMaxPaste = 1 << 20;

unsigned colour(const std::optional<std::uint32_t>& c) {
  if (!c) return TERMPAINT_DEFAULT_COLOR;
  return TERMPAINT_RGB_COLOR((*c >> 16) & 0xff, (*c >> 8) & 0xff, *c & 0xff);
}

KeyModifiers modifiers(int bits) {
  return {(bits & TERMPAINT_MOD_SHIFT) != 0, (bits & TERMPAINT_MOD_CTRL) != 0, (bits & TERMPAINT_MOD_ALT) != 0};
}

// Background work: each effect on a thread of its own, its message handed back through a
// locked queue. The loop reaps finished threads; the destructor waits for every thread, after
// the dashboard's context has been cancelled so that none of them is still waiting on anything.
class Workers {
 public:
  explicit Workers(Effects& effects) : effects_(effects) {}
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
  std::vector<Worker> workers_;
  std::mutex mu_;
  std::deque<Msg> inbox_;
  std::optional<Error> failure_;
};

class Program {
 public:
  Program(const Context& ctx, Ui ui, Effects& effects) : ctx_(ctx), ui_(std::move(ui)), workers_(effects) {}

  ~Program() {
    active_ = nullptr;
    // Restore the terminal first, then stop the work still running.
    for (auto& [style, attr] : attrs_) termpaint_attr_free(attr);
    if (terminal_ != nullptr) termpaint_terminal_free_with_restore(terminal_);
    ctx_.cancel();
  }

  Result<void> run() {
    if (!termpaintx_full_integration_available()) return fail("open terminal: no terminal available");
    integration_ = termpaintx_full_integration_setup_terminal_fullscreen("", &Program::onEvent, this, &terminal_);
    if (integration_ == nullptr || terminal_ == nullptr) return fail("open terminal: no usable terminal");
    // termpaint asks for a call back to settle input that might still be the start of a longer
    // sequence (a lone Esc); the loop makes that call once a short pause has passed.
    active_ = this;
    termpaint_integration_set_request_callback(integration_, [](termpaint_integration*) {
      if (active_ != nullptr) active_->settleRequested_ = Clock::now();
    });
    surface_ = termpaint_terminal_get_surface(terminal_);
    termpaint_terminal_set_cursor_visible(terminal_, false);
    termpaint_terminal_set_mouse_mode(terminal_, TERMPAINT_MOUSE_MODE_DRAG);
    mouseOn_ = true;
    termpaint_terminal_request_tagged_paste(terminal_, true);
    termpaint_terminal_handle_paste(terminal_, true);

    checkSize(true);
    dispatch(Init(ui_));
    paint();
    while (!quit_) {
      int wait = settleRequested_ ? kSettleMs : kInputWaitMs;
      if (!termpaintx_full_integration_do_iteration_with_timeout(integration_, &wait)) {
        return fail("read terminal: the terminal went away");
      }
      if (settleRequested_ && Clock::now() - *settleRequested_ >= std::chrono::milliseconds(kSettleMs)) {
        settleRequested_.reset();
        termpaint_terminal_callback(terminal_);
      }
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
        repaint_ = true;
        break;
      default:
        break;
    }
  }

  void dispatch(const Cmd& cmd) {
    switch (cmd.kind) {
      case Cmd::Kind::None:
        break;
      case Cmd::Kind::Quit:
        quit_ = true;
        break;
      case Cmd::Kind::Effect:
        workers_.start(cmd);
        break;
      case Cmd::Kind::Post:
        if (cmd.msg) pending_.push_back(*cmd.msg);
        break;
      case Cmd::Kind::Tick:
        timers_.push_back(Clock::now() + cmd.after);
        break;
      case Cmd::Kind::Batch:
        for (const auto& c : cmd.batch) dispatch(c);
        break;
      case Cmd::Kind::Clipboard:
        clipboard_.push_back(cmd.text);
        break;
    }
  }

  void fireTimers() {
    auto now = Clock::now();
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (*it > now) {
        ++it;
        continue;
      }
      pending_.push_back(TickMsg{WallClock::now()});
      it = timers_.erase(it);
    }
  }

  bool checkSize(bool force) {
    int w = 0, h = 0;
    if (!termpaintx_full_integration_terminal_size(integration_, &w, &h)) return false;
    if (!force && w == width_ && h == height_) return false;
    width_ = w;
    height_ = h;
    termpaint_surface_resize(surface_, w, h);
    pending_.push_back(WindowSizeMsg{w, h});
    return true;
  }

  termpaint_attr* attr(const Style& style) {
    for (auto& [s, a] : attrs_) {
      if (s == style) return a;
    }
    termpaint_attr* a = termpaint_attr_new(colour(style.fg), colour(style.bg));
    int bits = (style.bold ? TERMPAINT_STYLE_BOLD : 0) | (style.underline ? TERMPAINT_STYLE_UNDERLINE : 0);
    if (bits != 0) termpaint_attr_set_style(a, bits);
    attrs_.emplace_back(style, a);
    return a;
  }

  void paint() {
    repaint_ = false;
    ViewRecord view = View(ui_);
    onMouse_ = view.mouse ? view.onMouse : nullptr;
    // A frame without clickable places (the resize request) leaves the mouse to the terminal.
    if (view.mouse != mouseOn_) {
      termpaint_terminal_set_mouse_mode(terminal_, view.mouse ? TERMPAINT_MOUSE_MODE_DRAG : TERMPAINT_MOUSE_MODE_OFF);
      mouseOn_ = view.mouse;
    }
    termpaint_surface_clear(surface_, TERMPAINT_DEFAULT_COLOR, TERMPAINT_DEFAULT_COLOR);
    for (int y = 0; y < static_cast<int>(view.frame.lines.size()) && y < height_; ++y) {
      int x = 0;
      for (const auto& run : view.frame.lines[static_cast<std::size_t>(y)].runs) {
        termpaint_attr* a = attr(run.style);
        // Each cluster goes to the column our own measure gives it, so the picture matches the
        // targets even where the terminal library would count a width differently.
        forEachCluster(run.text, [&](std::string_view cluster) {
          int w = static_cast<int>(clusterWidth(cluster));
          if (w == 0 || x + w > width_) {
            x += w;
            return;
          }
          termpaint_surface_write_with_len_attr(surface_, x, y, cluster.data(), static_cast<int>(cluster.size()), a);
          x += w;
        });
      }
    }
    termpaint_terminal_flush(terminal_, false);
    // After the frame, so the sequence never lands inside one. A terminal that cannot be
    // opened again has no clipboard to set either.
    for (const auto& text : std::exchange(clipboard_, {})) {
      (void)platform::writeControllingTerminal("\x1b]52;c;" + platform::base64Encode(text) + "\a");
    }
  }

  Context ctx_;
  Ui ui_;
  termpaint_integration* integration_ = nullptr;
  termpaint_terminal* terminal_ = nullptr;
  termpaint_surface* surface_ = nullptr;
  std::vector<std::pair<Style, termpaint_attr*>> attrs_;
  std::deque<Msg> pending_;
  std::vector<Clock::time_point> timers_;
  std::function<std::optional<Msg>(const MouseEvent&)> onMouse_;
  std::string paste_;
  bool inPaste_ = false;
  bool mouseOn_ = false;
  std::vector<std::string> clipboard_;
  int width_ = 0;
  int height_ = 0;
  bool quit_ = false;
  bool repaint_ = false;
  std::optional<Clock::time_point> settleRequested_;
  // The one running program, for termpaint's request callback (which carries no user data).
  static inline Program* active_ = nullptr;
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
