#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/paths.h"

namespace tarvinel::platform {

namespace {

// Closes the descriptor and removes the temporary name on every way out of atomicWrite.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());  // after a successful rename the name no longer exists
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

int UniqueFd::close() {
  int rc = fd_ >= 0 ? ::close(fd_) : 0;
  fd_ = -1;
  return rc;
}

Result<UniqueFd> openRegularFile(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from waiting for ever; reads of a
  // regular file ignore it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return fail(Error::sys("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::sys("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(Error("open " + path + ": not a regular file"));
  return fd;
}

Result<std::string> readFile(const std::string& path, std::size_t limit) {
  auto fd = openRegularFile(path);
  if (!fd) return fail(fd.error());
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::sys("read", path, errno));
    }
    if (n == 0) return data;
    // The size is checked as the bytes arrive, since a file can grow while it is read.
    if (data.size() + static_cast<std::size_t>(n) > limit) {
      return fail(errorf("read %s: file is larger than %d bytes", path, limit));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
}

Result<std::string> resolveSymlinks(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return fail(Error::sys("lstat", path, errno));
  return std::string(resolved);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

Result<void> removeFile(const std::string& path) {
  if (::remove(path.c_str()) != 0 && errno != ENOENT) return fail(Error::sys("remove", path, errno));
  return {};
}

Result<void> removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return fail(Error::sys("remove", path, ec.value()));
  return {};
}

Result<std::vector<std::string>> listDirectory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return fail(Error::sys("open", path, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

Result<void> mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::sys("mkdir", path, ENOTDIR));
  }
  std::string parent = dirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto s = mkdirAll(parent, mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have made it in the meantime.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(Error::sys("mkdir", path, err));
  }
  return {};
}

Result<void> atomicWrite(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string pattern = joinPath(dirName(path), ".tarvinel-XXXXXX");
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return fail(Error::sys("createtemp", joinPath(dirName(path), ".tarvinel-*"), errno));
  TempFile tmp(fd, pattern);
  if (::fchmod(tmp.fd(), mode) != 0) return fail(Error::sys("chmod", tmp.path(), errno));
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(tmp.fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::sys("write", tmp.path(), errno));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(tmp.fd()) != 0) return fail(Error::sys("sync", tmp.path(), errno));
  if (tmp.close() != 0) return fail(Error::sys("close", tmp.path(), errno));
  if (::rename(tmp.path().c_str(), path.c_str()) != 0) {
    return fail(Error::sys("rename", tmp.path() + " " + path, errno));
  }
  return {};
}

Result<void> atomicJSON(const std::string& path, const Json& value) {
  std::string text = encodeJSON(value, true);
  text += '\n';
  return atomicWrite(path, text, 0600);
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void FileLock::release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

Result<FileLock> lockFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::sys("open", path, errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return fail(errorf("another tarvinel operation is active (%s)", baseName(path)));
    }
    return fail(Error::sys("flock", path, err));
  }
  return FileLock(fd);
}

Result<std::uint64_t> UnixDisk::free(const std::string& path) const {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return fail(Error::sys("statfs", path, errno));
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace tarvinel::platform
