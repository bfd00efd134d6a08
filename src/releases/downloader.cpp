#include "releases/downloader.h"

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
#include "releases/pacer.h"

namespace tarvinel::releases {

namespace {
// Writeback starts when the received count passes a multiple of 8 MiB: going from 8,380,000 to
// 8,445,536 bytes crosses the first, 8,388,608.
constexpr std::int64_t kWriteback = 8 << 20;
}  // namespace

namespace {

using namespace std::chrono_literals;
constexpr std::size_t kPiece = 65536;

// Feeds the first n bytes of the file into the hash.
Result<void> hashPrefix(const platform::File& file, std::int64_t n, platform::PipelinedSha256& hash) {
  std::string buf(kPiece, '\0');
  for (std::int64_t off = 0; off < n;) {
    auto got = file.readAt(buf.data(), static_cast<std::size_t>(std::min<std::int64_t>(kPiece, n - off)), off);
    if (!got) return fail(got.error());
    // The file is shorter than expected; without this check the offset would stop moving and the
    // loop never end.
    if (*got == 0) return fail(Error("unexpected EOF"));
    hash.update(std::string_view(buf.data(), *got));
    off += static_cast<std::int64_t>(*got);
  }
  return {};
}

// -1 means missing or not a regular file, which keeps it apart from an empty file's 0.
std::int64_t regularFileSize(const std::string& path) {
  auto info = platform::fileInfo(path);
  return info && info->type == platform::FileInfo::Type::Regular ? info->size : -1;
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
  // Each call consumes its part of text, so the three must run in this order.
  return number(first, '-') && number(last, '/') && number(total, '\0');
}

// With 1000 bytes kept of 5000, "bytes 1000-4999/5000" passes; a shorter range or another total
// does not, since its bytes would not complete this file.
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
  // 32 bytes are 64 hexadecimal digits. The lower limit lets resumesAt subtract one from the size,
  // and the upper one keeps the byte sums in download far from overflow.
  if (!digest || digest->size() != 32 || size < 1 || size > kMaxArtifactSize) {
    return fail(Error("invalid artifact checksum/size"));
  }
  return {};
}

Result<std::string> fileHash(const std::string& path) {
  auto file = platform::File::openRegular(path);
  if (!file) return fail(file.error());
  return fileHash(*file);
}

Result<std::string> fileHash(platform::File& file, const std::function<void(std::int64_t)>& onRead) {
  platform::Sha256 hash;
  // Read and hashed on this thread, in pieces that stay in the core's L2 cache between the two.
  std::string buf(256 << 10, '\0');
  for (;;) {
    auto n = file.read(buf.data(), buf.size());
    if (!n) return fail(n.error());
    if (*n == 0) return hash.hex();
    hash.update(std::string_view(buf.data(), *n));
    if (onRead) onRead(static_cast<std::int64_t>(*n));
  }
}

Result<void> download(const Context& ctx, const std::string& url, const std::string& sha256, std::int64_t size,
                      const std::string& destination, double limitMbps) {
  return download(ctx, url, sha256, size, destination, DownloadOptions{.LimitMbps = limitMbps});
}

namespace {

// The partial file to continue and how many of its bytes to keep; none when the destination or
// the partial file already holds the whole artifact (which is then in place).
struct Partial {
  platform::File file;
  std::int64_t have = 0;
};

Result<std::optional<Partial>> resumePoint(const std::string& destination, const std::string& sha256,
                                           std::int64_t size) {
  if (regularFileSize(destination) == size) {
    if (auto hash = fileHash(destination); hash && *hash == sha256) return std::optional<Partial>();
  }
  const std::string part = destination + ".part";
  // Looks at the link itself, not its target: writing through it would change whatever file it
  // points to.
  if (auto info = platform::fileInfo(part, false); info && info->type == platform::FileInfo::Type::Link) {
    return fail(Error("refusing a symlink download target"));
  }
  auto file = platform::File::openPartial(part);
  if (!file) return fail(file.error());
  auto kept = file->size();
  if (!kept) return fail(kept.error());
  std::int64_t have = *kept;
  if (have == size) {
    // Every byte arrived before the last run ended, but it never got to check them: check now.
    if (auto hash = fileHash(part); hash && *hash == sha256) {
      if (auto s = file->close(); !s) return fail(s.error());
      if (auto s = platform::renamePath(part, destination); !s) return fail(s.error());
      return std::optional<Partial>();
    }
  }
  // Either a full-length file that failed the check above or one longer than the artifact: nothing
  // in it can be continued, so start from zero.
  if (have >= size) {
    if (auto s = file->truncate(0); !s) return fail(s.error());
    have = 0;
  }
  return std::optional<Partial>(Partial{std::move(*file), have});
}

platform::HttpRequest downloadRequest(const std::string& url, std::int64_t have, const DownloadOptions& options) {
  platform::HttpRequest req;
  req.url = url;
  // With 1000 bytes kept this asks for "bytes=1000-", from that offset to the end.
  if (have > 0) req.headers.emplace_back("Range", strprintf("bytes=%d-", have));
  // libcurl bounds connection set-up and the TLS handshake together.
  req.connectTimeout = 30s;
  req.headerTimeout = 30s;
  req.maxRedirects = 4;
  req.checkURL = [](std::string_view target) { return validURL(target); };
  req.bearer = options.Bearer;
  req.bearerOrigin = options.BearerHost;
  return req;
}

// The whole artifact is on disk: synced, checked, and put in place (or thrown away).
Result<void> finishDownload(platform::File& file, const std::string& destination, const std::string& sha256,
                            const std::string& digest) {
  const std::string part = destination + ".part";
  // Synced before the rename, so the final name does not appear for data still held only in
  // memory.
  if (auto s = file.sync(); !s) return s;
  if (auto s = file.close(); !s) return s;
  // The length is right but the content is not, and nothing tells which bytes are wrong, so none
  // are kept.
  if (digest != sha256) {
    (void)platform::removeFile(part);
    return fail(Error("download checksum mismatch; partial file discarded"));
  }
  return platform::renamePath(part, destination);
}

}  // namespace

Result<void> download(const Context& ctx, const std::string& url, const std::string& sha256, std::int64_t size,
                      const std::string& destination, const DownloadOptions& options) {
  if (auto s = checkArtifact(url, sha256, size); !s) return s;
  if (auto s = platform::mkdirAll(platform::dirName(destination), 0700); !s) return s;
  auto partial = resumePoint(destination, sha256, size);
  if (!partial) return fail(partial.error());
  // An empty optional means the verified file is already in place, so no request is made.
  if (!*partial) return {};
  platform::File& file = (*partial)->file;
  std::int64_t& have = (*partial)->have;

  platform::PipelinedSha256 hash(options.HashBuffers);
  std::int64_t received = 0;
  Pacer own(options.Shared ? 0 : options.LimitMbps);
  Pacer& pacer = options.Shared ? *options.Shared : own;

  auto onResponse = [&](const platform::HttpResponse& r) -> Result<void> {
    // 200 means the whole file is coming, even if a range was asked for. The hash has seen nothing
    // yet, so dropping the kept bytes is enough to start over.
    if (r.status == 200) {
      if (auto s = file.truncate(0); !s) return s;
      have = 0;
    } else if (r.status == 206) {
      if (!internal::resumesAt(r.header("Content-Range"), have, size)) {
        return fail(Error("invalid resumed download range"));
      }
      // The kept prefix is hashed once; everything after it is hashed as it arrives.
      if (auto s = hashPrefix(file, have, hash); !s) return s;
    } else {
      return fail(errorf("download failed (HTTP %d)", r.status));
    }
    if (auto s = file.seek(have); !s) return s;
    if (!options.Shared) pacer.start();
    return {};
  };
  auto onData = [&](std::string_view piece) -> Result<bool> {
    while (!piece.empty()) {
      std::string_view chunk = piece.substr(0, kPiece);
      piece.remove_prefix(chunk.size());
      auto n = static_cast<std::int64_t>(chunk.size());
      // Checked before the write, so the transfer never takes the partial file past size, whatever
      // the server sends.
      if (have + received + n > size) return fail(Error("download larger than signed size"));
      if (auto s = file.write(chunk); !s) return fail(s.error());
      hash.update(chunk);
      received += n;
      // Written pages go to the disk as the transfer runs, not all in the final sync.
      if (received / kWriteback != (received - n) / kWriteback) file.startWriteback();
      if (auto s = pacer.sent(ctx, n); !s) return fail(s.error());
    }
    if (auto s = ctx.check(); !s) return fail(s.error());
    return true;
  };
  auto response = platform::httpFetch(ctx, downloadRequest(url, have, options), onResponse, onData);
  if (!response) return fail(response.error());
  // The body ended early; the partial file stays as the next call's starting point.
  if (have + received != size) return fail(Error("download incomplete; rerun to resume"));
  return finishDownload(file, destination, sha256, hash.hex());
}

std::int64_t fileDownloadBytes(const std::string& folder, const ModelFile& file) {
  if (!platform::isLocalPath(file.Name)) return 0;
  std::string path = platform::joinPath(folder, file.Name);
  std::int64_t have = regularFileSize(path);
  if (have < 0) have = regularFileSize(path + ".part");
  return have < 0 ? 0 : std::min(have, file.Size);
}

std::int64_t modelDownloadBytes(const std::string& folder, const ModelRelease& model) {
  std::int64_t total = 0;
  for (const auto& f : model.Files) total += fileDownloadBytes(folder, f);
  return total;
}

ProgressWatcher::ProgressWatcher(std::string folder, ProgressFn callback, ModelRelease model, FilesProgressFn files)
    : folder_(std::move(folder)),
      callback_(std::move(callback)),
      files_(std::move(files)),
      model_(std::move(model)),
      reported_(model_.Files.size(), 0) {
  if (!callback_ && !files_) return;
  thread_ = std::thread([this] {
    do {
      report();
    } while (stopSignal_.sleep(500ms));
  });
}

void ProgressWatcher::stop() {
  if (!thread_.joinable()) return;
  stopSignal_.cancel();
  thread_.join();
  report();
}

void ProgressWatcher::report() {
  // A partial file restarted from zero (a server that ignored the range) shrinks for a moment;
  // the reports never go back.
  std::int64_t done = 0;
  for (std::size_t i = 0; i < model_.Files.size(); ++i) {
    reported_[i] = std::max(reported_[i], fileDownloadBytes(folder_, model_.Files[i]));
    done += reported_[i];
  }
  if (callback_) callback_(done, model_.Bytes());
  if (files_) files_(reported_);
}

std::unique_ptr<ProgressWatcher> watchProgress(const std::string& folder, ProgressFn callback,
                                               const ModelRelease& model, FilesProgressFn files) {
  return std::make_unique<ProgressWatcher>(folder, std::move(callback), model, std::move(files));
}

// Flushed line by line, so a reader on a pipe sees each figure as it is written.
void writeProgress(std::ostream& out, std::mutex& lock, std::int64_t done, std::int64_t total) {
  std::lock_guard guard(lock);
  out << strprintf("{\"done\":%d,\"total\":%d}\n", done, total);
  out.flush();
}

}  // namespace tarvinel::releases
