// Pulls of several files at once, the shared bandwidth limit, and verify against the download
// record.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "library/registry.h"
#include "model_fixtures.h"
#include "platform/crypto.h"
#include "release_fixtures.h"
#include "releases/catalog.h"
#include "releases/pacer.h"
#include "releases/verify.h"
#include "server.h"
#include "test_support.h"

namespace tarvinel::releases {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A model of four weight shards (and its small files) served by the release service.
struct FourShards {
  // Members are destroyed in reverse order, so this folder is removed last, after the server and
  // the App declared below it.
  testing::TempDir tmp;
  releasekit::Server server;
  App app;
  ModelRelease model;
  // What each file must hold after a pull, by file name.
  std::map<std::string, std::string> bytes;

  // Every file of the source folder goes into both bytes and model.Files, in the order listDir
  // gives, with the size and digest of the very bytes served. A pull without faults therefore has
  // to pass its checksum checks.
  explicit FourShards(std::uint64_t perShard = 300000) {
    app.Home = tmp / "home";
    app.API = server.base();
    app.PublicKey = testing::devPublicKey();
    fs::create_directories(app.Home);
    std::string source = testing::writeModelFolder(tmp / "source", {.shards = 4, .bytesPerShard = perShard});
    model.Name = "four";
    for (const auto& name : testing::listDir(source)) {
      bytes[name] = testing::readFile(source + "/" + name);
      server.set("/files/" + name, bytes[name]);
      model.Files.push_back({name, server.base() + "/files/" + name, platform::sha256Hex(bytes[name]),
                             static_cast<std::int64_t>(bytes[name].size())});
    }
  }
  std::string folder() const { return app.path("models/four"); }
  // The zeros are fixed, so k must be a single digit: shard(3) is
  // model-00003-of-00004.safetensors.
  std::string shard(int k) const { return "model-0000" + std::to_string(k) + "-of-00004.safetensors"; }
  // Only the shards are held back; config.json and the other small files still come at full speed.
  void slow(double bytesPerSecond) {
    for (int k = 1; k <= 4; ++k)
      server.setFault("/files/" + shard(k), releasekit::Fault{.bytesPerSecond = bytesPerSecond});
  }
  // Goes straight to pullRelease with the model built above, so no catalog is asked for and the
  // server logs file requests only.
  Result<void> pull(const Context& ctx, int connections) {
    return pullRelease(ctx, app, model, PullOptions{.Connections = connections});
  }
};

TEST(ParallelPull, AFailureStopsTheOthersWhichKeepTheirPartialFiles) {
  struct Case {
    releasekit::Fault fault;
    std::string error;
    // Whether shard 4 leaves a .part file behind. Bytes that failed the checksum must go, because
    // a resume would build on them and fail again.
    bool failedPartKept;
  };
  const Case cases[] = {
      {releasekit::Fault{.status = 500}, "download failed (HTTP 500)", true},
      {releasekit::Fault{.dropAfter = 1000}, "transfer closed with", true},
      {releasekit::Fault{.wrongContent = true}, "download checksum mismatch; partial file discarded", false},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so that no partial file or registration carries over from the
    // one before.
    FourShards p;
    p.slow(200000);  // 1.5 s a shard: still running when the broken one fails
    // Four connections: config.json and shards 1 to 3 first, then shard 4, which fails.
    p.server.setFault("/files/" + p.shard(4), c.fault);
    auto s = p.pull(Context(), 4);
    ASSERT_FALSE(s) << c.error;
    EXPECT_NE(s.error().text().find(c.error), std::string::npos) << s.error().text();
    EXPECT_FALSE(isCanceled(s.error())) << "the failure is the result, not the stop it caused";
    EXPECT_TRUE(library::Models(p.app)->empty()) << "nothing is registered";
    for (int k : {1, 2, 3}) {
      // A shard gets its final name only once it is complete, so a stopped one must exist as .part
      // and under no other name.
      EXPECT_TRUE(fs::exists(p.folder() + "/" + p.shard(k) + ".part")) << c.error << " shard " << k;
      EXPECT_FALSE(fs::exists(p.folder() + "/" + p.shard(k))) << c.error << " shard " << k;
    }
    EXPECT_EQ(fs::exists(p.folder() + "/" + p.shard(4) + ".part"), c.failedPartKept) << c.error;

    // The next pull, with the service repaired, resumes every partial file.
    std::map<std::string, std::uintmax_t> kept;
    for (int k = 1; k <= 4; ++k) {
      std::error_code ec;
      // The error_code overload does not throw for a missing file, which is what the checksum case
      // leaves for shard 4; it returns the largest uintmax_t instead.
      kept[p.shard(k)] = fs::file_size(p.folder() + "/" + p.shard(k) + ".part", ec);
    }
    p.server.clearRequests();
    // An empty fault replaces the limits and the failure, so the second pull runs at full speed.
    for (int k = 1; k <= 4; ++k) p.server.setFault("/files/" + p.shard(k), {});
    ASSERT_TRUE(p.pull(Context(), 4)) << c.error;
    for (const auto& r : p.server.requests()) {
      // Drops the seven characters of "/files/", leaving the name that kept is keyed by.
      std::string name = r.path.substr(7);
      // Small files are not in kept, and an empty .part has nothing to resume, so neither is held
      // to a range. A .part of 1000 bytes must be asked for as "bytes=1000-".
      if (kept.count(name) && kept[name] > 0 && kept[name] != static_cast<std::uintmax_t>(-1)) {  // -1: no file
        EXPECT_EQ(r.range, "bytes=" + std::to_string(kept[name]) + "-") << name;
      }
    }
    // Whole content is compared, which shows that the kept bytes and the resumed rest were joined
    // at the right place.
    for (const auto& [name, content] : p.bytes) EXPECT_EQ(testing::readFile(p.folder() + "/" + name), content) << name;
    EXPECT_EQ(library::Models(p.app)->size(), 1u);
  }
}

TEST(ParallelPull, CancellingLeavesEveryPartialFileResumable) {
  FourShards p;
  p.slow(200000);
  Context ctx;
  // The pull blocks this thread, so a second one watches the disk and cancels once all four shards
  // have bytes. Cancelling earlier could leave a shard with nothing to resume.
  std::thread stopper([&] {
    testing::eventually([&] {
      int started = 0;
      for (int k = 1; k <= 4; ++k) {
        std::error_code ec;
        auto size = fs::file_size(p.folder() + "/" + p.shard(k) + ".part", ec);
        // The check of ec is needed: for a missing file size is the largest uintmax_t, which is
        // also above 0.
        started += !ec && size > 0;
      }
      return started == 4;
    });
    ctx.cancel();
  });
  auto s = p.pull(ctx, 8);  // every file at once
  // Joined before any ASSERT, since those return from the test and destroying a thread that is
  // still joinable ends the process.
  stopper.join();
  ASSERT_FALSE(s);
  ASSERT_TRUE(isCanceled(s.error())) << s.error().text();
  for (int k = 1; k <= 4; ++k) EXPECT_GT(fs::file_size(p.folder() + "/" + p.shard(k) + ".part"), 0u) << k;
  p.server.clearRequests();
  for (int k = 1; k <= 4; ++k) p.server.setFault("/files/" + p.shard(k), {});
  ASSERT_TRUE(p.pull(Context(), 4));
  int ranged = 0;
  for (const auto& r : p.server.requests()) ranged += !r.range.empty();
  // One ranged request for each shard. A shard started afresh would lower the count, and a small
  // file cut off midway would raise it.
  EXPECT_EQ(ranged, 4);
}

TEST(ParallelPull, OneConnectionKeepsTheFileOrder) {
  FourShards p;
  // With one connection each request waits for the file before it, so the server's log can be
  // compared with model.Files entry by entry.
  ASSERT_TRUE(p.pull(Context(), 1));
  std::vector<std::string> asked;
  for (const auto& r : p.server.requests()) asked.push_back(r.path.substr(7));
  std::vector<std::string> listed;
  for (const auto& f : p.model.Files) listed.push_back(f.Name);
  EXPECT_EQ(asked, listed);
}

TEST(SharedPacer, HoldsTheSumOfSeveralTransfers) {
  // 4 Mbit/s is 500,000 bytes a second; four senders of 250,000 bytes need two seconds together.
  Pacer pacer(4);
  auto started = Clock::now();
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&] {
      // 25 sends of 10,000 bytes make the 250,000 of one sender. A failed ASSERT here ends only
      // this thread's lambda, not the test.
      for (int k = 0; k < 25; ++k) ASSERT_TRUE(pacer.sent(Context(), 10000));
    });
  }
  for (auto& t : senders) t.join();
  // Four separate limits would be through in half a second, so this bound shows that the limit is
  // shared. It allows 100 ms below the computed two seconds and sets no upper bound, which a busy
  // machine could break.
  EXPECT_GE(Clock::now() - started, 1900ms);
}

