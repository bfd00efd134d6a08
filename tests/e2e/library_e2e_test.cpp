// The models commands on the built program, in a throw-away home.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "core/json.h"
#include "core/text.h"
#include "home/config.h"
#include "model_fixtures.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "test_support.h"

namespace tarvinel {
namespace {

namespace fs = std::filesystem;
using testing::runTarvinel;
using testing::TempDir;

// Members initialise in declaration order: home is built from tmp, and env from home. Moving one
// above the member it uses would read something not yet constructed. Each test makes its own Home,
// so one test's registry cannot show up in another's listing.
struct Home {
  TempDir tmp;
  std::string home = tmp / "home";
  std::map<std::string, std::string> env{{"TARVINEL_HOME", home}};

  testing::Run run(const std::vector<std::string>& args) const { return runTarvinel(args, tmp.path(), env); }
  // Runs a command that must succeed and print JSON. The checks are EXPECT, because ASSERT returns
  // without a value and cannot be used in a function returning Json. On unparsable output the
  // caller gets a null Json, so a size check after it fails too.
  Json json(const std::vector<std::string>& args) const {
    auto r = run(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    auto parsed = parseJSON(r.out);
    EXPECT_TRUE(parsed) << r.out;
    return parsed ? *parsed : Json();
  }
};

// Works out the expected size on the test's side, apart from the program's own sum. Hidden files
// count, so a download record adds its bytes, while directories add nothing and linked directories
// are not entered.
std::int64_t treeBytes(const std::string& dir) {
  std::int64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) total += static_cast<std::int64_t>(e.file_size());
  }
  return total;
}

// A folder as a pull leaves it: the model's files and the download record.
std::string pulledFolder(const std::string& dir, std::size_t weightBytes = 0) {
  testing::writeModelFolder(dir);
  // The record marks the folder as pulled but lists no files. That is enough for a delete to be
  // allowed, yet leaves the model's digest empty.
  testing::writeFile(dir + "/.tarvinel-download.json", "{}\n");
  // With the default of 0 there is no extra.bin at all, rather than an empty one.
  if (weightBytes) testing::writeFile(dir + "/extra.bin", std::string(weightBytes, 'w'));
  return dir;
}

TEST(ModelsE2E, AddListAndRemove) {
  Home h;
  EXPECT_EQ(h.run({"models", "--json"}).out, "[]\n");
  EXPECT_EQ(h.run({"models"}).out, "No models registered. Use tarvinel models scan, models add, or pull.\n");

  // Adding through a link registers the folder it points to, which is why the listing shows real
  // and never the link. Adding the same link again succeeds without a second entry, while another
  // name for the same folder makes an entry of its own.
  std::string real = testing::writeModelFolder(h.tmp / "store/Qwen3-4B-4bit");
  fs::create_directory_symlink(real, h.tmp / "link");
  auto add = h.run({"models", "add", h.tmp / "link"});
  EXPECT_EQ(add.exitCode, 0) << add.err;
  EXPECT_EQ(add.out, "");
  EXPECT_EQ(h.run({"models", "add", h.tmp / "link"}).exitCode, 0);
  EXPECT_EQ(h.run({"models", "add", real, "--name", "qwen3:4b"}).exitCode, 0);
  // Names are padded to 24 columns and followed by a space, so the 13 characters of Qwen3-4B-4bit
  // get 12 spaces. Rows are sorted by name in byte order, which puts the capital Q before the
  // small q.
  EXPECT_EQ(h.run({"models"}).out, "Qwen3-4B-4bit            " + real + "\nqwen3:4b                 " + real + "\n");
  auto list = h.json({"models", "--json"});
  ASSERT_EQ(list.size(), 2u);
  // Written as printJSON writes a list, paths that need escapes included.
  std::string odd = testing::writeModelFolder(h.tmp / "store/a \"quoted\" <b>&\t\u00e9\u2028\\ folder");
  // By byte order "odd" falls between "Qwen3-4B-4bit" and "qwen3:4b", so it is entry 1 below.
  // Encoding the parsed text again must give the same bytes, which ties the command's output to
  // encodeJSON's escaping and layout.
  EXPECT_EQ(h.run({"models", "add", odd, "--name", "odd"}).exitCode, 0);
  const std::string text = h.run({"models", "--json"}).out;
  auto parsed = parseJSON(text);
  ASSERT_TRUE(parsed) << text;
  EXPECT_EQ(text, encodeJSON(*parsed) + "\n");
  EXPECT_EQ((*parsed)[1]["path"], odd) << text;
  EXPECT_EQ(h.run({"models", "remove", "odd"}).exitCode, 0);
  // The list was read before "odd" was added, so entry 0 is unaffected by it. Added without
  // --name, the model took its folder's last path component as its name, and without a download
  // record its digest is the empty string.
  EXPECT_EQ(
      list[0],
      (Json{{"name", "Qwen3-4B-4bit"}, {"path", real}, {"type", "qwen3"}, {"size", treeBytes(real)}, {"digest", ""}}));

  // The same last component under another parent gives the same default name for a different
  // folder. That is refused rather than replaced or numbered, and the config file must stay the
  // same byte for byte.
  std::string other = testing::writeModelFolder(h.tmp / "other/Qwen3-4B-4bit");
  const std::string before = testing::readFile(h.home + "/config.json");
  auto clash = h.run({"models", "add", other});
  EXPECT_EQ(clash.exitCode, 1);
  EXPECT_EQ(clash.err, "tarvinel: model name Qwen3-4B-4bit already refers to another directory\n");
  EXPECT_EQ(testing::readFile(h.home + "/config.json"), before);

  // A copy of the environment, so that JSON errors apply to this one run and the later checks
  // still see plain text on standard error.
  auto env = h.env;
  env["TARVINEL_ERRORS"] = "json";
  auto missing = runTarvinel({"models", "remove", "qwen3:0.6b"}, h.tmp.path(), env);
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(
      missing.err,
      "{\"error\":{\"code\":\"model_not_registered\",\"message\":\"model \\\"qwen3:0.6b\\\" is not registered\"}}\n");
  // Without --delete-files a removal only drops the name. The weights must survive here, also
  // because Qwen3-4B-4bit still refers to the same folder.
  EXPECT_EQ(h.run({"models", "remove", "qwen3:4b"}).exitCode, 0);
  EXPECT_EQ(h.json({"models", "--json"}).size(), 1u);
  EXPECT_TRUE(fs::exists(real + "/model.safetensors"));
  EXPECT_EQ(h.run({"models", "add"}).err, "tarvinel: accepts 1 arg(s), received 0\n");
}

TEST(ModelsE2E, SizesAndDeletingWhatAPullCreated) {
  Home h;
  std::string models = h.home + "/models";
  // 3 << 20 is 3145728 bytes, the size that the download record written further down states for
  // extra.bin. In the table it still rounds to 0.00 GiB, so the exact byte counts are checked
  // through JSON.
  std::string pulled = pulledFolder(models + "/tiny-1b", 3 << 20);
  std::string local = testing::writeModelFolder(h.tmp / "local/Mine");
  ASSERT_EQ(h.run({"models", "add", pulled, "--name", "tiny:1b"}).exitCode, 0);
  ASSERT_EQ(h.run({"models", "add", local}).exitCode, 0);
  // Taken while the record is the three-byte "{}\n". Later totals and the freed size are compared
  // with this number, so the folder must be back in this state by then.
  const std::int64_t pulledBytes = treeBytes(pulled);
  const std::int64_t localBytes = treeBytes(local);

  auto list = h.json({"models", "--json"});
  ASSERT_EQ(list.size(), 2u);
  // "Mine" sorts before "tiny:1b", so index 0 is the local folder and index 1 the pulled one,
  // although they were added the other way round.
  EXPECT_EQ(list[0]["size"], localBytes);
  EXPECT_EQ(list[1]["size"], pulledBytes);
  // A digest only where a download record lists the files: none is invented.
  EXPECT_EQ(list[0]["digest"], "");
  EXPECT_EQ(list[1]["digest"], "");
  // Not the real checksum of extra.bin. The digest is derived from what the record says, one line
  // of name, size and checksum separated by tabs, and listing does not hash the weights to
  // compare.
  const std::string weights = std::string(64, 'c');
  testing::writeFile(
      pulled + "/.tarvinel-download.json",
      R"({"name":"tiny:1b","files":[{"name":"extra.bin","size":3145728,"sha256":")" + weights + "\"}]}\n");
  EXPECT_EQ(h.json({"models", "--json"})[1]["digest"],
            "sha256:" + platform::sha256Hex("extra.bin\t3145728\t" + weights + "\n"));
  // Puts the short record back, so that the folder's size equals pulledBytes again for the table
  // and the removal below.
  testing::writeFile(pulled + "/.tarvinel-download.json", "{}\n");
  auto gibText = [](std::int64_t b) { return strprintf("%.2f GiB", static_cast<double>(b) / 1073741824.0); };
  EXPECT_EQ(h.run({"models", "--sizes"}).out,
            strprintf("%-24s %10s  %s\n", "Mine", gibText(localBytes), local) +
                strprintf("%-24s %10s  %s\n", "tiny:1b", gibText(pulledBytes), pulled) +
                strprintf("%-24s %10s\n", "Total", gibText(localBytes + pulledBytes)));
  // Sizes are remembered by the folder's stamp: a file added shows at once.
  testing::writeFile(local + "/notes.txt", "12345");
  // "12345" is five bytes. A size remembered from the listings above and not refreshed would still
  // be localBytes.
  EXPECT_EQ(h.json({"models", "--json"})[0]["size"], localBytes + 5);

  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string head = "tarvinel: refusing to delete the files of ";
  // The first case shows that --yes does not override the check on where the folder came from. The
  // second passes that check and then stops at the confirmation, which cannot be asked for without
  // a terminal.
  const Refusal refusals[] = {
      {{"Mine", "--yes"}, head + "Mine: its folder " + local + " was not created by a tarvinel pull\n"},
      {{"tiny:1b"}, head + "tiny:1b without --yes: standard input is not a terminal\n"},
  };
  for (const auto& r : refusals) {
    std::vector<std::string> args = {"models", "remove", "--delete-files"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    auto refused = h.run(args);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.err, r.err);
  }
  // Another name for the same folder would lose its files too.
  ASSERT_EQ(h.run({"models", "add", pulled, "--name", "twin"}).exitCode, 0);
  EXPECT_EQ(h.run({"models", "remove", "tiny:1b", "--delete-files", "--yes"}).err,
            head + "tiny:1b: its folder " + pulled + " also holds model twin\n");
  ASSERT_EQ(h.run({"models", "remove", "twin"}).exitCode, 0);
  {
    // The test itself holds the lock that a delete has to take. The block ends the hold, otherwise
    // the removal that must succeed further down would be refused too.
    auto lock = platform::lockFile(h.home + "/download.lock");
    ASSERT_TRUE(lock);
    EXPECT_EQ(h.run({"models", "remove", "tiny:1b", "--delete-files", "--yes"}).err,
              "tarvinel: another tarvinel operation is active (download.lock)\n");
  }
  // After the refusals above both the files and the two registrations must still be there: a
  // refused delete may not do half of its work.
  EXPECT_TRUE(fs::exists(pulled + "/extra.bin"));
  EXPECT_EQ(h.json({"models", "--json"}).size(), 2u);

