/*
 * Gives tests temporary folders, small file helpers, scoped environment variables and ways to run
 * programs. Foreground runs of tarvinel go through runWith and background ones through
 * startTarvinel, and both take their environment from cleanEnv, so that the tester's own variables
 * do not leak in. Background sends output to files that out and wait read back. Failures to run a
 * program are recorded as test failures rather than thrown, so the calling test goes on with a
 * default result.
 */
#include "test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace tarvinel::testing {

TempDir::TempDir() {
  std::string base = fs::temp_directory_path().string() + "/tarvinel-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, which is why it gets the string's own
  // buffer.
  if (::mkdtemp(base.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = base;
}

TempDir::~TempDir() {
  // Errors are collected here and ignored, since an exception must not leave a destructor.
  std::error_code ec;
  // Tests make folders read-only on purpose; give the owner its rights back before removing.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator enters a folder on the next increment, so rights added now are in place in
    // time. Symbolic links are left out because changing their permissions would change the
    // target, which may lie outside this folder.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  // The walk yields what is inside the folder but not the folder itself.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened gives an empty string, so a caller cannot tell it from an empty
  // file.
  ss << in.rdbuf();
  return ss.str();
}

unsigned fileMode(const std::string& path) {
  struct stat st {};
  // A missing file gives 0, the same as a file with no permission bits. The mask below drops the
  // file type: 0100644 becomes 0644.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that cannot be read gives an empty list. The names are sorted because directory order
  // is unspecified.
  for (const auto& e : fs::directory_iterator(path, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

std::vector<std::string> cleanEnv(const std::string& home, const std::map<std::string, std::string>& env) {
  // The caller's values replace these defaults, so a test can change PATH or HOME too, or unset
  // them with an empty value.
  std::map<std::string, std::string> vars{{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", home}};
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) {
    if (!v.empty()) out.push_back(k + "=" + v);
  }
  return out;
}

Run runWith(const std::vector<std::string>& prefix, const std::vector<std::string>& args, const std::string& home,
            const std::map<std::string, std::string>& env, const std::string& workDir) {
  platform::ProcessSpec spec;
  // With a prefix, the wrapper is the program to run and tarvinel becomes its argument: prefix
  // {"setpriv", "--"} and args {"stop"} run setpriv -- tarvinel stop.
  spec.path = prefix.empty() ? TARVINEL_BINARY : prefix[0];
  if (!prefix.empty()) {
    spec.args.assign(prefix.begin() + 1, prefix.end());
    spec.args.push_back(TARVINEL_BINARY);
  }
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.captureStderr = true;
  spec.workDir = workDir;
  spec.env = cleanEnv(home, env);
  auto result = platform::runProcess(Context().withTimeout(std::chrono::seconds(60)), spec);
  if (!result) {
    ADD_FAILURE() << "running tarvinel: " << result.error().text();
    // The default Run has exit code -1, so a check for success fails as well.
    return {};
  }
  return Run{result->exitCode, result->out, result->err};
}

}  // namespace

Run runTarvinel(const std::vector<std::string>& args, const std::string& home,
                const std::map<std::string, std::string>& env, const std::string& workDir) {
  return runWith({}, args, home, env, workDir);
}

Run runTarvinelUnprivileged(const std::vector<std::string>& args, const std::string& home,
                            const std::map<std::string, std::string>& env) {
  // Without root the caller is already bound by permission bits and could not switch users anyway.
  if (::geteuid() != 0) return runWith({}, args, home, env, "");
  std::string id = std::to_string(kUnprivilegedID);
  // The supplementary groups are cleared so that root's groups grant nothing, and "--" ends
  // setpriv's own options.
  return runWith({"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"}, args, home, env, "");
}

std::string makeMac(const std::string& dir, const std::vector<std::string>& flags) {
  platform::ProcessSpec spec;
  spec.path = MAKE_MAC_BINARY;
  spec.args = {dir};
  spec.args.insert(spec.args.end(), flags.begin(), flags.end());
  spec.captureStderr = true;
  auto result = platform::runProcess(Context(), spec);
  // Either the program could not be run, or it ran and reported failure; the message comes from
  // whichever happened.
  if (!result || !result->ok()) {
    ADD_FAILURE() << "make-mac failed: " << (result ? result->err : result.error().text());
    return dir;
  }
  return dir;
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // The old value is copied because the pointer from getenv may not survive the setenv below. The
  // lookup uses name_, as name has been moved from.
  if (const char* old = std::getenv(name_.c_str())) {
    had_ = true;
    old_ = old;
  }
  if (value.empty())
    ::unsetenv(name_.c_str());
  else
    ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  // had_ tells a variable that was set to empty from one that was not set.
  if (had_)
    ::setenv(name_.c_str(), old_.c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

}  // namespace tarvinel::testing

namespace tarvinel::testing {

Background::Background(const std::string& path, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, const std::string& outputDir) {
  // The counter is shared by the whole process, so two programs with the same outputDir get
  // separate files.
  static int counter = 0;
  std::string stem = outputDir + "/background-" + std::to_string(++counter);
  outPath_ = stem + ".out";
  errPath_ = stem + ".err";
  std::vector<std::string> argStore{path};
  argStore.insert(argStore.end(), args.begin(), args.end());
  // The pointers refer into argStore, which must be complete first: growing it later would move
  // the strings. The same holds for envStore below.
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // A failed spawn leaves pid_ at -1, which the destructor takes to mean there is nothing to kill.
  if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

Background::~Background() {
  // The kill is followed by a wait so that no zombie process is left.
  if (!waited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Background::signal(int sig) const { ::kill(pid_, sig); }

std::string Background::out() const { return readFile(outPath_); }

Run Background::wait(std::chrono::seconds limit) {
  Run run;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child is still running.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "process " << pid_ << " did not end in time; killing it";
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The process has been reaped and its id may be reused, so the destructor must not signal it.
  waited_ = true;
  // A process ended by a signal, including the kill above, has no exit status and is reported as
  // -1.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = readFile(outPath_);
  run.err = readFile(errPath_);
  return run;
}

std::unique_ptr<Background> startTarvinel(const std::vector<std::string>& args, const std::string& home,
                                          const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> vars;
  // Splitting at the first '=' keeps later ones in the value: "A=b=c" gives A and "b=c".
  for (const auto& e : cleanEnv(home, env)) vars[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
  return std::make_unique<Background>(TARVINEL_BINARY, args, vars, home);
}

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The check comes before the deadline, so it runs at least once, and once more after the last
    // sleep.
    if (check()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace tarvinel::testing
