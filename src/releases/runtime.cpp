/*
 * Brings in a release under download.lock: Update fetches the release description, installRuntime
 * downloads and unpacks its runtime, and replaceExecutable swaps the running program for the new
 * build. Both halves go the same way: the new thing is made beside its destination, checked there
 * and moved in by a rename, so an earlier failure leaves the old one in use. libarchive is reached
 * through a table of function pointers, which extractRuntime loads before any helper uses it.
 */
#include "releases/runtime.h"

#include <algorithm>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <memory>

#include "core/build_info.h"
#include "home/config.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/shared_library.h"
#include "platform/user.h"
#include "releases/downloader.h"

namespace tarvinel::releases {

namespace {

using namespace std::chrono_literals;
using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

// A list of names, one table's worth: kept as written.
// clang-format off
#define ARCHIVE_FUNCTIONS(X)                                                                          \
  X(archive_read_new) X(archive_read_free) X(archive_read_support_filter_gzip)                        \
  X(archive_read_support_format_tar) X(archive_read_open_filename) X(archive_read_next_header)        \
  X(archive_read_data) X(archive_filter_count) X(archive_filter_code) X(archive_error_string)         \
  X(archive_entry_pathname) X(archive_entry_filetype) X(archive_entry_hardlink) X(archive_entry_size) \
  X(archive_entry_perm)
// clang-format on

struct ArchiveApi {
  // The same list declares the pointers here and binds them in bindArchive, so a further
  // libarchive function is added in ARCHIVE_FUNCTIONS alone.
  ARCHIVE_FUNCTIONS(TARVINEL_API_POINTER)
};

template <bool Linked>
Result<void> bindArchive(ArchiveApi& api, [[maybe_unused]] const platform::SharedLibrary* library) {
  ARCHIVE_FUNCTIONS(TARVINEL_API_BIND)
  return {};
}

// libarchive (with the compression libraries it brings), opened by the first install.
const Result<ArchiveApi>& loadArchive() {
  return platform::loadApi<ArchiveApi>("libarchive", TARVINEL_ARCHIVE_LIBRARY,
                                       bindArchive<TARVINEL_ARCHIVE_LIBRARY[0] == '\0'>);
}

// The table, once loadArchive() has succeeded.
const ArchiveApi& libarchive() { return *loadArchive(); }

// libarchive's words ("Truncated tar archive") in ours: lower case, after what was being read.
Error archiveError(archive* a) {
  const char* raw = libarchive().archive_error_string(a);
  std::string msg = raw ? raw : "unknown error";
  // A capital is lowered only when no second capital follows: "Truncated" changes, an abbreviation
  // such as "ZIP" stays.
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z' && (msg.size() == 1 || !(msg[1] >= 'A' && msg[1] <= 'Z'))) {
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  }
  return Error("read runtime archive: " + msg);
}

// Counts left down from the size the caller read in the entry's header: for 70000 bytes the first
// read asks for 65536, and if it gets them 4464 remain. A size of 0 reads nothing and leaves an
// empty file.
Result<void> copyEntry(archive* a, const std::string& path, std::int64_t size, bool executable) {
  auto file = platform::File::create(path, executable ? 0700 : 0600);
  if (!file) return fail(file.error());
  char buf[65536];
  for (std::int64_t left = size; left > 0;) {
    la_ssize_t n =
        libarchive().archive_read_data(a, buf, static_cast<std::size_t>(std::min<std::int64_t>(left, sizeof buf)));
    if (n < 0) return fail(archiveError(a));
    // No more data while bytes are still owed: the entry is shorter than its header says.
    if (n == 0) return fail(Error("read runtime archive: unexpected end of archive"));
    if (auto s = file->write(std::string_view(buf, static_cast<std::size_t>(n))); !s) return s;
    left -= n;
  }
  return file->close();
}

// Removes the folder under construction unless it was put in place.
struct InstallFolder {
  std::string path;
  bool keep = false;
  ~InstallFolder() {
    // A folder that could not be removed keeps its ".install-" name, and the next installRuntime
    // clears it.
    if (!keep && !path.empty()) (void)platform::removeAll(path);
  }
};

}  // namespace