  auto removed = h.run({"models", "remove", "tiny:1b", "--delete-files", "--yes"});
  EXPECT_EQ(removed.exitCode, 0) << removed.err;
  EXPECT_EQ(removed.out, "Removed tiny:1b and deleted " + pulled + " (" + gibText(pulledBytes) + " freed)\n");
  EXPECT_FALSE(fs::exists(pulled));
  list = h.json({"models", "--json"});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "Mine");

  // A folder that is gone has no size.
  fs::remove_all(local);
  // The registration outlives its folder. JSON tells a missing folder (null) from an empty one
  // (0), the table prints "missing" in the size column, and the total counts it as nothing.
  EXPECT_TRUE(h.json({"models", "--json"})[0]["size"].is_null());
  EXPECT_EQ(h.run({"models", "--sizes"}).out,
            strprintf("%-24s %10s  %s\n%-24s %10s\n", "Mine", "missing", local, "Total", gibText(0)));
}

// Every file under dir with its size, by path: what a deletion must leave alone.
std::vector<std::string> filesUnder(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(e.path().string() + " " + std::to_string(e.file_size()));
  }
  // Directory iteration has no fixed order, so the lines are sorted before two snapshots can be
  // compared. A snapshot holds paths and sizes, not contents.
  std::sort(out.begin(), out.end());
  return out;
}

