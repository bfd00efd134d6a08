// What make install lays out, and whether it works where it lands: the manual page renders
// cleanly and says what the program does, and the completions complete in real bash, zsh and
// fish, registered model names included.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "core/context.h"
#include "core/error.h"
#include "core/text.h"
#include "model_fixtures.h"
#include "platform/process.h"
#include "test_support.h"
#include "tmux_fixtures.h"

namespace tarvinel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Puts the install layout, the manual page and the shell completions in front of the real programs
// that use them: cmake, mandoc, groff, bash, fish and zsh. The tests start those programs through
// run, which hands back the exit code and both output streams for comparison, except that zsh is
// driven as a live terminal. The install test looks at a staged tree, while the manual and
// completion tests read their files from the share folder of the build tree. The completion tests
// begin with a CompletionHome, so that the model names they expect come from a real registration.
const std::string kShare = std::string(TARVINEL_BUILD_DIR) + "/share";

// Errors from runProcess are folded into the result as exit code -1 with the message in the error
// stream, so callers need no separate path: their exit code checks fail and print the reason. The
// 60 second timeout keeps a stuck tool from holding up the whole suite.
testing::Run run(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env) {
  platform::ProcessSpec spec;
  spec.path = program;
  spec.args = args;
  spec.env = env;
  spec.captureStderr = true;
  auto r = platform::runProcess(Context().withTimeout(std::chrono::seconds(60)), spec);
  if (!r) return {-1, "", r.error().text()};
  return {r->exitCode, r->out, r->err};
}

// Returns the paths with root cut off but their leading slash kept: with root /t/stage, the file
// /t/stage/usr/x becomes /usr/x. Root therefore has to come without a trailing slash, and it must
// exist, because the iterator throws otherwise.
std::vector<std::string> filesUnder(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_directory()) out.push_back(e.path().string().substr(root.size()));
  }
  // Directory iteration has no defined order, so the list is sorted before it is compared with a
  // fixed one.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PackagingE2E, InstallLaysOutTheProgramManualAndCompletionsUnderDestdir) {
  TempDir tmp;
  // env sets DESTDIR and finds cmake through PATH, so the test does not depend on where cmake
  // lives. DESTDIR goes in front of the prefix, which is why everything lands under
  // stage/usr/local.
  auto r = run("/usr/bin/env",
               {"DESTDIR=" + tmp / "stage", "cmake", "--install", TARVINEL_BUILD_DIR, "--prefix", "/usr/local"},
               {"PATH=/usr/local/bin:/usr/bin:/bin"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // The whole list is compared, so a file too many fails the test just as a missing one does.
  EXPECT_EQ(filesUnder(tmp / "stage"),
            (std::vector<std::string>{
                "/usr/local/bin/tarvinel", "/usr/local/share/bash-completion/completions/tarvinel",
                "/usr/local/share/fish/vendor_completions.d/tarvinel.fish", "/usr/local/share/man/man1/tarvinel.1",
                "/usr/local/share/zsh/site-functions/_tarvinel"}));
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "stage/usr/local/bin/tarvinel").c_str(), &st), 0);
  // All three execute bits must be set: mode 0755 masked with 0111 gives 0111 and passes, while
  // 0744 gives 0100 and fails.
  EXPECT_EQ(st.st_mode & 0111, 0111u);
  auto installed = run(tmp / "stage/usr/local/bin/tarvinel", {"--version"}, {"PATH=/usr/bin:/bin"});
  // rfind with position 0 can match at the very start and nowhere else, which makes it a prefix
  // test. The version number after the prefix is left open.
  EXPECT_EQ(installed.out.rfind("tarvinel version ", 0), 0u) << installed.out << installed.err;

  // A DESTDIR that runs through a regular file fails the install and puts nothing anywhere else.
  testing::writeFile(tmp / "file", "x");
  // The machine running the tests may have tarvinel installed for real, so the state before the
  // failing install is recorded and compared afterwards instead of demanding that the files are
  // absent.
  bool manBefore = fs::exists("/usr/local/share/man/man1/tarvinel.1");
  bool binBefore = fs::exists("/usr/local/bin/tarvinel");
  auto bad = run("/usr/bin/env",
                 {"DESTDIR=" + tmp / "file/stage", "cmake", "--install", TARVINEL_BUILD_DIR, "--prefix", "/usr/local"},
                 {"PATH=/usr/local/bin:/usr/bin:/bin"});
  EXPECT_NE(bad.exitCode, 0);
  EXPECT_NE((bad.out + bad.err).find("file/stage"), std::string::npos) << bad.out << bad.err;
  EXPECT_EQ(testing::readFile(tmp / "file"), "x");
  EXPECT_EQ(fs::exists("/usr/local/share/man/man1/tarvinel.1"), manBefore);
  EXPECT_EQ(fs::exists("/usr/local/bin/tarvinel"), binBefore);
}

