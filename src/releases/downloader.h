// The one resumable, verified, rate-limited file transfer, and the progress reports of pulls.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "releases/manifest.h"

namespace tarvinel::platform {
class File;
}

namespace tarvinel::releases {

// The URL policy, a 32-byte hexadecimal checksum and a size in 1 ... 2^37.
Result<void> checkArtifact(const std::string& url, const std::string& sha256, std::int64_t size);

// Lowercase hexadecimal SHA-256 of the whole file.
Result<std::string> fileHash(const std::string& path);
// The same, of a file already open, read from its current offset to the end; onRead, when
// given, is told each piece's bytes as it is hashed.
Result<std::string> fileHash(platform::File& file, const std::function<void(std::int64_t)>& onRead = {});

// Places the file at destination only with exactly the signed size and checksum. An interrupted
// transfer leaves destination + ".part", which the next call continues with a Range request; a
// destination that is already complete is not fetched again. limitMbps > 0 paces the transfer
// to that many megabits per second. Every failure but a checksum mismatch keeps the partial file.
Result<void> download(const Context& ctx, const std::string& url, const std::string& sha256, std::int64_t size,
                      const std::string& destination, double limitMbps);

class Pacer;
// How one transfer runs when it is one of several.
struct DownloadOptions {
  double LimitMbps = 0;     // a limit of this transfer alone, when no shared pacer is given
  Pacer* Shared = nullptr;  // a pacer shared with the other transfers of the same pull
  // A bearer token, sent only to the scheme, host and port of BearerHost (a URL), never across
  // a redirect to another.
  std::string Bearer;
  std::string BearerHost;
  // Pieces waiting for the checksum; transfers running side by side share the default between
  // them, so that memory does not grow with their number.
  std::size_t HashBuffers = 16;
};
Result<void> download(const Context& ctx, const std::string& url, const std::string& sha256, std::int64_t size,
                      const std::string& destination, const DownloadOptions& options);

// Bytes of one of the model's files present in the folder, its partial file's when it is not
// whole yet, never more than its size; 0 for a name that leaves the folder.
std::int64_t fileDownloadBytes(const std::string& folder, const ModelFile& file);
// Bytes of the model's files present in the folder, partial files included.
std::int64_t modelDownloadBytes(const std::string& folder, const ModelRelease& model);

using ProgressFn = std::function<void(std::int64_t done, std::int64_t total)>;
// Each file's bytes on disk, in the model's order.
using FilesProgressFn = std::function<void(const std::vector<std::int64_t>& done)>;

// Reports (bytes on disk, total), and each file's bytes, at once and every 500 ms on a thread of
// its own until stopped; stop() (or destruction) ends the reports with one final, fresh one. The
// figures never decrease. Without a callback it does nothing.
class ProgressWatcher {
 public:
  ProgressWatcher() = default;
  ProgressWatcher(std::string folder, ProgressFn callback, ModelRelease model, FilesProgressFn files = {});
  ProgressWatcher(const ProgressWatcher&) = delete;
  ProgressWatcher& operator=(const ProgressWatcher&) = delete;
  ~ProgressWatcher() { stop(); }
  void stop();

 private:
  void report();

  std::string folder_;
  ProgressFn callback_;
  FilesProgressFn files_;
  ModelRelease model_;
  std::vector<std::int64_t> reported_;
  Context stopSignal_;
  std::thread thread_;
};

std::unique_ptr<ProgressWatcher> watchProgress(const std::string& folder, ProgressFn callback,
                                               const ModelRelease& model, FilesProgressFn files = {});

// One progress line, {"done":N,"total":N}, written under the lock.
void writeProgress(std::ostream& out, std::mutex& lock, std::int64_t done, std::int64_t total);

namespace internal {
// "bytes %d-%d/%d", all three numbers present; the downloader checks them against what it asked.
bool parseContentRange(const std::string& header, std::int64_t& first, std::int64_t& last, std::int64_t& total);
// Whether a 206 answer's Content-Range continues a file of size bytes at have.
bool resumesAt(const std::string& header, std::int64_t have, std::int64_t size);
}  // namespace internal

}  // namespace tarvinel::releases