// Deleting a model's files never reaches past the folder that was checked. Someone else's
// folder, with a download record copied into it, is the bait each time; it keeps every file.
TEST(ModelsE2E, DeletingNeverReachesPastTheFolderItChecked) {
  Home h;
  const std::string victim = pulledFolder(h.tmp / "victim");
  testing::writeFile(victim + "/sub/deep.bin", "deep");
  const auto untouched = filesUnder(victim);
  // Writes the registry directly, because models add stores the resolved folder and so could not
  // produce an entry whose path is a link. The ASSERT inside leaves only the lambda, not the test.
  auto registerAt = [&](const std::string& name, const std::string& path) {
    App app;
    app.Home = h.home;
    ASSERT_TRUE(editConfig(app, [&](Config& c) -> Result<void> {
      c.Models[name] = Model{name, path, "qwen3"};
      return {};
    }));
  };
  const std::string head = "tarvinel: refusing to delete the files of ";

  // A pulled model's folder replaced by a link to the bait.
  const std::string linked = pulledFolder(h.home + "/models/linked");
  // Registered while it was still a real folder with a record, and swapped for a link afterwards.
  // The check therefore has to look at the path when deleting, not rely on what was true at
  // registration.
  registerAt("linked", linked);
  fs::remove_all(linked);
  fs::create_directory_symlink(victim, linked);
  EXPECT_EQ(h.run({"models", "remove", "linked", "--delete-files", "--yes"}).err,
            head + "linked: its folder is a symbolic link to \"" + victim + "\"; delete the files there yourself\n");
  // Not even the link is removed: a refusal leaves the path as it was found.
  EXPECT_TRUE(fs::is_symlink(linked));

  // A name registered through a link to another registered model's folder.
  registerAt("bait", victim);
  fs::create_directory_symlink(victim, h.tmp / "alias");
  registerAt("alias", h.tmp / "alias");
  EXPECT_EQ(h.run({"models", "remove", "alias", "--delete-files", "--yes"}).err,
            head + "alias: its folder is a symbolic link to \"" + victim + "\"; delete the files there yourself\n");

  // A relative path, which would be read against wherever the command runs.
  registerAt("relative", "victim");
  EXPECT_EQ(h.run({"models", "remove", "relative", "--delete-files", "--yes"}).err,
            head + "relative: its registered path \"victim\" is not absolute\n");
  EXPECT_EQ(filesUnder(victim), untouched);
  // The four are linked, bait, alias and relative.
  EXPECT_EQ(h.json({"models", "--json"}).size(), 4u) << "a refusal unregistered a model";

  // A subfolder swapped for a link to the bait while the delete runs: the link goes, not what
  // it points to. The deletion waits at its first descent until the swap is made.
  const std::string swapped = pulledFolder(h.home + "/models/swapped");
  testing::writeFile(swapped + "/shards/a.bin", "aaaa");
  registerAt("swapped", swapped);
  const std::string pause = h.tmp / "pause";
  fs::create_directory(pause);
  auto env = h.env;
  // A handshake through files: the program writes "paused", holding the folder it is about to
  // enter, and goes on once "go" exists. The folder for these files has to be there before the
  // program starts.
  env["TARVINEL_TEST_DELETE_PAUSE"] = pause;
  auto deleting = testing::startTarvinel({"models", "remove", "swapped", "--delete-files", "--yes"}, h.tmp.path(), env);
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(pause + "/paused"); })) << deleting->out();
  EXPECT_EQ(testing::readFile(pause + "/paused"), swapped + "/shards");
  fs::remove_all(swapped + "/shards");
  fs::create_directory_symlink(victim, swapped + "/shards");
  // Written only after the swap is finished. Given earlier, the delete could enter the real shards
  // folder, and the test would pass without having met the link.
  testing::writeFile(pause + "/go", "");
  auto ended = deleting->wait();
  EXPECT_EQ(ended.exitCode, 0) << ended.err;
  // The swapped folder goes completely, the planted link included, while the bait keeps its files.
  // Here the delete succeeds instead of refusing, since the registered folder itself was genuine.
  EXPECT_FALSE(fs::exists(swapped));
  EXPECT_EQ(filesUnder(victim), untouched);
}