TEST(PackagingE2E, ManualRendersWithoutWarningsAndCoversCommandsEnvironmentAndCodes) {
  const std::string page = kShare + "/tarvinel.1";
  auto lint = run("/usr/bin/mandoc", {"-T", "lint", "-W", "warning", page}, {});
  EXPECT_EQ(lint.exitCode, 0) << lint.out << lint.err;
  EXPECT_EQ(lint.out + lint.err, "");
  // With -z groff formats the page but prints none of it, so whatever shows up on the error stream
  // is a diagnostic.
  auto groff = run("/usr/bin/groff", {"-ww", "-man", "-Tutf8", "-z", page}, {});
  EXPECT_EQ(groff.exitCode, 0);
  EXPECT_EQ(groff.err, "");

  // The wide page keeps the longer phrases searched for below from being broken across two lines,
  // where find would miss them.
  auto text = run("/usr/bin/mandoc", {"-T", "utf8", "-O", "width=200", page}, {}).out;
  std::string plain;
  // A bold N arrives as N, backspace, N: at the first N the next character is a backspace, so both
  // are skipped and the second N is kept. An underlined x arrives as underscore, backspace, x and
  // is reduced to x the same way.
  for (std::size_t i = 0; i < text.size(); ++i) {  // drop the overstrike of bold and underline
    if (i + 1 < text.size() && text[i + 1] == '\b') {
      ++i;
      continue;
    }
    plain += text[i];
  }
  for (const char* wanted :
       {"serve MODEL", "--kv-gb float", "KV cache budget in GiB", "models remove NAME", "hf pull MODEL",
        "--connections int", "TARVINEL_HOME", "HF_TOKEN", "config.json", "EXIT STATUS", "completion bash"}) {
    EXPECT_NE(plain.find(wanted), std::string::npos) << wanted;
  }
  // Going through the table itself means that a code added there fails this test until the manual
  // mentions it.
  for (std::size_t i = 0; i < kErrorCodeCount; ++i) {
    EXPECT_NE(plain.find(kErrorCodes[i].code), std::string::npos) << kErrorCodes[i].code;
  }
  EXPECT_EQ(plain.find("__supervise"), std::string::npos);
}

// Every code a coded error is made with is in the table the manual and the error report use.
TEST(PackagingE2E, EveryCodedErrorIsInTheCodeTable) {
  auto grep =
      run("/bin/grep", {"-rhoE", "coded[fW]*[a-z]*\\(\"[a-z_]+\"", std::string(TARVINEL_SOURCE_DIR) + "/src"}, {});
  // grep exits with 1 when nothing matches, so a pattern that no longer fits the sources stops the
  // test here.
  ASSERT_EQ(grep.exitCode, 0);
  std::size_t seen = 0;
  for (const auto& line : split(grep.out, '\n')) {
    if (line.empty()) continue;
    // A match such as coded("port_in_use" is cut after its first quote, which leaves port_in_use
    // and the closing quote; pop_back then drops that quote.
    auto code = line.substr(line.find('"') + 1);
    code.pop_back();
    bool known =
        std::any_of(kErrorCodes, kErrorCodes + kErrorCodeCount, [&](const ErrorCodeInfo& c) { return code == c.code; });
    EXPECT_TRUE(known) << code;
    ++seen;
  }
  EXPECT_GT(seen, 0u);
}

// A home with one registered model, and a bin folder that puts the built program on PATH.
struct CompletionHome {
  // Members are initialised in the order they are declared, and each of the next three is built
  // from an earlier one, so tmp has to stay first and bin has to stay before path.
  TempDir tmp;
  std::string home = tmp / "home";
  std::string bin = tmp / "bin";
  std::string path = bin + ":/usr/local/bin:/usr/bin:/bin";
  CompletionHome() {
    fs::create_directories(bin);
    fs::create_symlink(TARVINEL_BINARY, bin + "/tarvinel");
    auto added = testing::runTarvinel({"models", "add", testing::writeModelFolder(tmp / "m"), "--name", "qwen-local"},
                                      tmp.path(), {{"TARVINEL_HOME", home}});
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // registration is reported here and the test carries on.
    EXPECT_EQ(added.exitCode, 0) << added.err;
  }
  std::vector<std::string> env() const { return {"PATH=" + path, "HOME=" + tmp.path(), "TARVINEL_HOME=" + home}; }
};