TEST(Verify, ChecksWhatAPullRecorded) {
  FourShards p(20000);
  ASSERT_TRUE(p.pull(Context(), 4));
  // Added from disk rather than pulled, so it has no download record to check against. That makes
  // it "unrecorded", which failed() does not count.
  ASSERT_TRUE(library::AddModel(p.app, testing::writeModelFolder(p.tmp / "mine"), "mine"));
  // An empty list of names checks every registered model.
  auto report = Verify(Context(), p.app, {});
  ASSERT_TRUE(report) << report.error().text();
  ASSERT_EQ(report->Models.size(), 2u);
  EXPECT_EQ(report->Models[0].Name, "four");
  EXPECT_EQ(report->Models[0].Status, "ok");
  EXPECT_EQ(report->Models[0].Files.size(), p.model.Files.size());
  EXPECT_EQ(report->Models[1].Status, "unrecorded");
  EXPECT_EQ(report->failed(), 0);

  // A flipped byte, a short file and a missing one.
  std::string flipped = p.bytes[p.shard(1)];
  // The length stays the same, so the size cannot give this file away and its content has to be
  // hashed.
  flipped[100] ^= 1;
  testing::writeFile(p.folder() + "/" + p.shard(1), flipped);
  fs::resize_file(p.folder() + "/" + p.shard(2), 10);
  fs::remove(p.folder() + "/" + p.shard(3));
  // Guards told, so that the callback stays correct even when it is called from several threads.
  std::mutex mu;
  std::vector<std::pair<std::int64_t, std::int64_t>> told;
  report = Verify(Context(), p.app, {"four"}, [&](std::int64_t done, std::int64_t total) {
    std::lock_guard lock(mu);
    told.emplace_back(done, total);
  });
  ASSERT_TRUE(report);
  ASSERT_EQ(report->Models.size(), 1u);
  EXPECT_EQ(report->Models[0].Status, "failed");
  std::map<std::string, std::string> status;
  for (const auto& f : report->Models[0].Files) status[f.Name] = f.Status;
  EXPECT_EQ(status[p.shard(1)], "checksum_mismatch");
  EXPECT_EQ(status[p.shard(2)], "wrong_size");
  EXPECT_EQ(status[p.shard(3)], "missing");
  EXPECT_EQ(status[p.shard(4)], "ok");
  // Counts models, not files: three bad files in one model make 1.
  EXPECT_EQ(report->failed(), 1);
  // Progress reaches the recorded total, files passed over included.
  ASSERT_FALSE(told.empty());
  // Takes the highest value rather than the last, so the test does not depend on the order in
  // which reports arrive.
  std::int64_t most = 0;
  for (const auto& [done, total] : told) {
    EXPECT_EQ(total, p.model.Bytes());
    EXPECT_LE(done, total);
    most = std::max(most, done);
  }
  EXPECT_EQ(most, p.model.Bytes());

  // A name that is not registered fails the whole call instead of giving a report with a failed
  // entry.
  auto unknown = Verify(Context(), p.app, {"nope"});
  EXPECT_EQ(errorCode(unknown.error()), "model_not_registered");
}

