#include "releases/downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ostream>

#include "home/url_policy.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/paths.h"

namespace tarvinel::releases {

namespace {

using namespace std::chrono_literals;
constexpr std::size_t kPiece = 65536;


Result<void> writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::sys("write", path, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Feeds the first n bytes of the file into the hash.
Result<void> hashPrefix(int fd, std::int64_t n, platform::PipelinedSha256& hash, const std::string& path) {
  std::string buf(kPiece, '\0');
  for (std::int64_t off = 0; off < n;) {
    ssize_t got = ::pread(fd, buf.data(), static_cast<std::size_t>(std::min<std::int64_t>(kPiece, n - off)), off);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(Error::sys("read", path, errno));
    }
    if (got == 0) return fail(Error("unexpected EOF"));
    hash.update(std::string_view(buf.data(), static_cast<std::size_t>(got)));
    off += got;
  }
  return {};
}


std::int64_t regularFileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

}  // namespace

namespace internal {

bool parseContentRange(const std::string& header, std::int64_t& first, std::int64_t& last, std::int64_t& total) {
  std::string_view text = header;
  if (!text.starts_with("bytes ")) return false;
  text.remove_prefix(6);
  // Digits only, each number ending at the expected separator, nothing after the last.
  auto number = [&text](std::int64_t& out, char end) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc()) return false;
    text.remove_prefix(static_cast<std::size_t>(ptr - text.data()));
    if (end == '\0') return text.empty();
    if (text.empty() || text[0] != end) return false;
    text.remove_prefix(1);
    return true;
  };
  return number(first, '-') && number(last, '/') && number(total, '\0');
}

bool resumesAt(const std::string& header, std::int64_t have, std::int64_t size) {
  std::int64_t first = 0, last = 0, total = 0;
  // last is compared with size - 1 (size is at least 1): the server's number may be the
  // largest there is, and adding one to it would overflow.
  return parseContentRange(header, first, last, total) && first == have && last == size - 1 && total == size;
}

}  // namespace internal

Result<void> checkArtifact(const std::string& url, const std::string& sha256, std::int64_t size) {
  if (auto s = validURL(url); !s) return s;
  auto digest = platform::hexDecode(sha256);
  if (!digest || digest->size() != 32 || size < 1 || size > kMaxArtifactSize) {
    return fail(Error("invalid artifact checksum/size"));
  }
  return {};
}

Result<std::string> fileHash(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::sys("open", path, errno));
  platform::UniqueFd file(fd);
  platform::Sha256 hash;
  std::string buf(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::sys("read", path, errno));
    }
    if (n == 0) break;
    hash.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  return hash.hex();
}

