#include "platform/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "platform/user.h"

namespace tarvinel::platform {

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

FileIdentity identityOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The names in the folder, "." and ".." left out; listed through a descriptor of its own, so
// the folder's stays where it is.
Result<std::vector<std::string>> namesIn(int dirFd, const std::string& path) {
  int listFd = ::dup(dirFd);
  if (listFd < 0) return fail(Error::sys("open", path, errno));
  DIR* dir = ::fdopendir(listFd);
  if (!dir) {
    int err = errno;
    ::close(listFd);
    return fail(Error::sys("open", path, err));
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  return names;
}

#ifdef TARVINEL_TEST_HOOKS
// Test builds only: with TARVINEL_TEST_DELETE_PAUSE naming a folder, the first descent into a
// subfolder writes its path to <folder>/paused and waits (10 s at most) for <folder>/go, so
// that a test can change the tree at that very point.
void pauseBeforeDescent(const std::string& child) {
  static const std::string pause = getEnv("TARVINEL_TEST_DELETE_PAUSE");
  if (pause.empty() || exists(joinPath(pause, "go"))) return;
  if (auto f = File::create(joinPath(pause, "paused"), 0600)) (void)f->write(child);
  for (int i = 0; i < 1000 && !exists(joinPath(pause, "go")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
#else
void pauseBeforeDescent(const std::string&) {}
#endif

void removeInside(int dirFd, const std::string& path, RemovalReport& report, int depth);

// One entry of the folder: a folder is emptied and removed, anything else unlinked.
void removeEntry(int dirFd, const std::string& path, const std::string& name, RemovalReport& report, int depth) {
  const std::string child = joinPath(path, name);
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) report.failures.push_back(Error::sys("remove", child, errno).text());
    return;
  }
  if (S_ISDIR(st.st_mode) && depth < 256) {
    pauseBeforeDescent(child);
    UniqueFd sub(::openat(dirFd, name.c_str(), kDirectoryFlags | O_NOFOLLOW));
    if (sub.get() >= 0) {
      removeInside(sub.get(), child, report, depth + 1);
      if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && report.failures.empty()) {
        report.failures.push_back(Error::sys("remove", child, errno).text());
      }
      return;
    }
    // No longer a folder (swapped for a link, most likely): it goes as what it is now.
    if (errno != ELOOP && errno != ENOTDIR) {
      if (errno != ENOENT) report.failures.push_back(Error::sys("remove", child, errno).text());
      return;
    }
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  }
  if (::unlinkat(dirFd, name.c_str(), 0) != 0) {
    if (errno != ENOENT) report.failures.push_back(Error::sys("remove", child, errno).text());
    return;
  }
  if (S_ISREG(st.st_mode)) {
    ++report.files;
    report.bytes += static_cast<std::int64_t>(st.st_size);
  }
}

void removeInside(int dirFd, const std::string& path, RemovalReport& report, int depth) {
  auto names = namesIn(dirFd, path);
  if (!names) {
    report.failures.push_back(names.error().text());
    return;
  }
  for (const auto& name : *names) removeEntry(dirFd, path, name, report, depth);
}

}  // namespace

Result<Folder> Folder::open(const std::string& path, bool follow) {
  UniqueFd fd(::open(path.c_str(), kDirectoryFlags | (follow ? 0 : O_NOFOLLOW)));
  if (fd.get() < 0) return fail(Error::sys("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::sys("stat", path, errno));
  return Folder(std::move(fd), path, identityOf(st));
}

bool Folder::holds(const Folder& inner) const {
  UniqueFd at(::dup(inner.fd_.get()));
  FileIdentity here = inner.identity_;
  for (int steps = 0; at.get() >= 0 && steps < 4096; ++steps) {
    if (here == identity_) return true;
    UniqueFd up(::openat(at.get(), "..", kDirectoryFlags));
    struct stat st {};
    if (up.get() < 0 || ::fstat(up.get(), &st) != 0) return false;
    FileIdentity parent = identityOf(st);
    // The root is its own parent. A mount point is crossed: a folder that holds another disk's
    // mount point holds what is on it.
    if (parent == here) return false;
    here = parent;
    at = std::move(up);
  }
  return false;
}

bool Folder::hasRegularFile(const std::string& name) const {
  struct stat st {};
  return ::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

Result<std::string> readLink(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) return fail(Error::sys("readlink", path, errno));
  return std::string(buf, static_cast<std::size_t>(n));
}

RemovalReport removeFolder(Folder folder) {
  RemovalReport report;
  removeInside(folder.fd_.get(), folder.path_, report, 0);
  // The folder itself, by its path, only while that path (not followed) is still this folder.
  struct stat st {};
  if (::lstat(folder.path_.c_str(), &st) != 0) {
    if (errno != ENOENT) report.failures.push_back(Error::sys("remove", folder.path_, errno).text());
    return report;
  }
  if (!S_ISDIR(st.st_mode) || identityOf(st) != folder.identity_) {
    report.failures.push_back(folder.path_ + " is no longer the folder that was emptied; it was left as it is");
    return report;
  }
  if (::rmdir(folder.path_.c_str()) != 0 && errno != ENOENT && report.failures.empty()) {
    report.failures.push_back(Error::sys("remove", folder.path_, errno).text());
  }
  return report;
}

}  // namespace tarvinel::platform
