#include "archive_fixtures.h"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>

namespace tarvinel::testing {

namespace {

void writeArchive(const std::string& path, const std::vector<ArchiveEntry>& entries, bool gzip) {
  archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) throw std::runtime_error("open " + path);
  for (const auto& e : entries) {
    archive_entry* h = archive_entry_new();
    archive_entry_set_pathname(h, e.name.c_str());
    archive_entry_set_perm(h, e.mode);
    switch (e.kind) {
      case ArchiveEntry::Kind::File:
        archive_entry_set_filetype(h, AE_IFREG);
        archive_entry_set_size(h, e.claimedSize >= 0 ? e.claimedSize : static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntry::Kind::Dir: archive_entry_set_filetype(h, AE_IFDIR); break;
      case ArchiveEntry::Kind::Symlink:
        archive_entry_set_filetype(h, AE_IFLNK);
        archive_entry_set_symlink(h, e.content.c_str());
        break;
      case ArchiveEntry::Kind::Hardlink:
        archive_entry_set_filetype(h, AE_IFREG);
        archive_entry_set_hardlink(h, e.content.c_str());
        break;
      case ArchiveEntry::Kind::Fifo: archive_entry_set_filetype(h, AE_IFIFO); break;
    }
    archive_write_header(a, h);
    if (e.kind == ArchiveEntry::Kind::File && !e.content.empty())
      archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(h);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace

void writeTarGz(const std::string& path, const std::vector<ArchiveEntry>& entries) {
  writeArchive(path, entries, true);
}

void writeTar(const std::string& path, const std::vector<ArchiveEntry>& entries) { writeArchive(path, entries, false); }

void writeRuntimeArchive(const std::string& path, const std::string& engine) {
  writeTarGz(path, {{ArchiveEntry::Kind::Dir, "bin/", "", 0755},
                    {ArchiveEntry::Kind::File, "bin/tarvinel-engine", engine, 0755},
                    {ArchiveEntry::Kind::Dir, "lib", "", 0755},
                    {ArchiveEntry::Kind::File, "lib/default.metallib", "metal", 0644}});
}

}  // namespace tarvinel::testing