// A pulled folder that cannot be deleted whole: what was and was not deleted is said, and the
// model, no longer whole, leaves the registry. Permission bits bind only an unprivileged user.
TEST(ModelsE2E, DeletingAFolderThatIsPartlyReadOnly) {
  Home h;
  std::string pulled = pulledFolder(h.home + "/models/tiny-1b");
  testing::writeFile(pulled + "/locked/keep.bin", "kept");
  ASSERT_EQ(h.run({"models", "add", pulled, "--name", "tiny:1b"}).exitCode, 0);
  // The unprivileged user must be able to pass through the temp folder to reach the home inside
  // it.
  ASSERT_EQ(::chmod(h.tmp.path().c_str(), 0755), 0);
  // Removing a file needs write permission on its directory. As root, the test gives everything
  // except locked and its contents to the unprivileged user, so locked stays root's. Otherwise the
  // test runs as the owner, and taking the write bits off locked has the same effect.
  if (::geteuid() == 0) {
    for (const auto& e : fs::recursive_directory_iterator(h.home)) {
      if (e.path().parent_path() != pulled + "/locked" && e.path() != pulled + "/locked") {
        ASSERT_EQ(::lchown(e.path().c_str(), testing::kUnprivilegedID, testing::kUnprivilegedID), 0);
      }
    }
    // The iterator yields what is inside the home but not the home itself, which therefore needs
    // its own change of owner.
    ASSERT_EQ(::chown(h.home.c_str(), testing::kUnprivilegedID, testing::kUnprivilegedID), 0);
  } else {
    ASSERT_EQ(::chmod((pulled + "/locked").c_str(), 0555), 0);
  }
  auto partly =
      testing::runTarvinelUnprivileged({"models", "remove", "tiny:1b", "--delete-files", "--yes"}, h.tmp.path(), h.env);
  EXPECT_EQ(partly.exitCode, 1);
  EXPECT_TRUE(partly.err.starts_with("tarvinel: deleted ")) << partly.err;
  // The message is matched in pieces: the amount deleted comes before this part and the system's
  // reason after it, and neither is pinned down.
  EXPECT_NE(partly.err.find(" and unregistered tiny:1b, but could not delete: remove " + pulled + "/locked/keep.bin: "),
            std::string::npos)
      << partly.err;
  EXPECT_TRUE(fs::exists(pulled + "/locked/keep.bin"));
  // The deletion went on around the locked folder instead of stopping at it: config.json is gone
  // although keep.bin could not be removed.
  EXPECT_FALSE(fs::exists(pulled + "/config.json"));
  EXPECT_EQ(testing::runTarvinelUnprivileged({"models", "--json"}, h.tmp.path(), h.env).out, "[]\n");
  ::chmod((pulled + "/locked").c_str(), 0755);
}

