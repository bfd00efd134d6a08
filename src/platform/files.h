// Files: whole-file reads, folder creation, atomic replacement, lock files and free space.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace tarvinel::platform {

// Owns an open file descriptor and closes it on every way out.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  ~UniqueFd() { close(); }
  int get() const { return fd_; }
  // Closes now and returns close's result (0 when there was nothing to close).
  int close();

 private:
  int fd_;
};

// A pipe whose two ends close on exec. Returns false (errno set) when none could be made.
bool openPipe(int fds[2]);
// Marks a descriptor close-on-exec; false (errno set) on failure.
bool setCloseOnExec(int fd);

// Writes all the bytes, retrying after signals and short writes; "write <path>: <reason>".
Result<void> writeAll(int fd, std::string_view bytes, const std::string& path);

// An open file and the path it was opened as, for the messages. Every read and write retries
// after a signal; failures read "<op> <path>: <reason>" and carry the errno.

// One version of a file: its device and inode (an atomic replace gives a new one), size and
// modification time, to the nanosecond where the file system keeps it.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;
  bool operator==(const FileStamp&) const = default;
};

class File {
 public:
  File() = default;

  // A regular file (following links) for reading, opened without ever blocking: a FIFO, a
  // device or a folder is refused with "open <path>: not a regular file".
  static Result<File> openRegular(const std::string& path);
  // A regular file at a relative path inside dir, each component opened without following a
  // symbolic link, so nothing outside dir is ever reached: a link anywhere on the way fails
  // with "too many levels of symbolic links" or "not a directory".
  static Result<File> openBeneath(const std::string& dir, const std::string& relative);
  // A partial download for reading and writing, created 0600 when missing; a symbolic link in
  // its place is refused rather than followed.
  static Result<File> openPartial(const std::string& path);
  // A new or truncated file with exactly the mode given; a link in its place is refused.
  static Result<File> create(const std::string& path, unsigned mode);
  // A log for appending, created with the mode when missing.
  static Result<File> openAppend(const std::string& path, unsigned mode);

  const std::string& path() const { return path_; }
  int descriptor() const { return fd_.get(); }  // to hand to a child process

  Result<std::int64_t> size() const;
  Result<FileStamp> stamp() const;
  // Up to n bytes at the current offset; 0 at the end.
  Result<std::size_t> read(char* buf, std::size_t n);
  // Exactly n bytes at the current offset; a short file fails with "unexpected EOF".
  Result<void> readExact(char* buf, std::size_t n);
  // Up to n bytes at the offset, leaving the current offset alone.
  Result<std::size_t> readAt(char* buf, std::size_t n, std::int64_t offset) const;
  Result<void> write(std::string_view bytes);
  Result<void> seek(std::int64_t offset);
  Result<void> truncate(std::int64_t size);
  Result<void> sync();
  // Starts writing what has been written so far to the disk without waiting for it, so that a
  // later sync of a large file has little left to do (Linux; elsewhere it does nothing).
  void startWriteback();
  Result<void> close();

