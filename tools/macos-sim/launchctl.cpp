// The stand-in for /bin/launchctl inside a simulated Mac:
//   launchctl bootstrap gui/<uid> <plist>   load the job and start it detached
//   launchctl bootout gui/<uid>/<label>     end the job's process (SIGTERM, SIGKILL after 20 s) and forget it
// Jobs are recorded in <root>/.macos-sim/launchd/<label>.pid. A job whose process has ended
// stays loaded until it is booted out, as launchd does with KeepAlive false. Unlike launchd, the
// job inherits the caller's environment (with the property list's variables on top), so tests
// can pass settings through to the programs it starts.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Finds the simulated root from the program's own path by cutting off the suffix's length:
// /tmp/mac/bin/launchctl has 22 characters, the suffix 14, leaving /tmp/mac. An unreadable or too
// short path falls back to the current directory.
std::string jobsDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string self = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  const std::string suffix = "/bin/launchctl";
  std::string root = self.size() > suffix.size() ? self.substr(0, self.size() - suffix.size()) : ".";
  return root + "/.macos-sim/launchd";
}

// Works in one pass and never rescans its output, so "&amp;lt;" becomes "&lt;" and not "<". An
// unknown entity is copied as it stands.
std::string unescape(const std::string& s) {
  static const std::pair<const char*, const char*> entities[] = {
      {"&amp;", "&"},  {"&lt;", "<"},   {"&gt;", ">"},   {"&#34;", "\""},  {"&#39;", "'"},
      {"&#x9;", "\t"}, {"&#xA;", "\n"}, {"&#xD;", "\r"}, {"&quot;", "\""}, {"&apos;", "'"}};
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    bool matched = false;
    if (s[i] == '&') {
      for (const auto& [entity, text] : entities) {
        if (s.compare(i, std::strlen(entity), entity) == 0) {
          out += text;
          i += std::strlen(entity);
          matched = true;
          break;
        }
      }
    }
    if (!matched) out += s[i++];
  }
  return out;
}

// The property list as a flat sequence of (kind, text) tokens: "key", "string", "true", ...
struct Plist {
  // The label names the job's record file; an empty output path means /dev/null.
  std::string label, stdoutPath, stderrPath;
  // The first entry is the path handed to execv, which does not search PATH.
  std::vector<std::string> program;
  std::map<std::string, std::string> env;
};

// Flattens the XML into tokens, then walks them while tracking which section it is in. Returns
// false unless it finds both a label and at least one program argument.
bool parsePlist(const std::string& xml, Plist& p) {
  std::vector<std::pair<std::string, std::string>> tokens;
  for (std::size_t i = 0; (i = xml.find('<', i)) != std::string::npos;) {
    std::size_t close = xml.find('>', i);
    if (close == std::string::npos) break;
    std::string tag = xml.substr(i + 1, close - i - 1);
    if (tag == "key" || tag == "string") {
      std::size_t end = xml.find("</" + tag + ">", close);
      if (end == std::string::npos) return false;
      tokens.emplace_back(tag, unescape(xml.substr(close + 1, end - close - 1)));
      // Steps past the closing tag: its name plus the three characters of "</" and ">".
      i = end + tag.size() + 3;
    } else {
      tokens.emplace_back(tag, "");
      i = close + 1;
    }
  }
  std::string section;
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    const auto& [kind, text] = tokens[k];
    if (kind == "key" && (text == "ProgramArguments" || text == "EnvironmentVariables")) {
      section = text;
      continue;
    }
    // A closing tag ends the section, so the keys after it are read as top-level ones again.
    if (kind == "/array" || kind == "/dict") section.clear();
    if (section == "ProgramArguments" && kind == "string") p.program.push_back(text);
    // Inside this section a key is a variable's name and the next token its value, so a variable
    // called Label cannot replace the job's label.
    if (section == "EnvironmentVariables" && kind == "key" && k + 1 < tokens.size()) {
      p.env[text] = tokens[k + 1].second;
      ++k;
      continue;
    }
    // A top-level key counts only if a string follows directly; one followed by a tag such as
    // true/ is passed over.
    if (section.empty() && kind == "key" && k + 1 < tokens.size() && tokens[k + 1].first == "string") {
      if (text == "Label") p.label = tokens[k + 1].second;
      if (text == "StandardOutPath") p.stdoutPath = tokens[k + 1].second;
      if (text == "StandardErrorPath") p.stderrPath = tokens[k + 1].second;
    }
  }
  return !p.label.empty() && !p.program.empty();
}

