#include "test_support.h"

#include <sys/stat.h>
#include <unistd.h>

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
  if (::mkdtemp(base.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = base;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests make folders read-only on purpose; give the owner its rights back before removing.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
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
  ss << in.rdbuf();
  return ss.str();
}

unsigned fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(path, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

Run runWith(const std::vector<std::string>& prefix, const std::vector<std::string>& args, const std::string& home,
            const std::map<std::string, std::string>& env, const std::string& workDir) {
  std::map<std::string, std::string> vars{{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", home}};
  for (const auto& [k, v] : env) vars[k] = v;
  platform::ProcessSpec spec;
  spec.path = prefix.empty() ? TARVINEL_BINARY : prefix[0];
  if (!prefix.empty()) {
    spec.args.assign(prefix.begin() + 1, prefix.end());
    spec.args.push_back(TARVINEL_BINARY);
  }
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.captureStderr = true;
  spec.workDir = workDir;
  spec.env = std::vector<std::string>{};
  for (const auto& [k, v] : vars) {
    if (!v.empty()) spec.env->push_back(k + "=" + v);
  }
  auto result = platform::runProcess(Context().withTimeout(std::chrono::seconds(60)), spec);
  if (!result) {
    ADD_FAILURE() << "running tarvinel: " << result.error().text();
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
  if (::geteuid() != 0) return runWith({}, args, home, env, "");
  std::string id = std::to_string(kUnprivilegedID);
  return runWith({"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"}, args, home, env, "");
}

std::string makeMac(const std::string& dir, const std::vector<std::string>& flags) {
  platform::ProcessSpec spec;
  spec.path = MAKE_MAC_BINARY;
  spec.args = {dir};
  spec.args.insert(spec.args.end(), flags.begin(), flags.end());
  spec.captureStderr = true;
  auto result = platform::runProcess(Context(), spec);
  if (!result || !result->ok()) {
    ADD_FAILURE() << "make-mac failed: " << (result ? result->err : result.error().text());
    return dir;
  }
  return dir;
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    had_ = true;
    old_ = old;
  }
  if (value.empty()) ::unsetenv(name_.c_str());
  else ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
  else ::unsetenv(name_.c_str());
}

}  // namespace tarvinel::testing