TEST(Verify, ARecordThatCannotBeTrustedReadsNothing) {
  FourShards p(20000);
  ASSERT_TRUE(p.pull(Context(), 4));
  std::string record = p.folder() + "/" + kDownloadRecord;
  // The record sits in home/models/four, so "../secret" leads to this file. It exists, so the
  // refusal below must come from the name and not from a missing file.
  testing::writeFile(p.tmp / "home/models/secret", "outside");
  Json escaping = toJSON(p.model);
  escaping["files"][0]["name"] = "../secret";
  struct Case {
    std::string content, message;
  };
  const Case cases[] = {
      {"{not json", "read download record: "},
      {escaping.dump(), "download record names a file outside the model folder: \"../secret\""},
      {R"({"name": "four", "files": []})", "download record lists no files"},
  };
  for (const auto& c : cases) {
    // Only the record is replaced; the pulled files stay intact, so the failure can come from
    // nothing else.
    testing::writeFile(record, c.content);
    auto report = Verify(Context(), p.app, {"four"});
    ASSERT_TRUE(report);
    EXPECT_EQ(report->Models[0].Status, "failed");
    EXPECT_TRUE(report->Models[0].Message.starts_with(c.message)) << report->Models[0].Message;
    EXPECT_TRUE(report->Models[0].Files.empty());
  }
}

