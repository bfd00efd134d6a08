/*
 * Takes runtime archives through extraction and installation, and a command-line build through
 * replacement on disk. Archives are built entry by entry, then either given straight to
 * extractRuntime or put on a local release server from which installRuntime fetches them. The
 * expected digest and size are computed from the very bytes served, so a refusal comes from the
 * property under test and not from a mismatched download. Refusal tests check the error text and
 * then look at the disk and the configuration, because a failed step must leave the earlier state
 * in place.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "archive_fixtures.h"
#include "home/config.h"
#include "platform/crypto.h"
#include "release_fixtures.h"
#include "releases/runtime.h"
#include "server.h"
#include "test_support.h"

namespace tarvinel::releases {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntry;
using Kind = ArchiveEntry::Kind;
using testing::TempDir;

// Group and other permissions are dropped on extraction: 0755 and 0777 become 0700, and 0644
// becomes 0600. The entries "./" and "." name the output folder itself and must be accepted.
// "lib/a/../data" steps back without leaving the root, so it lands at lib/data.
TEST(ExtractRuntime, SafeEntriesOnlyWithPrivateModes) {
  TempDir tmp;
  testing::writeTarGz(tmp / "ok.tar.gz", {{Kind::Dir, "./", "", 0755},
                                          {Kind::Dir, ".", "", 0755},
                                          {Kind::File, "./bin//tool", "run", 0755},
                                          {Kind::File, "lib/a/../data", "data", 0644},
                                          {Kind::Dir, "empty/dir", "", 0777}});
  fs::create_directories(tmp / "out");
  ASSERT_TRUE(extractRuntime(tmp / "ok.tar.gz", tmp / "out"));
  EXPECT_EQ(testing::readFile(tmp / "out/bin/tool"), "run");
  EXPECT_EQ(testing::fileMode(tmp / "out/bin/tool"), 0700u);
  EXPECT_EQ(testing::fileMode(tmp / "out/lib/data"), 0600u);
  EXPECT_EQ(testing::fileMode(tmp / "out/empty/dir"), 0700u);
  EXPECT_EQ(testing::listDir(tmp / "out"), (std::vector<std::string>{"bin", "empty", "lib"}));

  // "a/../../x" goes down one level and up two, which puts it above the root even though it starts
  // inside. The hard link is refused although its target is an ordinary file in the same archive.
  // The last entry declares 8 * 2^30 + 1 bytes but is given no content, so the refusal has to come
  // from the declared size.
  const std::pair<std::vector<ArchiveEntry>, std::string> bad[] = {
      {{{Kind::File, "../x", "x"}}, "unsafe path in runtime archive"},
      {{{Kind::File, "a/../../x", "x"}}, "unsafe path in runtime archive"},
      {{{Kind::File, "/etc/x", "x"}}, "unsafe path in runtime archive"},
      {{{Kind::Symlink, "bin/tarvinel-engine", "/bin/sh"}}, "runtime archives cannot contain links or special files"},
      {{{Kind::File, "a", "x"}, {Kind::Hardlink, "b", "a"}}, "runtime archives cannot contain links or special files"},
      {{{Kind::Fifo, "pipe", ""}}, "runtime archives cannot contain links or special files"},
      {{{Kind::File, "big", "", 0644, (std::int64_t(8) << 30) + 1}}, "runtime archive exceeds extraction limit"},
  };
  for (const auto& [entries, want] : bad) {
    // Starts each case from an empty folder, so files extracted before an earlier refusal cannot
    // affect the next one.
    fs::remove_all(tmp / "out2");
    fs::create_directories(tmp / "out2");
    testing::writeTarGz(tmp / "bad.tar.gz", entries);
    auto s = extractRuntime(tmp / "bad.tar.gz", tmp / "out2");
    ASSERT_FALSE(s) << want;
    EXPECT_EQ(s.error().text(), want);
    // With out2 as the root, both "../x" and "a/../../x" would come out here, one level up.
    EXPECT_FALSE(fs::exists(tmp / "x"));
    EXPECT_FALSE(fs::exists("/etc/x"));
  }
}

TEST(ExtractRuntime, OnlyGzipCompressedTarWithErrorsInOurWords) {
  TempDir tmp;
  const std::vector<ArchiveEntry> entries = {{Kind::File, "bin/tarvinel-engine", std::string(100000, 'e'), 0755}};
  testing::writeTar(tmp / "plain.tar", entries);
  testing::writeTarGz(tmp / "whole.tar.gz", entries);
  std::string whole = testing::readFile(tmp / "whole.tar.gz");
  // Half of the file still begins with a valid gzip header, so this case gets past format
  // detection and fails while the data is being read.
  testing::writeFile(tmp / "cut.tar.gz", whole.substr(0, whole.size() / 2));
  testing::writeFile(tmp / "junk.tar.gz", std::string(4096, 'j'));
  testing::writeFile(tmp / "empty.tar.gz", "");
  // The cut and empty cases give only the common prefix, so the detail after it may vary; the
  // check on its first letter still applies to them.
  const std::pair<std::string, std::string> cases[] = {
      {"plain.tar", "read runtime archive: not gzip-compressed"},
      {"junk.tar.gz", "read runtime archive: unrecognized archive format"},
      {"cut.tar.gz", "read runtime archive: "},
      {"empty.tar.gz", "read runtime archive: "},
      {"missing.tar.gz", "read runtime archive: failed to open"},
  };
  for (const auto& [file, want] : cases) {
    fs::remove_all(tmp / "out");
    fs::create_directories(tmp / "out");
    auto s = extractRuntime(tmp / file, tmp / "out");
    ASSERT_FALSE(s) << file;
    EXPECT_EQ(s.error().text().substr(0, want.size()), want) << s.error().text();
    // The prefix is 22 characters long, so index 22 is the first character of the detail, such as
    // the "n" of "not gzip-compressed". at() throws if nothing follows the prefix, so an error
    // without detail fails the test too.
    char first = s.error().text().at(std::string("read runtime archive: ").size());
    EXPECT_FALSE(first >= 'A' && first <= 'Z') << s.error().text();
  }
  // The same entries extract when the archive is complete, which ties the failure of the cut file
  // to its missing half.
  fs::remove_all(tmp / "out");
  fs::create_directories(tmp / "out");
  EXPECT_TRUE(extractRuntime(tmp / "whole.tar.gz", tmp / "out"));
}

// A release served by the release-kit server with a runtime archive of our making.
struct RuntimeRelease {
  TempDir tmp;
  releasekit::Server server;
  App app;
  struct Release release;

  // An empty path means a runtime archive is generated here; otherwise the caller's file is
  // served. Only the home folder is created, not its runtimes folder, so a test can tell whether
  // an installation got as far as creating it.
  explicit RuntimeRelease(const std::string& archivePath = "") {
    app.Home = tmp / "home";
    fs::create_directories(app.Home);
    std::string archive = archivePath;
    if (archive.empty()) {
      archive = tmp / "runtime.tar.gz";
      testing::writeRuntimeArchive(archive);
    }
    std::string bytes = testing::readFile(archive);
    server.set("/files/runtime.tar.gz", bytes);
    release.Version = "2.0.0";
    release.OS = "darwin";
    release.Arch = "arm64";
    // The default facts of install() give macOS 15.1, which satisfies this minimum. Tests that
    // want a refusal change one side or the other.
    release.MinMacOS = "15.0";
    release.Runtime = {server.base() + "/files/runtime.tar.gz", platform::sha256Hex(bytes),
                       static_cast<std::int64_t>(bytes.size())};
  }
  // Reads release at the time of the call, so a test may alter its fields between construction and
  // installation.
  Result<void> install(records::System facts = {"darwin", "arm64", "15.1"}) {
    return installRuntime(Context(), app, release, facts);
  }
  std::vector<std::string> runtimes() const { return testing::listDir(app.path("runtimes")); }
};

TEST(InstallRuntime, InstallsOnceAndPointsTheConfiguration) {
  RuntimeRelease r;
  // Folders of installations that were killed midway.
  testing::writeFile(r.app.path("runtimes/.install-a1b2c3/bin/tarvinel-engine"), "half");
  fs::create_directories(r.app.path("runtimes/.install-d4e5f6"));
  // Sets the mode to exactly 0700, the mode that is expected again after the installation.
  fs::permissions(r.app.path("runtimes"), fs::perms::owner_all, fs::perm_options::replace);
  ASSERT_TRUE(r.install());
  // The exact list also shows that both abandoned .install- folders were removed, the one with a
  // file in it as well as the empty one.
  EXPECT_EQ(r.runtimes(), std::vector<std::string>{"2.0.0"});
  EXPECT_EQ(testing::fileMode(r.app.path("runtimes/2.0.0/bin/tarvinel-engine")), 0700u);
  EXPECT_EQ(testing::fileMode(r.app.path("runtimes")), 0700u);
  auto recorded = parseJSON(testing::readFile(r.app.path("runtimes/2.0.0/release.json")));
  ASSERT_TRUE(recorded);
  EXPECT_EQ((*recorded)["version"], "2.0.0");
  EXPECT_EQ(readConfig(r.app)->Runtime, "2.0.0");
  // The downloaded archive stays in the downloads folder after a successful installation.
  EXPECT_TRUE(fs::exists(r.app.path("downloads/runtime-2.0.0.tar.gz")));

  // Installing the same version again only re-points the configuration.
  ASSERT_TRUE(editConfig(r.app, [](Config& c) -> Result<void> {
    c.Runtime = "old";
    return {};
  }));
  // Forgets the first download, so the empty request list below speaks for the second installation
  // alone.
  r.server.clearRequests();
  ASSERT_TRUE(r.install());
  EXPECT_TRUE(r.server.requests().empty());
  EXPECT_EQ(readConfig(r.app)->Runtime, "2.0.0");
}

TEST(InstallRuntime, RefusalsLeaveNothingBehind) {
  {
    RuntimeRelease r;
    EXPECT_EQ(r.install({"darwin", "amd64", "15.1"}).error().text(),
              "runtime installation requires an Apple Silicon Mac");
    EXPECT_EQ(r.install({"darwin", "arm64", "14.7"}).error().text(), "runtime installation requires macOS 15 or later");
    // A host on 15.1 passes the general requirement of macOS 15 but not this release's own
    // minimum, which is reported with a different message.
    r.release.MinMacOS = "15.2";
    EXPECT_EQ(r.install({"darwin", "arm64", "15.1"}).error().text(), "runtime 2.0.0 requires macOS 15.2");
    // All three refusals come before anything is written, so not even the parent folder exists.
    EXPECT_FALSE(fs::exists(r.app.path("runtimes")));
  }
  TempDir archives;
  // An engine with mode 0644 counts as missing because it cannot be executed. In the third case a
  // valid engine comes before the escaping entry, so the refusal can arrive when part of the
  // runtime is already on disk, and that part must go too.
  const std::pair<std::vector<ArchiveEntry>, std::string> cases[] = {
      {{{Kind::File, "lib/x", "x"}}, "runtime is missing bin/tarvinel-engine"},
      {{{Kind::File, "bin/tarvinel-engine", "x", 0644}}, "runtime is missing bin/tarvinel-engine"},
      {{{Kind::File, "bin/tarvinel-engine", "x", 0755}, {Kind::File, "../../escape", "x"}},
       "unsafe path in runtime archive"},
      {{{Kind::Symlink, "bin/tarvinel-engine", "/bin/sh"}}, "runtime archives cannot contain links or special files"},
  };
  for (const auto& [entries, want] : cases) {
    testing::writeTarGz(archives / "a.tar.gz", entries);
    RuntimeRelease r(archives / "a.tar.gz");
    // Records another version first, so a configuration changed by a failed installation would be
    // noticed.
    ASSERT_TRUE(editConfig(r.app, [](Config& c) -> Result<void> {
      c.Runtime = "1.0.0";
      return {};
    }));
    auto s = r.install();
    ASSERT_FALSE(s) << want;
    EXPECT_EQ(s.error().text(), want);
    EXPECT_TRUE(r.runtimes().empty()) << want;  // neither 2.0.0 nor a .install- folder
    EXPECT_EQ(readConfig(r.app)->Runtime, "1.0.0");
  }
}

TEST(ReplaceExecutable, KeepsThePreviousBuild) {
  TempDir tmp;
  releasekit::Server server;
  // The replacement is run with --version before it is accepted, so this script prints the line
  // that is expected of a real build.
  const std::string next = "#!/bin/sh\necho tarvinel version 1a2b3c4\n";
  server.set("/files/tarvinel", next);
  testing::writeFile(tmp / "bin/tarvinel", "old build");
  Artifact cli{server.base() + "/files/tarvinel", platform::sha256Hex(next), static_cast<std::int64_t>(next.size())};
  ASSERT_TRUE(internal::replaceExecutable(Context(), cli, tmp / "bin/tarvinel"));
  EXPECT_EQ(testing::readFile(tmp / "bin/tarvinel"), next);
  EXPECT_EQ(testing::fileMode(tmp / "bin/tarvinel"), 0755u);
  EXPECT_EQ(testing::readFile(tmp / "bin/tarvinel.previous"), "old build");
  EXPECT_EQ(testing::fileMode(tmp / "bin/tarvinel.previous"), 0755u);
  EXPECT_FALSE(fs::exists(tmp / "bin/tarvinel.next"));

  // A build that does not run is refused, and nothing is replaced.
  const std::pair<std::string, std::string> broken[] = {
      {"placeholder executable\n", "the downloaded tarvinel does not run: fork/exec " + tmp / "bin/tarvinel.next"},
      {"#!/bin/sh\nexit 3\n", "the downloaded tarvinel does not run: exit status 3"},
      {"#!/bin/sh\nexit 0\n",
       "the downloaded tarvinel does not run: --version printed \"\", not \"tarvinel version …\""},
      {"#!/bin/sh\necho 'other version 1'\n",
       "the downloaded tarvinel does not run: --version printed \"other version 1\\n\", not"},
      {"#!/bin/sh\nprintf 'tarvinel version \\n'\n", "the downloaded tarvinel does not run: --version printed"},
  };
  // The cases in turn cannot be executed, exit with 3, print nothing, print another name, and
  // print the right words with no version after them. The path in the first message shows that a
  // build is tried as tarvinel.next, before it takes the place of the current one.
  for (const auto& [build, want] : broken) {
    server.set("/files/broken", build);
    // Digest and size match the broken build, so the download succeeds and the refusal comes from
    // running it.
    Artifact bad{server.base() + "/files/broken", platform::sha256Hex(build), static_cast<std::int64_t>(build.size())};
    auto s = internal::replaceExecutable(Context(), bad, tmp / "bin/tarvinel");
    ASSERT_FALSE(s);
    // Compares only the beginning, since some expected texts stop before the end of the message.
    EXPECT_EQ(s.error().text().substr(0, want.size()), want);
    EXPECT_EQ(testing::readFile(tmp / "bin/tarvinel"), next);
    // The backup must still be the oldest build. If a refused build had rotated the files, it
    // would hold the current one instead.
    EXPECT_EQ(testing::readFile(tmp / "bin/tarvinel.previous"), "old build");
    EXPECT_FALSE(fs::exists(tmp / "bin/tarvinel.next"));
  }

  // A failed download leaves the executable as it was.
  cli.SHA256 = std::string(64, '0');
  EXPECT_FALSE(internal::replaceExecutable(Context(), cli, tmp / "bin/tarvinel"));
  EXPECT_EQ(testing::readFile(tmp / "bin/tarvinel"), next);
}

}  // namespace
}  // namespace tarvinel::releases