// Each entry is checked just before it is written, so a refusal midway leaves the earlier ones in
// destination. The caller has to discard the folder on an error, as installRuntime does through
// InstallFolder.
Result<void> extractRuntime(const std::string& archivePath, const std::string& destination) {
  // Has to come first: libarchive() dereferences the load result without looking at it.
  if (const auto& loaded = loadArchive(); !loaded) return fail(loaded.error());
  ArchivePtr a(libarchive().archive_read_new(), libarchive().archive_read_free);
  libarchive().archive_read_support_filter_gzip(a.get());
  libarchive().archive_read_support_format_tar(a.get());
  if (libarchive().archive_read_open_filename(a.get(), archivePath.c_str(), 65536) != ARCHIVE_OK) {
    return fail(archiveError(a.get()));
  }
  // libarchive reads a plain tar too (no filter at all); a runtime archive is gzip-compressed,
  // once: the gzip filter next to the format and the raw file below it.
  if (libarchive().archive_filter_count(a.get()) != 2 ||
      libarchive().archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
    return fail(Error("read runtime archive: not gzip-compressed"));
  }
  std::int64_t total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = libarchive().archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return {};
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail(archiveError(a.get()));
    const char* raw = libarchive().archive_entry_pathname(entry);
    std::string name = platform::cleanPath(raw ? raw : "");
    // A tar made from "." has an entry for that folder itself, and destination already exists. An
    // absolute path is not let through here and meets the next check.
    if (name == "." && raw != nullptr && raw[0] != '/') continue;
    if (!platform::isLocalPath(raw ? raw : "")) return fail(Error("unsafe path in runtime archive"));
    std::string target = platform::joinPath(destination, name);
    mode_t type = libarchive().archive_entry_filetype(entry);
    // A hard link can carry the regular-file type, so its link target is looked at too; with one
    // set, the entry ends in the refusal below.
    if (type == AE_IFREG && libarchive().archive_entry_hardlink(entry) == nullptr) {
      std::int64_t size = libarchive().archive_entry_size(entry);
      // The limit is on all files together, by the sizes in their headers. With 5 GiB already
      // unpacked, a 4 GiB file brings total to 9 GiB and is refused, though alone it would fit.
      total += size;
      if (size < 0 || total > kMaxRuntimeContent) return fail(Error("runtime archive exceeds extraction limit"));
      if (auto s = platform::mkdirAll(platform::dirName(target), 0700); !s) return s;
      // 0755 & 0111 is not 0, so that file becomes 0700; 0644 & 0111 is 0, which gives 0600.
      bool executable = (libarchive().archive_entry_perm(entry) & 0111) != 0;
      if (auto s = copyEntry(a.get(), target, size, executable); !s) return s;
    } else if (type == AE_IFDIR) {
      if (auto s = platform::mkdirAll(target, 0700); !s) return s;
    } else {
      return fail(Error("runtime archives cannot contain links or special files"));
    }
  }
}

// A version folder that already exists is used without a download: it gets its name only after the
// unpacking and the engine check, so its presence means a complete runtime. The configuration is
// edited last either way. The word struct is needed because the function Release, called in
// Update, shares the type's name.
Result<void> installRuntime(const Context& ctx, const App& app, const struct Release& release,
                            const system::System& facts) {
  if (auto s = system::requireInstallPlatform(facts); !s) return s;
  if (!system::versionAtLeast(facts.Version, release.MinMacOS)) {
    return fail(errorf("runtime %s requires macOS %s", release.Version, release.MinMacOS));
  }
  std::string runtimes = app.path("runtimes");
  if (auto s = platform::mkdirAll(runtimes, 0700); !s) return s;
  auto entries = platform::listDirectory(runtimes);
  if (!entries) return fail(entries.error());
  for (const auto& e : *entries) {
    // The prefix must stay the one given to makeTempDirectory below, or leftovers would not be
    // found.
    if (e.name.starts_with(".install-")) {
      if (auto s = platform::removeAll(platform::joinPath(runtimes, e.name)); !s) return s;
    }
  }
  std::string final = platform::joinPath(runtimes, release.Version);
  if (auto existing = platform::fileInfo(final, false); !existing) {
    if (errnoOf(existing.error()) != ENOENT) return fail(existing.error());
    std::string archive = app.path("downloads/runtime-" + release.Version + ".tar.gz");
    if (auto s = download(ctx, release.Runtime.URL, release.Runtime.SHA256, release.Runtime.Size, archive, 0); !s) {
      return s;
    }
    auto made = platform::makeTempDirectory(runtimes, ".install-");
    if (!made) return fail(made.error());
    InstallFolder folder{*made};
    if (auto s = extractRuntime(archive, folder.path); !s) return s;
    std::string engine = platform::joinPath(folder.path, "bin/tarvinel-engine");
    if (!platform::isExecutableFile(engine)) {
      return fail(Error("runtime is missing bin/tarvinel-engine"));
    }
    // Written before the rename, so the version folder does not appear without its release.json.
    if (auto s = platform::atomicJSON(platform::joinPath(folder.path, "release.json"), toJSON(release)); !s) return s;
    if (auto s = platform::renamePath(folder.path, final); !s) return s;
    // Set only after the rename worked; when it fails, the destructor still removes the folder.
    folder.keep = true;
  }
  return editConfig(app, [&](Config& c) -> Result<void> {
    c.Runtime = release.Version;
    return {};
  });
}