TEST(ModelsE2E, PartialDownloadsListedAndDeleted) {
  Home h;
  std::string models = h.home + "/models";
  // No model is registered here: unfinished files are found by walking the models folder, at any
  // depth tested, by their .part ending. The 4096 and 10 bytes both round to 0.00 GiB, and the
  // JSON form below gives the exact sizes.
  testing::writeFile(models + "/big-1b/model-00001.safetensors.part", std::string(4096, 'p'));
  testing::writeFile(models + "/big-1b/sub/weights.part", std::string(10, 'p'));
  testing::writeFile(models + "/big-1b/config.json", "{}");
  EXPECT_EQ(
      h.run({"models", "partial"}).out,
      strprintf(
          "%10s  %s\n%10s  %s\n%10s  total; tarvinel pull resumes them, models partial --delete frees the space\n",
          "0.00 GiB", models + "/big-1b/model-00001.safetensors.part", "0.00 GiB", models + "/big-1b/sub/weights.part",
          "0.00 GiB"));
  auto listed = h.json({"models", "partial", "--json"});
  EXPECT_EQ(listed, (Json::array({Json{{"path", models + "/big-1b/model-00001.safetensors.part"}, {"size", 4096}},
                                  Json{{"path", models + "/big-1b/sub/weights.part"}, {"size", 10}}})));
  {
    auto lock = platform::lockFile(h.home + "/download.lock");
    ASSERT_TRUE(lock);
    auto refused = h.run({"models", "partial", "--delete"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.err, "tarvinel: another tarvinel operation is active (download.lock)\n");
  }
  EXPECT_EQ(h.run({"models", "partial", "--delete"}).out, "Deleted 2 partial files (0.00 GiB freed)\n");
  // Only the .part files go; a finished file beside them stays, and so does its folder.
  EXPECT_TRUE(fs::exists(models + "/big-1b/config.json"));
  EXPECT_EQ(h.run({"models", "partial"}).out, "No unfinished downloads.\n");
}

// A folder name from disk reaches the terminal with its control characters escaped; JSON keeps it
// exact.
TEST(ModelsE2E, ControlCharactersInPathsAreEscapedForPeopleAndExactInJSON) {
  Home h;
  // Terminal sequences: the first sets the window title and ends with the bell character, the
  // second clears the screen. Printed raw, a folder's name could change what the user sees.
  const std::string hostile = "\x1b]0;PWNED\a\x1b[2J";
  std::string folder = testing::writeModelFolder(h.tmp / ("m" + hostile));
  ASSERT_EQ(h.run({"models", "add", folder, "--name", "evil"}).exitCode, 0);
  auto listed = h.run({"models"}).out;
  EXPECT_EQ(listed.find('\x1b'), std::string::npos);
  // Escape is shown as the four characters \x1b and the bell as \a. The rest of the name stays
  // readable.
  EXPECT_EQ(listed, "evil                     " + h.tmp / "m\\x1b]0;PWNED\\a\\x1b[2J" + "\n");
  EXPECT_EQ(h.json({"models", "--json"})[0]["path"], folder);
  // The path does not exist, so it comes back inside an error message, which must escape it just
  // as the listing does.
  auto failed = h.run({"models", "add", h.tmp / ("nothing" + hostile)});
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.err.find('\x1b'), std::string::npos) << failed.err;
}

