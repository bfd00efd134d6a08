// Shared helpers for tests: temporary folders, running the built programs, simulated Macs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "platform/process.h"

namespace tarvinel::testing {

// A fresh folder removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
unsigned fileMode(const std::string& path);  // permission bits
std::vector<std::string> listDir(const std::string& path);

struct Run {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs the built tarvinel with a clean environment: PATH, HOME set to home, and the given
// variables (an empty value leaves a variable unset).
Run runTarvinel(const std::vector<std::string>& args, const std::string& home,
                const std::map<std::string, std::string>& env = {}, const std::string& workDir = "");

// The same, but as an unprivileged user when the tests run as root (through setpriv), so that
// permission bits apply; the folders it touches must be open to that user.
Run runTarvinelUnprivileged(const std::vector<std::string>& args, const std::string& home,
                            const std::map<std::string, std::string>& env = {});
// The user runTarvinelUnprivileged runs as, for chown.
constexpr unsigned kUnprivilegedID = 65534;

// A program running in the background, its output going to files; killed when the object goes
// if it has not been waited for.
class Background {
 public:
  Background(const std::string& path, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::string& outputDir);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  int pid() const { return pid_; }
  void signal(int sig) const;
  // Waits for the exit (at most the limit, then kills it) and returns its status and output.
  Run wait(std::chrono::seconds limit = std::chrono::seconds(30));
  std::string out() const;

 private:
  int pid_ = -1;
  std::string outPath_, errPath_;
  bool waited_ = false;
};

// tarvinel in the background with the same clean environment as runTarvinel.
std::unique_ptr<Background> startTarvinel(const std::vector<std::string>& args, const std::string& home,
                                          const std::map<std::string, std::string>& env);

// Calls check every 50 ms until it holds or the limit passes; returns whether it held.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

// Creates a simulated Mac under dir with make-mac's flags and returns its root.
std::string makeMac(const std::string& dir, const std::vector<std::string>& flags = {});

// Sets an environment variable for the life of the object, restoring the old value after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace tarvinel::testing
