// The real program in a real terminal: a detached tmux session on a private socket, keys sent
// through tmux, the screen read back with capture-pane. The session and its server go with the
// object.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tarvinel::testing {

class TmuxTerminal {
 public:
  // Runs tarvinel with args in a width × height terminal, with the same clean environment as
  // runTarvinel (TERM comes from tmux). When it exits the pane shows "[exited N]".
  TmuxTerminal(const std::vector<std::string>& args, const std::string& home,
               const std::map<std::string, std::string>& env, int width = 90, int height = 30);
  // Runs a shell command line instead of tarvinel.
  struct Shell {
    std::string command;
  };
  TmuxTerminal(const Shell& shell, int width = 90, int height = 30);
  ~TmuxTerminal();
  TmuxTerminal(const TmuxTerminal&) = delete;
  TmuxTerminal& operator=(const TmuxTerminal&) = delete;

  // send-keys with tmux's key names ("Down", "q", "C-c").
  void keys(const std::vector<std::string>& names);
  // Bytes the terminal receives as if typed, such as an SGR mouse report.
  void raw(const std::string& bytes);
  void resize(int width, int height);
  // The visible screen as text, or with the escape sequences of its attributes.
  std::string screen(bool escapes = false);
  // tmux's view of a pane flag such as alternate_on, cursor_flag or mouse_any_flag.
  std::string flag(const std::string& name);
  // Polls the screen until check holds; returns whether it did.
  bool waitFor(const std::function<bool(const std::string&)>& check,
               std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
  bool waitForText(const std::string& text, std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
  // The process ids of tarvinel and its children while it runs.
  std::vector<int> programProcesses();
  // Whether every one of those processes has ended, waiting up to the limit.
  static bool ended(const std::vector<int>& pids, std::chrono::milliseconds limit = std::chrono::milliseconds(3000));
  // Any other tmux command on this terminal's server; its output.
  std::string tmux(const std::vector<std::string>& args, bool check = true);
  // An SGR mouse press and release of the left button at a cell (counted from 0).
  void click(int x, int y);
  // A click on the third cell of the first place the screen shows text (a button's label, past
  // its "[ "); false when the screen does not show it.
  bool clickText(const std::string& text);

 private:
  std::string socket_;
};

}  // namespace tarvinel::testing