// A model whose folder is gone fails, whether it was pulled (its record went with it) or added.
TEST(Verify, AModelWhoseFolderIsGoneFails) {
  FourShards p(20000);
  ASSERT_TRUE(p.pull(Context(), 4));
  ASSERT_TRUE(library::AddModel(p.app, testing::writeModelFolder(p.tmp / "mine"), "mine"));
  fs::remove_all(p.folder());
  // The added model loses just its weights file, while the pulled one loses its folder and its
  // record with it.
  fs::remove(p.tmp / "mine/model.safetensors");
  auto report = Verify(Context(), p.app, {});
  ASSERT_TRUE(report);
  ASSERT_EQ(report->Models.size(), 2u);
  for (const auto& m : report->Models) {
    EXPECT_EQ(m.Status, "failed") << m.Name;
    EXPECT_FALSE(m.Message.empty()) << m.Name;
  }
  EXPECT_EQ(report->failed(), 2);
  EXPECT_EQ(toJSON(*report)["ok"], false);
}

// Nothing outside the folder is read: not through a linked folder on a file's path, nor through a
// record that is itself a link to a record elsewhere.
TEST(Verify, LinksNeverLeadOutOfTheModelFolder) {
  FourShards p(20000);
  ASSERT_TRUE(p.pull(Context(), 4));
  fs::create_directories(p.tmp / "outside");
  testing::writeFile(p.tmp / "outside/passwd", "root:x:0:0\n");
  fs::create_directory_symlink(p.tmp / "outside", p.folder() + "/d");
  ModelRelease tampered = p.model;
  // Size and digest match the outside file exactly (11 bytes), so following the link would give
  // "ok". Only a refusal to go through "d" gives "unreadable".
  tampered.Files.push_back({"d/passwd", "", platform::sha256Hex("root:x:0:0\n"), 11});
  ASSERT_TRUE(writeDownloadRecord(p.folder(), tampered));
  auto report = Verify(Context(), p.app, {"four"});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Models[0].Status, "failed");
  ASSERT_EQ(report->Models[0].Files.size(), tampered.Files.size());
  const auto& linked = report->Models[0].Files.back();
  EXPECT_EQ(linked.Name, "d/passwd");
  EXPECT_EQ(linked.Status, "unreadable");
  // -1 stands for a size that was not obtained, as distinct from an empty file's 0.
  EXPECT_EQ(linked.Size, -1);

  // The folder's record replaced by a link to a record (of a good pull) elsewhere.
  ASSERT_TRUE(writeDownloadRecord(p.tmp / "outside", p.model));
  fs::remove(p.folder() + "/" + kDownloadRecord);
  fs::create_symlink(p.tmp / "outside/" + kDownloadRecord, p.folder() + "/" + kDownloadRecord);
  report = Verify(Context(), p.app, {"four"});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Models[0].Status, "failed");
  EXPECT_TRUE(report->Models[0].Files.empty());
  EXPECT_NE(report->Models[0].Message.find("symbolic links"), std::string::npos) << report->Models[0].Message;
}

TEST(Verify, TheDigestIsTheRecordsFilesSortedByName) {
  testing::TempDir tmp;
  ModelRelease m;
  m.Name = "m";
  // Listed out of name order on purpose: the digest below matches only if the entries are sorted
  // first. Neither file is written to disk, so the digest comes from the record alone.
  m.Files = {{"model.safetensors", "", std::string(64, 'b'), 5}, {"config.json", "", std::string(64, 'a'), 2}};
  ASSERT_TRUE(writeDownloadRecord(tmp.path(), m));
  // printf 'config.json\t2\taaaa…\nmodel.safetensors\t5\tbbbb…\n' | sha256sum
  EXPECT_EQ(modelDigest(tmp.path()), "sha256:d354229a819c11524b84f1a3d128d07c225ebbea96fb1c93d66b21403de3f1db");
  // A folder without a record, or with one that cannot be used, has none.
  testing::TempDir bare;
  EXPECT_EQ(modelDigest(bare.path()), "");
  testing::writeFile(bare / kDownloadRecord, "{\"name\":\"m\",\"files\":[]}");
  EXPECT_EQ(modelDigest(bare.path()), "");
}

}  // namespace
}  // namespace tarvinel::releases