namespace {

// "tarvinel version <build>" and a newline, as the root command prints it.
bool isVersionLine(std::string_view out) {
  constexpr std::string_view prefix = "tarvinel version ";
  if (!out.starts_with(prefix) || !out.ends_with('\n')) return false;
  // "tarvinel version 1.2.0\n" has 23 characters: less 17 of prefix and the newline, the 5 of
  // "1.2.0" remain. Only visible ASCII is accepted, so an empty build, a space or a second line is
  // refused.
  std::string_view build = out.substr(prefix.size(), out.size() - prefix.size() - 1);
  return !build.empty() && std::all_of(build.begin(), build.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

}  // namespace

Result<void> internal::replaceExecutable(const Context& ctx, const Artifact& cli, const std::string& executable) {
  // In the executable's own folder, so that the final rename replaces the program in one step.
  std::string next = executable + ".next";
  if (auto s = download(ctx, cli.URL, cli.SHA256, cli.Size, next, 0); !s) return s;
  if (auto s = platform::changeMode(next, 0755); !s) return s;
  // A build that cannot even print its version (another platform's binary, a truncated or
  // placeholder file) would leave the user without a working program.
  platform::ProcessSpec probe;
  probe.path = next;
  probe.args = {"--version"};
  probe.captureStderr = true;
  auto ran = platform::runProcess(ctx.withTimeout(10s), probe);
  if (!ran || !ran->ok()) {
    // A cancelled caller stops the probe too, and that is reported as the cancellation, not as a
    // bad build. The 10 s limit belongs to the derived context, so a timeout passes this check and
    // is refused below.
    if (auto s = ctx.check(); !s) return s;
    std::string reason = !ran              ? ran.error().text()
                         : ran->termSignal ? strprintf("signal %d", ran->termSignal)
                                           : strprintf("exit status %d", ran->exitCode);
    (void)platform::removeFile(next);
    return fail(errorf("the downloaded tarvinel does not run: %s", reason));
  }
  // Any program can exit 0; only this one answers with its own version line.
  if (!isVersionLine(ran->out)) {
    (void)platform::removeFile(next);
    std::string shown = ran->out.substr(0, 80);
    return fail(
        errorf("the downloaded tarvinel does not run: --version printed %q, not \"tarvinel version …\"", shown));
  }
  // The old program is saved as ".previous" before the rename; if reading or saving it fails, the
  // executable is still untouched.
  auto current = platform::readFile(executable, std::size_t(1) << 30);
  if (!current) return fail(current.error());
  if (auto s = platform::atomicWrite(executable + ".previous", *current, 0755); !s) return s;
  return platform::renamePath(next, executable);
}

Result<void> Update(const Context& ctx, const App& app, bool replace) {
  // Held until the function returns, so it covers both the runtime and the executable.
  auto lock = platform::lockFile(app.path("download.lock"));
  if (!lock) return fail(lock.error());
  auto release = Release(ctx, app);
  if (!release) return fail(release.error());
  auto facts = system::detect(ctx, app.Home);
  // detect returns no error of its own, so a cancellation during it is caught here, before its
  // facts are used.
  if (auto s = ctx.check(); !s) return s;
  if (auto s = installRuntime(ctx, app, *release, facts); !s) return s;
  if (!replace || release->Version == buildVersion()) return {};
  auto exe = platform::executablePath();
  if (!exe) return fail(exe.error());
  // Started through a symbolic link, the program is replaced where the link points; a rename onto
  // the link would replace the link and leave the real file old.
  auto resolved = platform::resolveSymlinks(*exe);
  if (!resolved) return fail(resolved.error());
  return internal::replaceExecutable(ctx, release->CLI, *resolved);
}

}  // namespace tarvinel::releases
