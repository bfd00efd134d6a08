/*
 * Drives the built program inside a detached tmux session and looks up the processes it started.
 * Each object has its own tmux server, named by socket_, and input, resizing and screen reads all
 * go through tmux(), which adds that name. Sending input does not wait for the program to redraw,
 * so a test polls with waitFor or waitForText afterwards. To check a shutdown, collect
 * programProcesses while the program still runs and pass the ids to ended.
 */
#include "tmux_fixtures.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/cells.h"
#include "core/context.h"
#include "platform/process.h"

namespace tarvinel::testing {

namespace {

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote and
  // reopens them: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::vector<int> childrenOf(int pid) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The process name stands in parentheses and may itself contain spaces or parentheses, so the
    // fields are counted from the last one. For "12 (a b) S 7" the rest is "S 7", giving parent 7.
    auto close = line.rfind(')');
    // A process that ended during the scan leaves the line empty and is passed over.
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) out.push_back(std::stoi(name));
  }
  return out;
}

std::string exeOf(int pid) {
  // A link that cannot be read gives an empty path, which matches no program.
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

}  // namespace

TmuxTerminal::TmuxTerminal(const std::vector<std::string>& args, const std::string& home,
                           const std::map<std::string, std::string>& env, int width, int height) {
  static std::atomic<int> counter{0};
  // The process id keeps test programs running side by side apart, and the counter separates
  // terminals within one of them.
  socket_ = "tarvinel-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  // env -i clears everything, so TERM is passed on explicitly; the pane's shell expands it to the
  // value tmux set.
  std::string command = "env -i TERM=\"$TERM\" PATH=/usr/local/bin:/usr/bin:/bin HOME=" + shellQuote(home);
  for (const auto& [k, v] : env) {
    if (!v.empty()) command += " " + shellQuote(k + "=" + v);
  }
  command += " " + shellQuote(TARVINEL_BINARY);
  for (const auto& a : args) command += " " + shellQuote(a);
  // The sleep keeps the pane open after the program exits, so its last screen and exit status can
  // still be read.
  command += "; echo \"[exited $?]\"; exec sleep 600";
  tmux({"-f", "/dev/null", "new-session", "-d", "-x", std::to_string(width), "-y", std::to_string(height), command});
}

TmuxTerminal::TmuxTerminal(const Shell& shell, int width, int height) {
  static std::atomic<int> counter{0};
  socket_ = "tarvinel-shell-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  tmux({"-f", "/dev/null", "new-session", "-d", "-x", std::to_string(width), "-y", std::to_string(height),
        shell.command});
}

TmuxTerminal::~TmuxTerminal() {
  // The server may be gone already, so a failure here is not reported.
  tmux({"kill-server"}, false);
  std::error_code ec;
  std::filesystem::remove("/tmp/tmux-" + std::to_string(::getuid()) + "/" + socket_, ec);
}

std::string TmuxTerminal::tmux(const std::vector<std::string>& args, bool check) {
  platform::ProcessSpec spec;
  spec.path = "/usr/bin/tmux";
  spec.args = {"-L", socket_};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.captureStderr = true;
  auto result = platform::runProcess(Context().withTimeout(std::chrono::seconds(10)), spec);
  if (!result || !result->ok()) {
    if (check) ADD_FAILURE() << "tmux " << args[0] << ": " << (result ? result->err : result.error().text());
    return {};
  }
  return result->out;
}

void TmuxTerminal::keys(const std::vector<std::string>& names) {
  std::vector<std::string> args = {"send-keys", "-t", "0"};
  args.insert(args.end(), names.begin(), names.end());
  tmux(args);
}

void TmuxTerminal::raw(const std::string& bytes) {
  std::vector<std::string> args = {"send-keys", "-t", "0", "-H"};
  // Unsigned, because a negative char would widen to a value like ffffffe2, and the two-digit
  // buffer would keep only "ff".
  for (unsigned char c : bytes) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", c);
    args.push_back(hex);
  }
  tmux(args);
}

void TmuxTerminal::click(int x, int y) {
  // SGR mouse reports count from 1, so cell 0,0 is sent as 1;1. The final M is the press and m the
  // release.
  std::string at = std::to_string(x + 1) + ";" + std::to_string(y + 1);
  raw("\x1b[<0;" + at + "M\x1b[<0;" + at + "m");
}

bool TmuxTerminal::clickText(const std::string& text) {
  std::istringstream rows(screen());
  std::string row;
  for (int y = 0; std::getline(rows, row); ++y) {
    if (auto x = row.find(text); x != std::string::npos) {
      // find gives a byte offset, while a click needs a column. In "é [ Save ]" the bracket is at
      // byte 3 but in column 2, so the click lands on column 4, the S.
      click(static_cast<int>(cellWidth(row.substr(0, x))) + 2, y);
      return true;
    }
  }
  return false;
}

void TmuxTerminal::resize(int width, int height) {
  tmux({"resize-window", "-t", "0", "-x", std::to_string(width), "-y", std::to_string(height)});
}

std::string TmuxTerminal::screen(bool escapes) {
  if (escapes) return tmux({"capture-pane", "-p", "-e", "-t", "0"});
  return tmux({"capture-pane", "-p", "-t", "0"});
}

std::string TmuxTerminal::flag(const std::string& name) {
  std::string out = tmux({"display-message", "-p", "-t", "0", "#{" + name + "}"});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool TmuxTerminal::waitFor(const std::function<bool(const std::string&)>& check, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (check(screen())) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool TmuxTerminal::waitForText(const std::string& text, std::chrono::milliseconds limit) {
  return waitFor([&](const std::string& s) { return s.find(text) != std::string::npos; }, limit);
}

bool TmuxTerminal::ended(const std::vector<int>& pids, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Signal 0 only tests whether the process can be signalled. An empty list counts as ended at
    // once.
    bool all = std::all_of(pids.begin(), pids.end(), [](int pid) { return ::kill(pid, 0) != 0; });
    if (all) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::vector<int> TmuxTerminal::programProcesses() {
  std::string pane = flag("pane_pid");
  // Without a pane there is no id to parse, and stoi would throw on empty text.
  if (pane.empty()) return {};
  std::string binary = std::filesystem::path(TARVINEL_BINARY).string();
  // The search starts below the pane's own process, which is the shell that runs the command line.
  std::vector<int> out, queue = childrenOf(std::stoi(pane));
  while (!queue.empty()) {
    int pid = queue.back();
    queue.pop_back();
    // Other programs are only searched through. Once tarvinel is found, its whole subtree is
    // collected below and not queued, so a copy of itself that it started is listed once.
    if (exeOf(pid) != binary) {
      for (int child : childrenOf(pid)) queue.push_back(child);
      continue;
    }
    // The program and everything under it.
    std::vector<int> tree = {pid};
    while (!tree.empty()) {
      int p = tree.back();
      tree.pop_back();
      out.push_back(p);
      for (int child : childrenOf(p)) tree.push_back(child);
    }
  }
  return out;
}

}  // namespace tarvinel::testing