TEST(ModelsE2E, ModelsFolderSetting) {
  Home h;
  // Without an argument the command prints the folder in use, here the default under the home.
  // With one it sets the folder and prints the resolved path: blanks around it are dropped and a
  // leading ~ is expanded.
  EXPECT_EQ(h.run({"models", "dir"}).out, h.home + "/models\n");
  EXPECT_EQ(h.run({"models", "dir", "~"}).out, h.tmp.path() + "\n");  // HOME is the temp folder
  EXPECT_EQ(h.run({"models", "dir", " ~/Models "}).out, h.tmp / "Models" + "\n");

  fs::create_directories(h.tmp / "real");
  fs::create_directory_symlink(h.tmp / "real", h.tmp / "via");
  // The last component does not exist yet and its parent is reached through a link. The link is
  // resolved first, then the folder is created for its owner alone, and the resolved path is what
  // the state command reports.
  auto created = h.run({"models", "dir", h.tmp / "via/new"});
  EXPECT_EQ(created.out, h.tmp / "real/new" + "\n") << created.err;
  EXPECT_EQ(testing::fileMode(h.tmp / "real/new"), 0700u);
  EXPECT_EQ((*parseJSON(h.run({"state"}).out))["models_dir"], h.tmp / "real/new");

  // A read-only folder is refused and the old value kept. Permission bits bind only an
  // unprivileged user, so the home is handed to one.
  fs::create_directories(h.tmp / "readonly");
  ASSERT_EQ(::chmod((h.tmp / "readonly").c_str(), 0555), 0);
  // Root ignores the mode bits, so the command runs as another user. The home is handed over so
  // that the refusal can come only from the read-only folder, which stays root's.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(h.tmp.path().c_str(), 0755), 0);
    for (const auto& e : fs::recursive_directory_iterator(h.home)) {
      ASSERT_EQ(::lchown(e.path().c_str(), testing::kUnprivilegedID, testing::kUnprivilegedID), 0);
    }
    ASSERT_EQ(::chown(h.home.c_str(), testing::kUnprivilegedID, testing::kUnprivilegedID), 0);
  }
  auto refused = testing::runTarvinelUnprivileged({"models", "dir", h.tmp / "readonly"}, h.tmp.path(), h.env);
  EXPECT_EQ(refused.exitCode, 1);
  // rfind from position 0 tests for a prefix. The star is literally part of the message, and what
  // follows "permission denied" is left open.
  EXPECT_EQ(refused.err.rfind("tarvinel: models directory is not writable: open " + h.tmp / "readonly" +
                                  "/.tarvinel-write-check-*: permission denied",
                              0),
            0u)
      << refused.err;
  EXPECT_EQ(testing::runTarvinelUnprivileged({"models", "dir"}, h.tmp.path(), h.env).out, h.tmp / "real/new" + "\n");
}

