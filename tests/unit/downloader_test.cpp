/*
 * Drives the downloader over HTTP against a local server that misbehaves on request, and checks
 * progress counting and file hashing beside it. Most tests go through Transfer, which serves one
 * artifact and names two files: the destination and its .part sibling. Bytes collect in the
 * partial file and get the destination's name once the checksum agrees, so a failure is judged by
 * which of the two remains. The requests the server saw tell whether a transfer was resumed,
 * restarted or skipped.
 */
#include <gtest/gtest.h>

#include <tuple>

#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

#include "platform/crypto.h"
#include "releases/downloader.h"
#include "server.h"
#include "test_support.h"

namespace tarvinel::releases {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using releasekit::Fault;
using testing::TempDir;

std::string randomBytes(std::size_t n) {
  // The length is the seed, so a given size yields the same bytes on every run and a failure can
  // be repeated.
  std::mt19937_64 rng(n);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// One artifact served by the fault-injecting server, and a destination for it.
struct Transfer {
  // The order of the members matters: sha is computed from content, url needs the running server,
  // dest needs tmp, and part is built from dest.
  TempDir tmp;
  releasekit::Server server;
  std::string content = randomBytes(300000);
  std::string sha = platform::sha256Hex(content);
  std::string url = server.base() + "/files/model.safetensors";
  std::string dest = tmp / "models/m/model.safetensors";
  std::string part = dest + ".part";

  explicit Transfer(Fault fault = {}) { server.set("/files/model.safetensors", content, fault); }
  Result<void> run(const Context& ctx = Context(), double limit = 0) {
    // The size is taken from content at the time of the call, whereas sha and the served bytes are
    // not. A test that replaces content must update those two itself.
    return download(ctx, url, sha, static_cast<std::int64_t>(content.size()), dest, limit);
  }
  void fault(Fault f) { server.setFault("/files/model.safetensors", f); }
  // One bracketed entry per request: an empty pair is a request without a Range header, and an
  // empty string means that no request was made.
  std::string ranges() const {
    std::string out;
    for (const auto& r : server.requests()) out += "[" + r.range + "]";
    return out;
  }
};

TEST(Download, ResumedRangeMustContinueTheFileExactly) {
  // The arguments are the header, the bytes already held and the full size. With 100 of 1000 bytes
  // held, the range must start at 100, end at 999 and state a total of 1000; an unknown total is
  // refused. The two huge ends are the largest 64-bit signed value, where adding one would
  // overflow, and a number that does not fit in 64 bits.
  const std::tuple<std::string, std::int64_t, std::int64_t, bool> cases[] = {
      {"bytes 100-999/1000", 100, 1000, true},
      {"bytes 0-0/1", 0, 1, true},
      {"bytes 101-999/1000", 100, 1000, false},
      {"bytes 100-998/1000", 100, 1000, false},
      {"bytes 100-999/*", 100, 1000, false},
      {"bytes 100-999/1001", 100, 1000, false},
      {"bytes 100-9223372036854775807/1000", 100, 1000, false},
      {"bytes 100-99999999999999999999/1000", 100, 1000, false},
      {"items 100-999/1000", 100, 1000, false},
      {"", 0, 1, false},
  };
  for (const auto& [header, have, size, ok] : cases) EXPECT_EQ(internal::resumesAt(header, have, size), ok) << header;
}

TEST(Download, FetchesVerifiesAndRenames) {
  Transfer t;
  ASSERT_TRUE(t.run());
  EXPECT_EQ(testing::readFile(t.dest), t.content);
  EXPECT_EQ(testing::fileMode(t.dest), 0600u);
  EXPECT_FALSE(fs::exists(t.part));
  // The folder was created by the download itself and must be private to its owner, like the file.
  EXPECT_EQ(testing::fileMode(t.tmp / "models/m"), 0700u);
  EXPECT_EQ(t.ranges(), "[]");
}

TEST(Download, ResumesAnInterruptedTransferWithARange) {
  Transfer t(Fault{.dropAfter = 100000});
  auto first = t.run();
  ASSERT_FALSE(first);
  // Searching backwards from position 0 can match only at the start, so this checks that the text
  // begins with the method and the URL.
  EXPECT_EQ(first.error().text().rfind("Get \"" + t.url + "\": ", 0), 0u) << first.error().text();
  EXPECT_EQ(fs::file_size(t.part), 100000u);
  t.fault({});
  ASSERT_TRUE(t.run());
  EXPECT_EQ(testing::readFile(t.dest), t.content);
  // The partial file holds bytes 0 to 99999, so the second request starts at offset 100000, which
  // equals the file's size.
  EXPECT_EQ(t.ranges(), "[][bytes=100000-]");
}

TEST(Download, RestartsWhenTheServerIgnoresTheRange) {
  Transfer t(Fault{.ignoreRange = true});
  testing::writeFile(t.part, t.content.substr(0, 1000));
  ASSERT_TRUE(t.run());
  // The answer is the whole file, not the rest of it. The 1000 bytes held must be dropped;
  // appending would give 301000 bytes. The single request shows that this answer is used and not
  // asked for again.
  EXPECT_EQ(testing::readFile(t.dest), t.content);
  EXPECT_EQ(t.ranges(), "[bytes=1000-]");
}

TEST(Download, PartialAsLongAsTheArtifactStartsOver) {
  Transfer t;
  // This partial file has the full length but wrong bytes. No range could continue it, so it is
  // given up and the new request asks for everything.
  testing::writeFile(t.part, std::string(t.content.size(), 'z'));
  ASSERT_TRUE(t.run());
  EXPECT_EQ(testing::readFile(t.dest), t.content);
  EXPECT_EQ(t.ranges(), "[]");

  // A partial file that holds every byte (the last run ended before its check) is checked and
  // placed without a request.
  Transfer whole;
  testing::writeFile(whole.part, whole.content);
  ASSERT_TRUE(whole.run());
  EXPECT_EQ(testing::readFile(whole.dest), whole.content);
  EXPECT_FALSE(fs::exists(whole.part));
  EXPECT_TRUE(whole.server.requests().empty());
}

TEST(Download, FailuresKeepOrDiscardThePartialAsSpecified) {
  // A row is a fault, the state before the call, and the expected error and leftovers. The first
  // row needs 1000 bytes in place, because a range in the answer is judged when resuming. A
  // checksum mismatch is the one failure here that removes the partial file: its bytes are known
  // to be wrong, while after the others a later run may continue.
  struct Case {
    Fault fault;
    std::size_t kept;  // bytes in the partial file before the call
    std::string want;
    bool partialAfter;
  } cases[] = {
      {Fault{.wrongContentRange = true}, 1000, "invalid resumed download range", true},
      {Fault{.extraByte = true}, 0, "download larger than signed size", true},
      {Fault{.wrongContent = true}, 0, "download checksum mismatch; partial file discarded", false},
      {Fault{.status = 500}, 0, "download failed (HTTP 500)", true},
      {Fault{.redirects = 5}, 0, "too many redirects", true},
      {Fault{.redirectOutside = true}, 0, "HTTPS is required (HTTP is allowed only on loopback for development)", true},
  };
  for (const auto& c : cases) {
    Transfer t(c.fault);
    if (c.kept > 0) testing::writeFile(t.part, t.content.substr(0, c.kept));
    auto s = t.run();
    ASSERT_FALSE(s) << c.want;
    EXPECT_NE(s.error().text().find(c.want), std::string::npos) << s.error().text();
    EXPECT_FALSE(fs::exists(t.dest)) << c.want;
    EXPECT_EQ(fs::exists(t.part), c.partialAfter) << c.want;
    if (fs::exists(t.part)) {
      // Whatever the server sends, the partial file may not grow past the signed size; the row
      // with the extra byte tests this.
      EXPECT_LE(fs::file_size(t.part), t.content.size()) << c.want;
    }
  }
  // Four redirects are the most that is followed; the table above shows five being refused.
  Transfer hops(Fault{.redirects = 4});
  EXPECT_TRUE(hops.run());
}

TEST(Download, CompleteDestinationsAreNotFetchedAgain) {
  Transfer t;
  testing::writeFile(t.dest, t.content);
  ASSERT_TRUE(t.run());
  EXPECT_TRUE(t.server.requests().empty());

  std::string wrong = t.content;
  // Flipping one bit keeps the size the same, so the checksum alone can tell that this destination
  // is wrong and has to be fetched again.
  wrong[0] ^= 1;
  testing::writeFile(t.dest, wrong);
  ASSERT_TRUE(t.run());
  EXPECT_EQ(testing::readFile(t.dest), t.content);
  EXPECT_EQ(t.server.requests().size(), 1u);
}

TEST(Download, RefusesBeforeTouchingTheDisk) {
  Transfer t;
  // The rows break one argument each: the scheme, user information in the URL, a checksum of 62
  // digits, one with letters outside hexadecimal, a size of zero, and a size one byte above the
  // limit of 2^37.
  const std::pair<std::function<Result<void>()>, std::string> cases[] = {
      {[&] { return download(Context(), "http://example.com/x", t.sha, 10, t.dest, 0); },
       "HTTPS is required (HTTP is allowed only on loopback for development)"},
      {[&] { return download(Context(), "https://user@example.com/x", t.sha, 10, t.dest, 0); },
       "invalid download/API URL"},
      {[&] { return download(Context(), t.url, t.sha.substr(2), 10, t.dest, 0); }, "invalid artifact checksum/size"},
      {[&] { return download(Context(), t.url, std::string(64, 'g'), 10, t.dest, 0); },
       "invalid artifact checksum/size"},
      {[&] { return download(Context(), t.url, t.sha, 0, t.dest, 0); }, "invalid artifact checksum/size"},
      {[&] { return download(Context(), t.url, t.sha, (std::int64_t(1) << 37) + 1, t.dest, 0); },
       "invalid artifact checksum/size"},
  };
  for (const auto& [call, want] : cases) {
    auto s = call();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), want);
  }
  // The missing folder proves that the arguments were checked before anything was created.
  EXPECT_FALSE(fs::exists(t.tmp / "models"));
  // Both edges are accepted: upper-case hexadecimal digits and a size of exactly 2^37 bytes.
  EXPECT_TRUE(checkArtifact(t.url, std::string(64, 'A'), std::int64_t(1) << 37));