TEST(PackagingE2E, BashCompletesCommandsFlagsAndModelNames) {
  CompletionHome h;
  // Sets by hand what bash sets before it calls a completion function. For "tarvinel models re"
  // COMP_WORDS holds three words and COMP_CWORD is 2, the word being completed. The replies are
  // printed one per line, so their number and order are compared too.
  auto complete = [&](const std::string& words) {
    std::string script =
        "source " + kShare + "/tarvinel.bash; COMP_WORDS=(" + words +
        "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _tarvinel; for w in \"${COMPREPLY[@]}\"; do echo \"$w\"; done";
    return run("/bin/bash", {"--norc", "-c", script}, h.env()).out;
  };
  EXPECT_EQ(complete("tarvinel se"), "serve\n");
  EXPECT_EQ(complete("tarvinel models re"), "remove\n");
  EXPECT_EQ(complete("tarvinel serve --de"), "--detach\n");
  // The quoted empty string becomes an empty last word, which filters nothing out, so the flags
  // and the registered name are all offered.
  EXPECT_EQ(complete("tarvinel serve ''"),
            "--port\n--context\n--batch\n--kv-gb\n--detach\n--all\n--keep-alive\n--max-loaded\n--parallel\n--queue\n"
            "--load-timeout\n--head-timeout\n--idle-timeout\n--max-connections\n--host\n--api-key-file\n--cors-"
            "origin\n--help\nqwen-local\n");
  EXPECT_EQ(complete("tarvinel models remove q"), "qwen-local\n");
  EXPECT_EQ(complete("tarvinel pull q"), "");  // catalog names, not registered ones

  // As bash splits a line at ':', from the line itself: only the part after the colon is put in.
  ASSERT_EQ(testing::runTarvinel({"models", "add", h.tmp / "m", "--name", "qwen-local:4b"}, h.tmp.path(),
                                 {{"TARVINEL_HOME", h.home}})
                .exitCode,
            0);
  // Takes the raw line as well as the words, because the words alone no longer show whether a
  // colon had spaces around it. The caller splits the words as bash would: "qwen-local:4" is
  // passed as qwen-local, a colon and 4.
  auto typed = [&](const std::string& line, const std::string& words) {
    std::string script =
        "source " + kShare + "/tarvinel.bash; COMP_LINE='" + line + "'; COMP_POINT=${#COMP_LINE}; COMP_WORDS=(" +
        words +
        "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _tarvinel; for w in \"${COMPREPLY[@]}\"; do echo \"$w\"; done";
    return run("/bin/bash", {"--norc", "-c", script}, h.env()).out;
  };
  EXPECT_EQ(typed("tarvinel serve qwen-local:", "tarvinel serve qwen-local :"), "4b\n");
  EXPECT_EQ(typed("tarvinel serve qwen-local:4", "tarvinel serve qwen-local : 4"), "4b\n");
  EXPECT_EQ(typed("tarvinel serve qw", "tarvinel serve qw"), "qwen-local\nqwen-local:4b\n");
}

TEST(PackagingE2E, FishCompletesCommandsFlagsAndModelNames) {
  CompletionHome h;
  // fish prints each candidate with a tab and its description, which is why the expected texts
  // hold both. The line is put between single quotes in the script, so it must not contain one
  // itself.
  auto complete = [&](const std::string& line) {
    std::string script = "source " + kShare + "/tarvinel.fish; complete -C'" + line + "'";
    auto r = run("/usr/bin/fish", {"--no-config", "-c", script}, h.env());
    EXPECT_EQ(r.err, "");
    return r.out;
  };
  EXPECT_EQ(complete("tarvinel se"), "serve\tServe a registered model on localhost\n");
  EXPECT_NE(complete("tarvinel serve --de").find("--detach\tRun under the current user"), std::string::npos);
  EXPECT_EQ(complete("tarvinel serve q"), "qwen-local\tregistered model\n");
  EXPECT_EQ(complete("tarvinel verify q"), "qwen-local\tregistered model\n");
}

TEST(PackagingE2E, ZshCompletesCommandsFlagsAndModelNames) {
  CompletionHome h;
  std::string fpath = h.tmp / "zsh";
  fs::create_directories(fpath);
  // zsh loads a completion function from the file of that name on fpath, so the script gets a
  // folder of its own that can be put in front of the default ones.
  fs::copy_file(kShare + "/_tarvinel", fpath + "/_tarvinel");
  // env -i drops the inherited environment and -f skips the user's startup files, so the settings
  // of whoever runs the tests cannot change what zsh completes.
  std::string command = "env -i TERM=xterm PATH=" + h.path + " HOME=" + h.tmp.path() + " TARVINEL_HOME=" + h.home +
                        " ZDOTDIR=" + h.tmp.path() + " zsh -f";
  // capture-pane drops trailing spaces, so each check reads the completed word without them.
  testing::TmuxTerminal term(testing::TmuxTerminal::Shell{command}, 120, 30);
  term.keys({"PS1='%% '; fpath=(" + fpath + " $fpath); autoload -U compinit; compinit -u", "Enter"});
  ASSERT_TRUE(term.waitForText("% "));
  term.keys({"clear", "Enter"});
  term.keys({"tarvinel se", "Tab"});
  EXPECT_TRUE(term.waitForText("% tarvinel serve")) << term.screen();
  term.keys({"Tab"});
  EXPECT_TRUE(term.waitForText("% tarvinel serve qwen-local")) << term.screen();
  term.raw("--de");  // as send-keys words, tmux would read it as an option
  term.keys({"Tab"});
  EXPECT_TRUE(term.waitForText("% tarvinel serve qwen-local --detach")) << term.screen();
  // C-u empties the line left by the checks above, so the next words start at a fresh prompt.
  term.keys({"C-u", "tarvinel models re", "Tab"});
  EXPECT_TRUE(term.waitForText("% tarvinel models remove")) << term.screen();
}

}  // namespace
}  // namespace tarvinel