 private:
  File(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::string path_;
};

// Every whole-file read stops here: far above any document the program reads, and a bound on
// what a hostile file can make it allocate.
inline constexpr std::size_t kMaxFileRead = std::size_t(64) << 20;

// The whole of a regular file (as File::openRegular), refused with "read <path>: file is larger
// than N bytes" past the limit.
Result<std::string> readFile(const std::string& path, std::size_t limit = kMaxFileRead);
// The file's text unless it is still the version known stamps (then text is empty); the
// stamp is of the file read, taken from the open file, so text and stamp always agree.
struct ChangedFile {
  FileStamp stamp;
  std::optional<std::string> text;
};
Result<ChangedFile> readFileIfChanged(const std::string& path, const std::optional<FileStamp>& known,
                                      std::size_t limit = kMaxFileRead);
// The whole of a file opened as File::openBeneath does, with the same limit.
Result<std::string> readFileBeneath(const std::string& dir, const std::string& relative,
                                    std::size_t limit = kMaxFileRead);

// The absolute path with every symbolic link resolved; fails for a path that does not exist, a
// dangling link or a link loop.
Result<std::string> resolveSymlinks(const std::string& path);

// Whether anything exists at the path (following links).
bool exists(const std::string& path);
// Whether the path (following links) is a regular file with at least one execute bit.
bool isExecutableFile(const std::string& path);

// What stat reports, as far as the program looks at it.
struct FileInfo {
  enum class Type { Regular, Directory, Link, Other } type = Type::Other;
  std::int64_t size = 0;
  unsigned mode = 0;  // permission bits
  unsigned owner = 0;
};
// The path's facts, following links unless told not to; a missing path fails with ENOENT.
Result<FileInfo> fileInfo(const std::string& path, bool followLinks = true);

// Removes a file or an empty folder; one that is already gone is not an error.
Result<void> removeFile(const std::string& path);
// Removes the path and, for a folder, everything inside (links are removed, not followed).
Result<void> removeAll(const std::string& path);
// What a removal removed, and what it could not ("remove <path>: <reason>", one each).
struct RemovalReport {
  int files = 0;           // regular files removed
  std::int64_t bytes = 0;  // their sizes
  std::vector<std::string> failures;
};

// The regular files under a folder: their number and bytes. A link to a file counts as that
// file; a link to a folder is not entered.
struct TreeSize {
  int files = 0;
  std::int64_t bytes = 0;
};
Result<TreeSize> treeSize(const std::string& path);
// The stamp of the path (following links): what tells that a folder's entries changed.
Result<FileStamp> pathStamp(const std::string& path);
// The stamps of many paths, each as pathStamp gives it (nothing for one that cannot be looked
// at), each looked up from the folder `up` components above it, opened once for each run of up
// to 512 paths beneath it: the folders of a large library sit side by side in one, and looking
// up a name or two there costs a fraction of walking each whole path from the root.
std::vector<std::optional<FileStamp>> pathStamps(const std::vector<std::string_view>& paths, int up = 1);
// rename(2): replaces the target atomically; "rename <from> <to>: <reason>".
Result<void> renamePath(const std::string& from, const std::string& to);
Result<void> changeMode(const std::string& path, unsigned mode);
// A new folder "<parent>/<prefix>RANDOM" with mode 0700.
Result<std::string> makeTempDirectory(const std::string& parent, const std::string& prefix);
// Creates one folder with the mode; one that already exists (of any kind) is left as it is.
Result<void> makeDirectory(const std::string& path, unsigned mode);
// Creates and removes a file "<dir>/<prefix>RANDOM": whether this user may create files there.
// A refusal reads "open <dir>/<prefix>*: <reason>".
Result<void> probeWritable(const std::string& dir, const std::string& prefix);

struct DirEntry {
  std::string name;
  FileInfo::Type type = FileInfo::Type::Other;  // of the entry itself, links not followed
};
// The paths matching a shell pattern ("*", "?", "[...]"), sorted; none when nothing matches.
std::vector<std::string> globPaths(const std::string& pattern);

// The entries of a folder, without "." and "..", in no particular order.
Result<std::vector<DirEntry>> listDirectory(const std::string& path);

// Creates the folder and any missing parents with the given permission bits; folders that
// already exist keep theirs.
Result<void> mkdirAll(const std::string& path, mode_t mode);

// Replaces the file at path with the bytes: a new ".tarvinel-*" file in the same folder gets the
// mode, the bytes and an fsync, then is renamed over the target. Readers see the old or the new
// file, never a mix; on failure the old file is untouched and the temporary name is gone.
Result<void> atomicWrite(const std::string& path, std::string_view bytes, mode_t mode);

// atomicWrite of the value's indented JSON and a final newline, mode 0600.
Result<void> atomicJSON(const std::string& path, const Json& value);

// An exclusive advisory lock on a whole file, held until release() or destruction. The lock
// belongs to the open file, so a second acquisition conflicts even inside one process; the
// operating system drops it when the process dies.
class FileLock {
 public:
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock() { release(); }

  void release();
  bool held() const { return fd_ >= 0; }

 private:
  friend Result<FileLock> lockFile(const std::string& path);
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Takes the lock without waiting: a lock held elsewhere fails at once with
// "another tarvinel operation is active (<base name>)", coded busy. The file is created 0600 when missing
// and never deleted; its contents mean nothing.
Result<FileLock> lockFile(const std::string& path);

// The free-space probe, behind an interface so callers can be tested with any figure.
class Disk {
 public:
  virtual ~Disk() = default;
  // Bytes available to the user on the file system holding path.
  virtual Result<std::uint64_t> free(const std::string& path) const = 0;
};

class UnixDisk final : public Disk {
 public:
  Result<std::uint64_t> free(const std::string& path) const override;
};

}  // namespace tarvinel::platform
