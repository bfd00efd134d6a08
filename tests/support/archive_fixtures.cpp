/*
 * Makes tar archives in two passes through libarchive. The first writes the entries into memory,
 * where the output can be cut off right after a header that claims too much data. The second
 * copies those bytes unchanged to a file, gzip-compressed or plain, so even a cut-off tar sits in
 * a complete gzip stream. Failing to open either writer throws.
 */
#include "archive_fixtures.h"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>

namespace tarvinel::testing {

namespace {

// Where the tar goes: memory, until told to take no more.
struct Sink {
  std::string bytes;
  // Set by tarOf once an over-claiming header is in; from then on toSink refuses everything.
  bool full = false;
};

// libarchive's write callback. Returning n reports the whole block as taken, and -1 makes the
// writer's call fail.
la_ssize_t toSink(archive*, void* client, const void* data, std::size_t n) {
  auto* sink = static_cast<Sink*>(client);
  if (sink->full) return -1;
  sink->bytes.append(static_cast<const char*>(data), n);
  return static_cast<la_ssize_t>(n);
}

// The tar of the entries. An entry whose header claims more than its data ends the archive at
// its header: a reader refuses it there, and the writer need not pad it with gigabytes of zeros.
std::string tarOf(const std::vector<ArchiveEntry>& entries) {
  Sink sink;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_per_block(a, 0);  // each header reaches the sink as it is written
  if (archive_write_open(a, &sink, nullptr, toSink, nullptr) != ARCHIVE_OK) throw std::runtime_error("open tar");
  for (const auto& e : entries) {
    archive_entry* h = archive_entry_new();
    archive_entry_set_pathname(h, e.name.c_str());
    archive_entry_set_perm(h, e.mode);
    switch (e.kind) {
      case ArchiveEntry::Kind::File:
        archive_entry_set_filetype(h, AE_IFREG);
        // Any claim from 0 up goes into the header, and a negative one means the real size:
        // "hello" with -1 gives 5, with 1000 gives 1000.
        archive_entry_set_size(h, e.claimedSize >= 0 ? e.claimedSize : static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntry::Kind::Dir: archive_entry_set_filetype(h, AE_IFDIR); break;
      case ArchiveEntry::Kind::Symlink:
        archive_entry_set_filetype(h, AE_IFLNK);
        archive_entry_set_symlink(h, e.content.c_str());
        break;
      case ArchiveEntry::Kind::Hardlink:
        // A hard link is a regular entry whose link target is set; it carries no data of its own.
        archive_entry_set_filetype(h, AE_IFREG);
        archive_entry_set_hardlink(h, e.content.c_str());
        break;
      case ArchiveEntry::Kind::Fifo: archive_entry_set_filetype(h, AE_IFIFO); break;
    }
    archive_write_header(a, h);
    archive_entry_free(h);
    // Only a claim larger than the data stops here, and the entries after it are not written. With
    // 3 bytes of content, a claim of 3 goes on to the data and a claim of 4 ends the archive.
    if (e.kind == ArchiveEntry::Kind::File && e.claimedSize > static_cast<std::int64_t>(e.content.size())) {
      sink.full = true;  // the close's padding fails at once
      break;
    }
    if (e.kind == ArchiveEntry::Kind::File && !e.content.empty())
      archive_write_data(a, e.content.data(), e.content.size());
  }
  // Closing writes the end of the archive into the sink, so the bytes are complete only after
  // this.
  archive_write_close(a);
  archive_write_free(a);
  return sink.bytes;
}

// The raw format adds no framing of its own: the file holds exactly the tar's bytes, after gzip if
// that was asked for.
void writeArchive(const std::string& path, const std::vector<ArchiveEntry>& entries, bool gzip) {
  const std::string tar = tarOf(entries);
  archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_raw(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) throw std::runtime_error("open " + path);
  // The raw writer takes a single entry, which must be a regular file; it needs no name because
  // none is stored.
  archive_entry* h = archive_entry_new();
  archive_entry_set_filetype(h, AE_IFREG);
  archive_write_header(a, h);
  archive_write_data(a, tar.data(), tar.size());
  archive_entry_free(h);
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