TEST(ModelsE2E, ScanAndImportCaches) {
  Home h;
  // HOME is the temp folder, so ~/.cache/huggingface/hub and ~/Models are searched.
  std::string hub = h.tmp / ".cache/huggingface/hub";
  std::string small = testing::writeModelFolder(hub + "/models--Qwen--Qwen3-0.6B/snapshots/0123abc");
  std::string big = testing::writeModelFolder(hub + "/models--Qwen--Qwen3-8B/snapshots/4567def", {.shards = 2});
  // This folder is six levels below Models and is found; the next one is seven levels down and
  // must not appear in the results.
  std::string six = testing::writeModelFolder(h.tmp / "Models/a/b/c/d/e/Qwen-Qwen3-8B");
  testing::writeModelFolder(h.tmp / "Models/a/b/c/d/e/f/too-deep");
  // The llava folder is not reported as a model itself, but the search still goes on inside it and
  // finds the gemma4 one.
  testing::writeModelFolder(h.tmp / "Models/vision", {.type = "llava"});
  std::string inner = testing::writeModelFolder(h.tmp / "Models/vision/gemma-4-E2B-it", {.type = "gemma4"});
  std::string target = testing::writeModelFolder(h.tmp / "external/Qwen-Qwen3-8B");
  // A linked folder is followed, and it is reported by the path of its target, outside Models.
  fs::create_directory_symlink(target, h.tmp / "Models/linked");

  auto scan = h.json({"models", "scan"});
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& m : scan) got.emplace_back(m["name"], m["path"]);
  std::vector<std::pair<std::string, std::string>> want = {{"qwen3:0.6b", small},
                                                           {"Qwen-Qwen3-8B", big},
                                                           {"Qwen-Qwen3-8B", six},
                                                           {"gemma-4-E2B-it", inner},
                                                           {"Qwen-Qwen3-8B", target}};
  // Only the expected list is sorted. The scan's own order is compared as it came, so it has to be
  // by path already.
  std::sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.second < b.second; });
  EXPECT_EQ(got, want);
  EXPECT_FALSE(fs::exists(h.home + "/config.json"));  // scanning registers nothing

  auto import = h.run({"models", "import"});
  EXPECT_EQ(import.exitCode, 0) << import.err;
  // Clashing names are numbered in path order: .cache/... < Models/... < external/...
  EXPECT_EQ(import.out, "Added qwen3:0.6b               " + small + "\n" + "Added Qwen-Qwen3-8B            " + big +
                            "\n" + "Added Qwen-Qwen3-8B-2          " + six + "\n" + "Added gemma-4-E2B-it           " +
                            inner + "\n" + "Added Qwen-Qwen3-8B-3          " + target + "\n");
  // A folder already registered is not new, whatever name it was given. Otherwise a second import
  // would add the numbered models again under further numbers.
  EXPECT_EQ(h.run({"models", "import"}).out, "No new models found.\n");
  EXPECT_EQ(h.run({"models", "import", "--json"}).out, "[]\n");
  EXPECT_EQ(h.json({"models", "--json"}).size(), 5u);
}

}  // namespace
}  // namespace tarvinel