  fs::create_directories(t.tmp / "models/m");
  testing::writeFile(t.tmp / "elsewhere", "x");
  // Opening the partial file through this link would write into another file, so the link must be
  // refused and its target left as it was.
  fs::create_symlink(t.tmp / "elsewhere", t.part);
  EXPECT_EQ(t.run().error().text(), "refusing a symlink download target");
  EXPECT_EQ(testing::readFile(t.tmp / "elsewhere"), "x");
}

TEST(Download, BandwidthLimitPacesTheTransfer) {
  Transfer t;
  t.content = randomBytes(1000000);
  // The checksum and the served file were made from the old content, so both are renewed along
  // with it.
  t.sha = platform::sha256Hex(t.content);
  t.server.set("/files/model.safetensors", t.content);
  auto start = Clock::now();
  ASSERT_TRUE(t.run(Context(), 8));  // 8 Mbit/s is 10^6 bytes a second
  // At 10^6 bytes a second, the 1000000 bytes need at least one second; there is no upper bound,
  // as a loaded machine may take longer.
  EXPECT_GE(Clock::now() - start, 1s);
  EXPECT_EQ(testing::readFile(t.dest), t.content);
}

TEST(Download, CancellationStopsPromptlyAndKeepsThePartial) {
  Transfer t(Fault{.bytesPerSecond = 50000});
  Context ctx;
  // The download blocks this thread, so the cancellation has to come from another one. The join
  // comes before the first assertion, because leaving the test with a joinable thread would end
  // the whole program.
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    ctx.cancel();
  });
  auto s = t.run(ctx);
  canceller.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(isCanceled(s.error())) << s.error().text();
  EXPECT_EQ(s.error().text(), "context canceled") << "the same words whichever layer noticed it";
  // At 50 kB/s the whole file takes six seconds; a prompt stop keeps a small part of it, and
  // nothing is written once the call has returned.
  ASSERT_TRUE(fs::exists(t.part));
  const auto kept = fs::file_size(t.part);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, t.content.size() / 2);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fs::file_size(t.part), kept);
}

