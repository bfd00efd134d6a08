/*
 * Wraps the POSIX file calls so that failures come back as errors carrying the call, the path and
 * errno. A File owns a descriptor and keeps its path for those messages; the whole-file readers
 * open one and pass it to readAll, which enforces the size limit. Stamps taken from stat let
 * callers tell whether a file changed without reading it. Whole-file replacement goes through a
 * temporary file, a sync and a rename, in that order. Locks are flock locks on files of their own,
 * tried once without waiting.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>

#include "core/parallel.h"
#include "core/text.h"
#include "platform/paths.h"

namespace tarvinel::platform {

namespace {

// Closes the descriptor and removes the temporary name on every way out of atomicWrite.
class TempFile {
 public:
  // Takes over the descriptor and the name; both must already exist, as mkostemp leaves them.
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());  // after a successful rename the name no longer exists
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Lets atomicWrite see a write error that only close reports. Clearing the descriptor keeps the
  // destructor from closing the number again after it may have been reused.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
  std::string path_;
};

// Link can come out only for a mode read without following links, from lstat or its equivalent.
FileInfo::Type typeOf(mode_t mode) {
  if (S_ISREG(mode)) return FileInfo::Type::Regular;
  if (S_ISDIR(mode)) return FileInfo::Type::Directory;
  if (S_ISLNK(mode)) return FileInfo::Type::Link;
  return FileInfo::Type::Other;
}

// Data on the disk, not only handed to it. macOS's fsync stops at the drive's cache; its
// F_FULLFSYNC goes through it (and a file system without it gets the plain fsync).
int syncToDisk(int fd) {
#ifdef __APPLE__
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd);
}

}  // namespace

bool setCloseOnExec(int fd) {
  // The existing flags are read first so that setting this one does not clear the others.
  int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

bool openPipe(int fds[2]) {
#ifdef __linux__
  return ::pipe2(fds, O_CLOEXEC) == 0;
#else
  // macOS has no pipe2. Between pipe and fcntl another thread's spawn could inherit the
  // ends, which is why every spawn here also closes what it did not hand over.
  if (::pipe(fds) != 0) return false;
  if (setCloseOnExec(fds[0]) && setCloseOnExec(fds[1])) return true;
  // The closes below may overwrite errno, and the caller needs the reason of the first failure.
  int saved = errno;
  ::close(fds[0]);
  ::close(fds[1]);
  errno = saved;
  return false;
#endif
}

Result<void> writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    // A write may take only part of the bytes: if 4 of 10 go out, the next round sends the other
    // 6.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // Interrupted before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return fail(Error::sys("write", path, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Can be called again: once closed, the descriptor is -1 and a second call returns 0. It is given
// up even when close fails.
int UniqueFd::close() {
  int rc = fd_ >= 0 ? ::close(fd_) : 0;
  fd_ = -1;
  return rc;
}

Result<File> File::openRegular(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from waiting for ever; reads of a
  // regular file ignore it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return fail(Error::sys("open", path, errno));
  struct stat st {};
  // Asked of the open descriptor and not of the path, so the type checked is that of the very file
  // later read, even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return fail(Error::sys("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(Error("open " + path + ": not a regular file"));
  return File(std::move(fd), path);
}

// Opens a regular file below the folder without following a link in any component of the relative
// path. For "a/b/c" it opens the folder, then a inside it, b inside a, and c inside b, each by
// descriptor, so renaming a parent midway cannot redirect the walk. The folder's own path may
// contain links.
Result<File> File::openBeneath(const std::string& dir, const std::string& relative) {
  const std::string path = joinPath(dir, relative);
  // A name of one component is one open of the whole path: the folder's own components are
  // followed either way, and the name itself never is.
  if (!relative.empty() && relative != "." && relative != ".." && relative.find('/') == std::string::npos) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) return fail(Error::sys("open", path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(Error::sys("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return fail(Error("open " + path + ": not a regular file"));
    return File(std::move(fd), path);
  }
  UniqueFd at(::open(dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
  if (at.get() < 0) return fail(Error::sys("open", dir, errno));
  auto parts = split(relative, '/');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    // Refused before being opened, since ".." would climb out. A path such as "a/../b" is refused
    // as well, although it would end inside the folder.
    if (part.empty() || part == "." || part == "..")
      return fail(Error("open " + path + ": not a path inside the folder"));
    bool last = i + 1 == parts.size();
    // Components before the last must be folders. The last may turn out to be a FIFO, so it is
    // opened without blocking and its type is checked after the loop.
    int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (last ? O_NONBLOCK : O_DIRECTORY);
    UniqueFd next(::openat(at.get(), part.c_str(), flags));
    if (next.get() < 0) return fail(Error::sys("open", path, errno));
    // The part just opened is where the next one is looked up; after the last round it is the file
    // itself.
    at = std::move(next);
  }
  struct stat st {};
  if (::fstat(at.get(), &st) != 0) return fail(Error::sys("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(Error("open " + path + ": not a regular file"));
  return File(std::move(at), path);
}

Result<File> File::openPartial(const std::string& path) {
  struct stat st {};
  // Reports a link by a definite error. O_NOFOLLOW in the open below still covers a link created
  // after this check.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail(Error::sys("open", path, ELOOP));
  // Without O_TRUNC, bytes already in the file stay, and read-write access lets the caller read
  // them back before adding more.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return fail(Error::sys("open", path, errno));
  return File(std::move(fd), path);
}

Result<File> File::create(const std::string& path, unsigned mode) {
  // Empties an existing file. A link as the last component is refused, so the file it names is not
  // truncated.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) return fail(Error::sys("open", path, errno));
  // An existing file keeps its mode through O_CREAT.
  if (::fchmod(fd.get(), mode) != 0) return fail(Error::sys("chmod", path, errno));
  return File(std::move(fd), path);
}

Result<File> File::openAppend(const std::string& path, unsigned mode) {
  // O_APPEND puts each write at the current end of the file, whatever the offset. The mode applies
  // only when the file is created, and the umask still reduces it.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(Error::sys("open", path, errno));
  return File(std::move(fd), path);
}

Result<std::int64_t> File::size() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return fail(Error::sys("stat", path_, errno));
  return static_cast<std::int64_t>(st.st_size);
}

namespace {

// Reduces a stat result to the four figures that are compared. The modification time becomes a
// single count of nanoseconds: 5 s and 20 ns give 5000000020.
FileStamp stampOf(const struct stat& st) {
#ifdef __APPLE__
  const struct timespec& modified = st.st_mtimespec;
#else
  const struct timespec& modified = st.st_mtim;
#endif
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size),
                   static_cast<std::int64_t>(modified.tv_sec) * 1'000'000'000 + modified.tv_nsec};
}

}  // namespace

Result<FileStamp> File::stamp() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return fail(Error::sys("stat", path_, errno));
  return stampOf(st);
}

Result<FileStamp> pathStamp(const std::string& path) {
  struct stat st {};
  // Follows links, so the stamp is that of the file or folder the path finally names.
  if (::stat(path.c_str(), &st) != 0) return fail(Error::sys("stat", path, errno));
  return stampOf(st);
}

// Stamps many paths, with results in the order given and nothing where the stat fails. The number
// of trailing components left off to find the folder to open is given by up: with 1, "/m/a" is
// looked up as "a" in "/m"; with 2, "/m/a/config.json" is looked up as "a/config.json" in "/m".
std::vector<std::optional<FileStamp>> pathStamps(const std::vector<std::string_view>& paths, int up) {
  std::vector<std::optional<FileStamp>> stamps(paths.size());
  // The paths by folder, in runs of at most kRun that each open their folder once; a path
  // without one (relative, or too short) is looked up whole.
  constexpr std::size_t kRun = 512;
  // An empty entry marks a path that is looked up whole.
  std::vector<std::string_view> folderOf(paths.size());
  std::vector<std::size_t> order;
  order.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::string_view p = paths[i];
    std::size_t cut = p.size();
    // Each round moves the cut to the slash before it. It stops at the start of the path or when
    // no slash is left, and the test below then leaves the folder empty.
    for (int k = 0; k < up && cut != std::string_view::npos && cut > 0; ++k) cut = p.rfind('/', cut - 1);
    if (cut != std::string_view::npos && cut > 0 && cut + 1 < p.size() && p[0] == '/') folderOf[i] = p.substr(0, cut);
    order.push_back(i);
  }
  // Sorts indices and not paths, so paths of one folder become neighbours while each result can
  // still be stored at its original position.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return folderOf[a] < folderOf[b]; });
  std::vector<std::pair<std::size_t, std::size_t>> runs;  // [from, to) of order
  // Cuts the sorted order wherever the folder changes or a run is full: 1200 paths in one folder
  // give runs of 512, 512 and 176.
  for (std::size_t from = 0; from < order.size();) {
    std::size_t to = from + 1;
    while (to < order.size() && to - from < kRun && folderOf[order[to]] == folderOf[order[from]]) ++to;
    runs.emplace_back(from, to);
    from = to;
  }
  // Runs do not overlap and each index occurs in one run, so concurrent runs write to different
  // elements of the result and need no lock.
  parallelFor(
      runs.size(), 1,
      [&](std::size_t r) {
        const auto [from, to] = runs[r];
        const std::string_view folder = folderOf[order[from]];
        // For a single path, opening the folder would cost more calls than it saves. If the open
        // fails, the descriptor is -1 and every path of the run falls back to a plain stat.
        const int fd = folder.empty() || to - from < 2
                           ? -1
                           : ::open(std::string(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        char name[PATH_MAX];
        for (std::size_t k = from; k < to; ++k) {
          const std::size_t i = order[k];
          const std::string_view p = paths[i];
          struct stat st {};
          bool found;
          // The remainder is one shorter than this difference because of the slash, which leaves
          // exactly the byte needed for the terminator.
          if (fd >= 0 && p.size() - folder.size() <= sizeof name) {
            const std::string_view rest = p.substr(folder.size() + 1);
            std::memcpy(name, rest.data(), rest.size());
            name[rest.size()] = '\0';
            // Flags of 0 follow links, so both branches give the same kind of answer.
            found = ::fstatat(fd, name, &st, 0) == 0;
          } else {
            found = ::stat(std::string(p).c_str(), &st) == 0;
          }
          if (found) stamps[i] = stampOf(st);
        }
        if (fd >= 0) ::close(fd);
      },
      1);
  return stamps;
}

// May return fewer bytes than asked for; 0 means the end of the file when n is not zero.
// Interrupted calls are repeated.
Result<std::size_t> File::read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_.get(), buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail(Error::sys("read", path_, errno));
  }
}

Result<void> File::readExact(char* buf, std::size_t n) {
  for (std::size_t done = 0; done < n;) {
    auto got = read(buf + done, n - done);
    if (!got) return fail(got.error());
    // The file ended before n bytes arrived. The buffer then holds a partial result that must not
    // be used.
    if (*got == 0) return fail(Error("unexpected EOF"));
    done += *got;
  }
  return {};
}

Result<std::size_t> File::readAt(char* buf, std::size_t n, std::int64_t offset) const {
  for (;;) {
    // Reads at the given offset without moving the file's own position, so it does not disturb
    // read or seek.
    ssize_t got = ::pread(fd_.get(), buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail(Error::sys("read", path_, errno));
  }
}

Result<void> File::write(std::string_view bytes) { return writeAll(fd_.get(), bytes, path_); }

Result<void> File::seek(std::int64_t offset) {
  if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return fail(Error::sys("seek", path_, errno));
  return {};
}

Result<void> File::truncate(std::int64_t size) {
  // Can also lengthen the file, filling with zeros. The file position is not moved, so a caller
  // that goes on writing has to seek as well.
  if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) return fail(Error::sys("truncate", path_, errno));
  return {};
}

Result<void> File::sync() {
  if (syncToDisk(fd_.get()) != 0) return fail(Error::sys("sync", path_, errno));
  return {};
}

void File::startWriteback() {
#ifdef __linux__
  (void)::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  // macOS has no way to start writeback without waiting for it; the final sync does it all.
#endif
}

Result<void> File::close() {
  // The descriptor is released whether or not this succeeds, so the call cannot be retried on it.
  if (fd_.close() != 0) return fail(Error::sys("close", path_, errno));
  return {};
}

namespace {

Result<std::string> readAll(File& file, std::size_t limit) {
  // Read straight into the string, sized from the file with a byte to spare so that the read
  // that finds the end needs no more room; a file that grows while it is read grows the string.
  const std::size_t over = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  std::size_t expect = 0;
  // The size is only a first guess for the buffer; without a stamp, or with a size of 0, reading
  // starts from the 4096-byte minimum.
  if (auto stamp = file.stamp(); stamp && stamp->size > 0) expect = static_cast<std::size_t>(stamp->size);
  // Capped at one byte over the limit, just enough to notice an excess. With a limit of 100 the
  // buffer is 101: a file of 100 bytes fits and the next read finds its end, while a 101st byte
  // makes the read fail.
  std::string data(std::min(std::max(expect + 1, std::size_t(4096)), over), '\0');
  std::size_t used = 0;
  for (;;) {
    // A full buffer at the cap has already failed the limit check, so this always adds room and
    // the next read never asks for zero bytes, which would look like the end.
    if (used == data.size()) data.resize(std::min(std::max(data.size() * 2, std::size_t(65536)), over));
    auto n = file.read(data.data() + used, data.size() - used);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    used += *n;
    // The size is checked as the bytes arrive, since a file can grow while it is read.
    if (used > limit) return fail(errorf("read %s: file is larger than %d bytes", file.path(), limit));
  }
  // Drops the unused tail, so that the string holds just the bytes read.
  data.resize(used);
  return data;
}

}  // namespace

Result<std::string> readFile(const std::string& path, std::size_t limit) {
  auto file = File::openRegular(path);
  if (!file) return fail(file.error());
  return readAll(*file, limit);
}

// Returns the current stamp, with the text only when it differs from the known one; a missing text
// means unchanged, while an empty file gives an empty text. With no known stamp the file is always
// read.
Result<ChangedFile> readFileIfChanged(const std::string& path, const std::optional<FileStamp>& known,
                                      std::size_t limit) {
  // The common case, nothing changed, costs one stat and no open.
  if (known) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && stampOf(st) == *known) {
      return ChangedFile{*known, std::nullopt};
    }
  }
  auto file = File::openRegular(path);
  if (!file) return fail(file.error());
  // Taken before the text: if the file is modified during the read, the returned stamp is the
  // older one and the next call sees a change.
  auto stamp = file->stamp();
  if (!stamp) return fail(stamp.error());
  ChangedFile out{*stamp, std::nullopt};
  // Compared again on the opened file, since the path may have been replaced between the stat and
  // the open.
  if (known && *known == *stamp) return out;
  auto text = readAll(*file, limit);
  if (!text) return fail(text.error());
  out.text = std::move(*text);
  return out;
}

Result<std::string> readFileBeneath(const std::string& dir, const std::string& relative, std::size_t limit) {
  auto file = File::openBeneath(dir, relative);
  if (!file) return fail(file.error());
  return readAll(*file, limit);
}

Result<std::string> resolveSymlinks(const std::string& path) {
  char resolved[PATH_MAX];
  // Every component must exist. The result is absolute and free of links, "." and "..".
  if (::realpath(path.c_str(), resolved) == nullptr) return fail(Error::sys("lstat", path, errno));
  return std::string(resolved);
}

bool exists(const std::string& path) {
  struct stat st {};
  // Follows links, so a broken link does not exist here. Other failures, such as a parent that
  // cannot be searched, also give false.
  return ::stat(path.c_str(), &st) == 0;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  // An execute bit for owner, group or others is enough; whether the current user may run the file
  // is not tested.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

Result<void> removeFile(const std::string& path) {
  // A path that is already gone counts as removed. An empty folder is removed too, since remove
  // handles both.
  if (::remove(path.c_str()) != 0 && errno != ENOENT) return fail(Error::sys("remove", path, errno));
  return {};
}

Result<FileInfo> fileInfo(const std::string& path, bool followLinks) {
  struct stat st {};
  if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    return fail(Error::sys(followLinks ? "stat" : "lstat", path, errno));
  }
  FileInfo info;
  info.type = typeOf(st.st_mode);
  info.size = static_cast<std::int64_t>(st.st_size);
  // Drops the type bits and keeps permissions with the set-id and sticky bits: 0100644 becomes
  // 0644.
  info.mode = st.st_mode & 07777;
  info.owner = st.st_uid;
  return info;
}

Result<void> renamePath(const std::string& from, const std::string& to) {
  // Replaces an existing file at the target in one step; both paths must be on the same file
  // system.
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(Error::sys("rename", from + " " + to, errno));
  return {};
}

Result<void> changeMode(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), mode) != 0) return fail(Error::sys("chmod", path, errno));
  return {};
}

Result<std::string> makeTempDirectory(const std::string& parent, const std::string& prefix) {
  std::string pattern = joinPath(parent, prefix + "XXXXXX");
  // mkdtemp writes the chosen characters over the X's in place, so the pattern returned is the
  // real path. The message shows "*" instead, because no name was settled.
  if (::mkdtemp(pattern.data()) == nullptr) return fail(Error::sys("mkdir", joinPath(parent, prefix + "*"), errno));
  return pattern;
}

Result<void> makeDirectory(const std::string& path, unsigned mode) {
  // Makes only the last component. An existing name is accepted as it is and its mode is left
  // alone.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail(Error::sys("mkdir", path, errno));
  return {};
}

Result<void> probeWritable(const std::string& dir, const std::string& prefix) {
  std::string probe = joinPath(dir, prefix + "XXXXXX");
  // Creates a real file instead of reading permission bits, which would not reveal a read-only
  // file system, for one.
  UniqueFd fd(::mkostemp(probe.data(), O_CLOEXEC));
  if (fd.get() < 0) return fail(Error::sys("open", joinPath(dir, prefix + "*"), errno));
  fd.close();
  if (::unlink(probe.c_str()) != 0) return fail(Error::sys("remove", probe, errno));
  return {};
}

Result<void> removeAll(const std::string& path) {
  std::error_code ec;
  // A missing path is no error, and links are removed without touching what they name.
  std::filesystem::remove_all(path, ec);
  if (ec) return fail(Error::sys("remove", path, ec.value()));
  return {};
}

// Adds up the regular files of the whole tree by recursion. A subfolder that cannot be listed
// fails the entire call, so a total is never returned with a folder left out for that reason.
Result<TreeSize> treeSize(const std::string& path) {
  auto entries = listDirectory(path);
  if (!entries) return fail(entries.error());
  TreeSize total;
  for (const auto& e : *entries) {
    std::string child = joinPath(path, e.name);
    // Listed types do not follow links, so a link to a folder does not get here and a loop of
    // links cannot make the recursion endless.
    if (e.type == FileInfo::Type::Directory) {
      auto inner = treeSize(child);
      if (!inner) return inner;
      total.bytes += inner->bytes;
      total.files += inner->files;
      continue;
    }
    if (e.type != FileInfo::Type::Regular && e.type != FileInfo::Type::Link) continue;
    struct stat st {};
    // A link counts as the file it names (a folder it names is not entered); a broken one as nothing.
    if (::stat(child.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    total.bytes += static_cast<std::int64_t>(st.st_size);
    ++total.files;
  }
  return total;
}

std::vector<std::string> globPaths(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  // No match returns non-zero like an error does, and both end as an empty list.
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return out;  // glob sorts its matches
}

Result<std::vector<DirEntry>> listDirectory(const std::string& path) {
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::opendir(path.c_str()));
  if (!dir) return fail(Error::sys("open", path, errno));
  std::vector<DirEntry> entries;
  while (dirent* e = ::readdir(dir.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), FileInfo::Type::Other};
    // Takes the type from the directory entry itself, which saves a stat per name on file systems
    // that supply it.
    switch (e->d_type) {
      case DT_REG: entry.type = FileInfo::Type::Regular; break;
      case DT_DIR: entry.type = FileInfo::Type::Directory; break;
      case DT_LNK: entry.type = FileInfo::Type::Link; break;
      case DT_UNKNOWN: {  // some file systems leave the type to a stat of the entry
        struct stat st {};
        // Links are not followed, to match what d_type reports. If the stat fails, the entry stays
        // in the list as Other.
        if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) entry.type = typeOf(st.st_mode);
        break;
      }
      default: break;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Creates missing parents first, then the folder. For "/a/b/c" with only "/a" present, the call
// for c calls itself for "/a/b", which finds "/a" and is made before c. Folders that already exist
// keep their mode.
Result<void> mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::sys("mkdir", path, ENOTDIR));
  }
  std::string parent = dirName(path);
  // Stops where dirName has no further parent to offer, which also ends the recursion.
  if (parent != path && parent != "." && parent != "/") {
    if (auto s = mkdirAll(parent, mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved because the stat below can change errno before the error is built.
    int err = errno;
    // Another process may have made it in the meantime.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(Error::sys("mkdir", path, err));
  }
  return {};
}

// Replaces the file as a whole: readers find either the old contents or the new, and any failure
// before the rename leaves the old file untouched. If the path is a link, the link itself is
// replaced and not the file it names.
Result<void> atomicWrite(const std::string& path, std::string_view bytes, mode_t mode) {
  // Created next to the target, because a rename works only within one file system.
  std::string pattern = joinPath(dirName(path), ".tarvinel-XXXXXX");
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return fail(Error::sys("createtemp", joinPath(dirName(path), ".tarvinel-*"), errno));
  TempFile tmp(fd, pattern);
  // mkostemp creates the file as 0600. The mode is set before the rename so that the file never
  // appears under its final name with another one.
  if (::fchmod(tmp.fd(), mode) != 0) return fail(Error::sys("chmod", tmp.path(), errno));
  if (auto s = writeAll(tmp.fd(), bytes, tmp.path()); !s) return s;
  // Must come before the rename; otherwise a crash could leave the final name pointing at data
  // that never reached the disk.
  if (syncToDisk(tmp.fd()) != 0) return fail(Error::sys("sync", tmp.path(), errno));
  if (tmp.close() != 0) return fail(Error::sys("close", tmp.path(), errno));
  if (::rename(tmp.path().c_str(), path.c_str()) != 0) {
    return fail(Error::sys("rename", tmp.path() + " " + path, errno));
  }
  return {};
}

Result<void> atomicJSON(const std::string& path, const Json& value) {
  std::string text = encodeJSON(value, true);
  text += '\n';
  // 0600 keeps the file readable and writable by its owner alone, also when it replaces one with a
  // wider mode.
  return atomicWrite(path, text, 0600);
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  // Moving a lock onto itself must not release it. Otherwise the lock held so far is given up
  // before the other is taken over, and the source is left empty.
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void FileLock::release() {
  // An empty or already released lock is left alone, so repeated calls do no harm.
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

Result<FileLock> lockFile(const std::string& path) {
  // Never through a final symbolic link (which would create or lock a file elsewhere), and
  // only a regular file: a FIFO planted there must not block.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return fail(Error::sys("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(errorf("open %s: not a regular file", path));
  }
  // The lock belongs to this open of the file, so a second call for the same path fails while the
  // first lock is held, even within one process. The file stays on disk after release; only the
  // lock goes.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    // Held by someone else: reported at once under the code "busy", so callers can tell it from a
    // real failure.
    if (err == EWOULDBLOCK) {
      return fail(codedf("busy", "another tarvinel operation is active (%s)", baseName(path)));
    }
    return fail(Error::sys("flock", path, err));
  }
  return FileLock(fd);
}

Result<std::uint64_t> UnixDisk::free(const std::string& path) const {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return fail(Error::sys("statfs", path, errno));
  // Counts the blocks open to ordinary users, without those reserved for root, in units of the
  // fragment size: 1000 blocks of 4096 give 4096000 bytes. Both are widened first so that the
  // product is computed in 64 bits.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace tarvinel::platform