Result<void> download(const Context& ctx, const std::string& url, const std::string& sha256, std::int64_t size,
                const std::string& destination, double limitMbps) {
  if (auto s = checkArtifact(url, sha256, size); !s) return s;
  if (auto s = platform::mkdirAll(platform::dirName(destination), 0700); !s) return s;

  if (regularFileSize(destination) == size) {
    if (auto hash = fileHash(destination); hash && *hash == sha256) return {};
  }
  const std::string part = destination + ".part";
  struct stat lst {};
  if (::lstat(part.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    return fail(Error("refusing a symlink download target"));
  }
  int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(Error::sys("open", part, errno));
  platform::UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::sys("stat", part, errno));
  std::int64_t have = st.st_size;
  if (have >= size) {
    if (::ftruncate(fd, 0) != 0) return fail(Error::sys("truncate", part, errno));
    have = 0;
  }

  platform::HttpRequest req;
  req.url = url;
  if (have > 0) req.headers.emplace_back("Range", strprintf("bytes=%d-", have));
  // libcurl bounds connection set-up and the TLS handshake together.
  req.connectTimeout = 30s;
  req.headerTimeout = 30s;
  req.maxRedirects = 4;
  req.checkURL = [](std::string_view target) { return validURL(target); };

  platform::PipelinedSha256 hash;
  std::int64_t received = 0;
  Clock::time_point start;
  const double bytesPerSecond = limitMbps * 1e6 * 0.125;

  auto onResponse = [&](const platform::HttpResponse& r) -> Result<void> {
    if (r.status == 200) {
      if (::ftruncate(fd, 0) != 0) return fail(Error::sys("truncate", part, errno));
      have = 0;
    } else if (r.status == 206) {
      if (!internal::resumesAt(r.header("Content-Range"), have, size)) {
        return fail(Error("invalid resumed download range"));
      }
      // The kept prefix is hashed once; everything after it is hashed as it arrives.
      if (auto s = hashPrefix(fd, have, hash, part); !s) return s;
    } else {
      return fail(errorf("download failed (HTTP %d)", r.status));
    }
    if (::lseek(fd, have, SEEK_SET) < 0) return fail(Error::sys("seek", part, errno));
    start = Clock::now();
    return {};
  };
  auto onData = [&](std::string_view piece) -> Result<bool> {
    while (!piece.empty()) {
      std::string_view chunk = piece.substr(0, kPiece);
      piece.remove_prefix(chunk.size());
      auto n = static_cast<std::int64_t>(chunk.size());
      if (have + received + n > size) return fail(Error("download larger than signed size"));
      if (auto s = writeAll(fd, chunk, part); !s) return fail(s.error());
      hash.update(chunk);
      received += n;
      if (bytesPerSecond > 0) {
        auto target = std::chrono::nanoseconds(static_cast<std::int64_t>(std::trunc(1e9 * received / bytesPerSecond)));
        auto elapsed = Clock::now() - start;
        if (target > elapsed) {
          if (auto s = ctx.sleep(target - elapsed); !s) return fail(s.error());
        }
      }
    }
    if (auto s = ctx.check(); !s) return fail(s.error());
    return true;
  };
  auto response = platform::httpFetch(ctx, req, onResponse, onData);
  if (!response) return fail(response.error());

  if (have + received != size) return fail(Error("download incomplete; rerun to resume"));
  if (::fsync(fd) != 0) return fail(Error::sys("sync", part, errno));
  if (file.close() != 0) return fail(Error::sys("close", part, errno));
  if (hash.hex() != sha256) {
    ::unlink(part.c_str());
    return fail(Error("download checksum mismatch; partial file discarded"));
  }
  if (::rename(part.c_str(), destination.c_str()) != 0) {
    return fail(Error::sys("rename", part + " " + destination, errno));
  }
  return {};
}

std::int64_t modelDownloadBytes(const std::string& folder, const ModelRelease& model) {
  std::int64_t total = 0;
  for (const auto& f : model.Files) {
    if (!platform::isLocalPath(f.Name)) continue;
    std::string path = platform::joinPath(folder, f.Name);
    std::int64_t have = regularFileSize(path);
    if (have < 0) have = regularFileSize(path + ".part");
    if (have >= 0) total += std::min(have, f.Size);
  }
  return total;
}

ProgressWatcher::ProgressWatcher(std::string folder, ProgressFn callback, ModelRelease model)
    : folder_(std::move(folder)), callback_(std::move(callback)), model_(std::move(model)) {
  if (!callback_) return;
  thread_ = std::thread([this] {
    const std::int64_t total = model_.Bytes();
    do {
      callback_(modelDownloadBytes(folder_, model_), total);
    } while (stopSignal_.sleep(500ms));
  });
}

void ProgressWatcher::stop() {
  if (!thread_.joinable()) return;
  stopSignal_.cancel();
  thread_.join();
  callback_(modelDownloadBytes(folder_, model_), model_.Bytes());
}

std::unique_ptr<ProgressWatcher> watchProgress(const std::string& folder, ProgressFn callback,
                                               const ModelRelease& model) {
  return std::make_unique<ProgressWatcher>(folder, std::move(callback), model);
}

void writeProgress(std::ostream& out, std::mutex& lock, std::int64_t done, std::int64_t total) {
  std::lock_guard guard(lock);
  out << strprintf("{\"done\":%d,\"total\":%d}\n", done, total);
  out.flush();
}

}  // namespace tarvinel::releases