TEST(Progress, CountsFilesAndPartialsAndReportsOnSchedule) {
  TempDir tmp;
  ModelRelease model;
  // The last number is the expected size. Names that leave the folder, are absolute or are empty
  // count as zero bytes, whatever is on disk, but their sizes remain in the total.
  model.Files = {{"config.json", "", "", 50},
                 {"model.safetensors", "", "", 1000},
                 {"../escape", "", "", 7},
                 {"/abs", "", "", 7},
                 {"", "", "", 7},
                 {"missing", "", "", 9}};
  testing::writeFile(tmp / "config.json", std::string(80, 'c'));  // larger than expected: counts 50
  testing::writeFile(tmp / "model.safetensors.part", std::string(100, 'w'));
  // Puts a real seven-byte file outside the folder, so that following the escaping name would
  // raise the count from 150 to 157.
  testing::writeFile(tmp / "../escape", "1234567");
  EXPECT_EQ(modelDownloadBytes(tmp.path(), model), 150);

  // The callbacks may run on the watcher's own thread while the test reads the lists, so both
  // sides take the lock.
  std::mutex mu;
  std::vector<std::int64_t> reports;
  std::vector<std::vector<std::int64_t>> files;
  auto watcher = watchProgress(
      tmp.path(),
      [&](std::int64_t done, std::int64_t total) {
        std::lock_guard lock(mu);
        // 50 + 1000 + 7 + 7 + 7 + 9 = 1080: every listed file adds its expected size, present or
        // not.
        EXPECT_EQ(total, 1080);
        reports.push_back(done);
      },
      model,
      [&](const std::vector<std::int64_t>& done) {
        std::lock_guard lock(mu);
        files.push_back(done);
      });
  // Long enough for the reports at 0, 0.5 and 1 s, and short of the one at 1.5 s. The finished
  // file is written after that, so it shows up in the report made by stop.
  std::this_thread::sleep_for(1200ms);
  testing::writeFile(tmp / "model.safetensors", std::string(1000, 'w'));
  watcher->stop();
  std::size_t atStop = 0;
  {
    // At once, at 0.5 s, at 1 s (unless a loaded machine delays it past the stop), and the final,
    // fresh one.
    std::lock_guard lock(mu);
    ASSERT_GE(reports.size(), 3u);
    ASSERT_LE(reports.size(), 4u);
    EXPECT_EQ(reports.front(), 150);
    // 50 + 1000: the partial file still lies beside the finished one but is not added to it.
    EXPECT_EQ(reports.back(), 1050);
    // Each file's, on the same ticks.
    ASSERT_EQ(files.size(), reports.size());
    // The entries stand in the order of model.Files, including those that count as zero, so an
    // index means the same file in both lists.
    EXPECT_EQ(files.front(), (std::vector<std::int64_t>{50, 100, 0, 0, 0, 0}));
    EXPECT_EQ(files.back(), (std::vector<std::int64_t>{50, 1000, 0, 0, 0, 0}));
    atStop = reports.size();
  }
  std::this_thread::sleep_for(600ms);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(reports.size(), atStop) << "a report after stop";
  }

  std::ostringstream out;
  std::mutex outLock;
  writeProgress(out, outLock, 5, 10);
  EXPECT_EQ(out.str(), "{\"done\":5,\"total\":10}\n");
}

TEST(FileHash, StreamsTheWholeFile) {
  TempDir tmp;
  std::string content = randomBytes(3 << 20);
  testing::writeFile(tmp / "f", content);
  // The expected value is computed from the bytes in memory, independently of how the 3145728
  // bytes are read from disk.
  EXPECT_EQ(*fileHash(tmp / "f"), platform::sha256Hex(content));
  EXPECT_FALSE(fileHash(tmp / "missing"));
}

}  // namespace
}  // namespace tarvinel::releases