// Signal 0 tests that the process exists without disturbing it. A zombie passes that test too, so
// its state is read from /proc; if that can't be read, the process counts as alive.
bool alive(pid_t pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The command name sits in parentheses and may contain some itself, so the last one is the
  // reliable mark: in "42 (a) b) Z" the state is two characters after it.
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

// Starts the job through two forks and records its pid. Success means the job was launched, not
// that its program ran: a failed execv shows up only as the job's exit status 127.
int bootstrap(const std::string& plistPath) {
  std::ifstream in(plistPath);
  std::stringstream ss;
  ss << in.rdbuf();
  Plist p;
  if (!in || !parsePlist(ss.str(), p)) {
    std::cerr << "Bootstrap failed: 5: Input/output error\n";
    return 5;
  }
  fs::create_directories(jobsDir());
  std::string record = jobsDir() + "/" + p.label + ".pid";
  // The record alone marks a job as loaded, so a job that has ended must be booted out before it
  // can be loaded again.
  if (fs::exists(record)) {
    std::cerr << "Bootstrap failed: 5: Input/output error\n";
    return 5;
  }
  // The job is a grandchild, so its pid has to come back from the middle process through this
  // pipe.
  int channel[2];
  if (pipe(channel) != 0) return 1;
  pid_t middle = fork();
  if (middle == 0) {
    // The new session cuts the job off from the caller's terminal. Once the middle process exits,
    // the job is adopted elsewhere and this program need not wait for it.
    setsid();
    pid_t job = fork();
    if (job == 0) {
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      // Append mode keeps earlier runs' output and stops the two streams overwriting each other
      // when both name the same file.
      int out = open(p.stdoutPath.empty() ? "/dev/null" : p.stdoutPath.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
      int err = open(p.stderrPath.empty() ? "/dev/null" : p.stderrPath.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
      dup2(out, 1);
      dup2(err, 2);
      // Drops the pipe and whatever else was inherited; otherwise a caller reading this program's
      // output through another descriptor could wait until the job ended.
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      for (const auto& [k, v] : p.env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv;
      for (auto& a : p.program) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    (void)!write(channel[1], &job, sizeof job);
    _exit(0);
  }
  // With this end closed, read sees end of file if the middle process dies without writing, and
  // job stays -1, which alive treats as ended.
  close(channel[1]);
  pid_t job = -1;
  (void)!read(channel[0], &job, sizeof job);
  close(channel[0]);
  waitpid(middle, nullptr, 0);
  std::ofstream(record) << job << "\n";
  return 0;
}

int bootout(const std::string& target) {
  // Keeps what follows the last slash: gui/501/demo gives demo.
  std::string label = target.substr(target.rfind('/') + 1);
  std::string record = jobsDir() + "/" + label + ".pid";
  std::ifstream in(record);
  pid_t pid = -1;
  if (!(in >> pid)) {
    std::cerr << "Boot-out failed: 3: No such process\n";
    return 3;
  }
  if (alive(pid)) {
    kill(pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Since alive counts a zombie as ended, a job that nobody has reaped doesn't use up the whole
    // wait.
    while (alive(pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (alive(pid)) kill(pid, SIGKILL);
  }
  fs::remove(record);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The user id after gui/ is not checked. A known subcommand with the wrong number of arguments
  // also falls through to exit 64.
  if (args.size() == 3 && args[0] == "bootstrap" && args[1].starts_with("gui/")) return bootstrap(args[2]);
  if (args.size() == 2 && args[0] == "bootout" && args[1].starts_with("gui/")) return bootout(args[1]);
  std::cerr << "Unrecognized subcommand: " << (args.empty() ? "" : args[0]) << "\n";
  return 64;
}
