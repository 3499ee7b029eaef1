/*
 * Packs files and an in-memory screenshot into one deflated zip archive with minizip, under a
 * limit per source file and one for the archive. zip_file and zip_screenshot turn their input into
 * ZipItems; zip_compress writes these in order into a FILE that it opens itself and lends to
 * minizip through the callbacks named *_custom_func. writeChunk reads the position of that same
 * FILE after each chunk, which is how the archive limit is noticed. A source that cannot be opened
 * is skipped, and the result is a failure only when no entry was completed.
 */
#include "attachment/WFZMOZip.h"

#include <minizip/zip.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "attachment/WFZMOText.h"

namespace {

constexpr size_t kChunk = 65536;

// The record is optional. Each note to a record with a report id also saves it, so the last step
// reached can be read from the store after a crash.
void note(WFZMOStatistics* st, const std::string& text) {
  if (st) st->appendLog(text);
}

// Only this part of a path becomes the entry's name, so the archive shows no directories.
std::string lastComponent(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

// Writes one chunk into the open entry and measures the archive. Returns
// false when this entry's writing must end; sets *stop when the archive
// passed maxZip.
bool writeChunk(zipFile zf, FILE* out, const char* bytes, size_t n, int64_t maxZip, const ZipItem& item,
                WFZMOStatistics* st, bool* stop) {
  if (zipWriteInFileInZip(zf, bytes, static_cast<unsigned>(n)) != ZIP_OK) {
    note(st, WFZMOFormat("zip compress: wfZipWriteInFileInZip failed for %s", item.name.c_str()));
    return false;
  }
  // Measured after the write, so the limit is noticed once it has been passed, not before.
  // Compressed data the library still holds in its own buffer is not yet counted.
  long size = ftell_custom_func(out, nullptr);
  if (size > maxZip) {
    note(st, WFZMOFormat("zip compress: zip size exceeds limit (%ld > %zu) while adding %s", size,
                         static_cast<size_t>(maxZip), item.name.c_str()));
    *stop = true;
    return false;
  }
  return true;
}

// Returns false when the source could not be opened: its entry then holds
// nothing of it and must not make the archive a success.
bool writeFileItem(zipFile zf, FILE* out, const ZipItem& item, int64_t maxZip, WFZMOStatistics* st, bool* stop) {
  UniqueFile src(std::fopen(item.path.c_str(), "rb"));
  if (!src) {
    note(st, WFZMOFormat("zip compress: open file failed: %s", item.path.c_str()));
    return false;
  }
  if (item.truncate) {
    struct stat sb {};
    // Keeps the end of the file: with 10 bytes and a maxOrigin of 4, reading starts at offset 6.
    // The size comes from the open file and not from zip_file's earlier look, as the file may have
    // grown since. If the seek fails, the file is read from its start.
    if (fstat(fileno(src.get()), &sb) == 0 && static_cast<uint64_t>(sb.st_size) > item.maxOrigin) {
      if (fseeko(src.get(), static_cast<off_t>(static_cast<uint64_t>(sb.st_size) - item.maxOrigin), SEEK_SET) == 0) {
        note(st, WFZMOFormat("zip compress: truncating file %s to last %zu bytes", item.name.c_str(),
                             static_cast<size_t>(item.maxOrigin)));
      }
    }
  }
  std::unique_ptr<char[]> buf(new char[kChunk]);
  for (;;) {
    size_t n = std::fread(buf.get(), 1, kChunk, src.get());
    if (n == 0) break;
    if (!writeChunk(zf, out, buf.get(), n, maxZip, item, st, stop)) break;
  }
  // Says only that the source was opened; reaching the archive limit is reported through *stop.
  return true;
}

void writeBytesItem(zipFile zf, FILE* out, const ZipItem& item, int64_t maxZip, WFZMOStatistics* st, bool* stop) {
  // 100000 bytes go out as 65536 and 34464. The limit is checked between the chunks, so smaller
  // chunks would notice it sooner.
  for (size_t off = 0; off < item.data.size(); off += kChunk) {
    size_t n = std::min(kChunk, item.data.size() - off);
    if (!writeChunk(zf, out, item.data.data() + off, n, maxZip, item, st, stop)) break;
  }
}

}  // namespace

// The FILE opened by zip_compress is passed as `opaque` and handed back as the stream, so minizip
// opens nothing by name. The other callbacks use `opaque` too and ignore the stream.
void* fopen_custom_func(void* opaque, const char* /*filename*/, int /*mode*/) { return opaque; }

unsigned long fread_custom_func(void* opaque, void* /*stream*/, void* buf, unsigned long size) {
  return std::fread(buf, 1, size, static_cast<FILE*>(opaque));
}

unsigned long fwrite_custom_func(void* opaque, void* /*stream*/, const void* buf, unsigned long size) {
  return std::fwrite(buf, 1, size, static_cast<FILE*>(opaque));
}

long ftell_custom_func(void* opaque, void* /*stream*/) { return static_cast<long>(ftello(static_cast<FILE*>(opaque))); }

long fseek_custom_func(void* opaque, void* /*stream*/, unsigned long offset, int origin) {
  static const int kOrigins[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  // The cast to unsigned rejects negative origins as well as those above 2, before the value is
  // used as an index.
  if (static_cast<unsigned>(origin) > 2) return -1;
  return fseeko(static_cast<FILE*>(opaque), static_cast<off_t>(offset), kOrigins[origin]) == 0 ? 0 : -1;
}

// The output file outlives the library's archive: the writer measures it
// after the close.
int fclose_custom_func(void* /*opaque*/, void* /*stream*/) { return 0; }

int ferror_custom_func(void* opaque, void* /*stream*/) { return std::ferror(static_cast<FILE*>(opaque)); }

bool zip_compress(const std::vector<ZipItem>& items, const std::string& zipPath, int64_t maxZip,
                  WFZMOStatistics* st, uint64_t* archiveSize) {
  // The player's alone, whatever the umask (fopen would make it 0666 less the umask).
  const int fd = ::open(zipPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  UniqueFile out(fd >= 0 ? ::fdopen(fd, "w+b") : nullptr);
  if (!out) {
    // Saved at once, because the close below may change errno.
    const int error = errno;
    // When fdopen fails, the descriptor still belongs to this function; once it succeeds, the FILE
    // owns it and closes it.
    if (fd >= 0) ::close(fd);
    note(st, WFZMOFormat("zip compress: open output file failed: %s", std::strerror(error)));
    return false;
  }
  zlib_filefunc_def table{};
  table.zopen_file = reinterpret_cast<open_file_func>(&fopen_custom_func);
  table.zread_file = reinterpret_cast<read_file_func>(&fread_custom_func);
  table.zwrite_file = reinterpret_cast<write_file_func>(&fwrite_custom_func);
  table.ztell_file = reinterpret_cast<tell_file_func>(&ftell_custom_func);
  table.zseek_file = reinterpret_cast<seek_file_func>(&fseek_custom_func);
  table.zclose_file = reinterpret_cast<close_file_func>(&fclose_custom_func);
  table.zerror_file = reinterpret_cast<testerror_file_func>(&ferror_custom_func);
  // Only borrowed: `out` keeps ownership, and zipClose must run before it goes away because the
  // closing still writes through it.
  table.opaque = out.get();

  zipFile zf = zipOpen2(nullptr, APPEND_STATUS_CREATE, nullptr, &table);
  if (!zf) {
    note(st, "zip compress: wfZipOpen2 failed");
    return false;
  }
  // Becomes true with the first entry closed without error. If the limit is hit in a later entry,
  // the archive still counts as a success through the earlier ones; if it is hit in the first, the
  // result is false.
  bool completed = false;
  bool stop = false;
  for (const auto& item : items) {
    if (stop) break;
    note(st, WFZMOFormat("zip compress: adding file: %s", item.name.c_str()));
    zip_fileinfo info{};
    if (zipOpenNewFileInZip(zf, item.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 9) != ZIP_OK) {
      note(st, WFZMOFormat("zip compress: wfZipOpenNewFileInZip failed for %s", item.name.c_str()));
      // An entry that cannot be started is left out, and the remaining items still get their turn.
      continue;
    }
    if (item.kind == 0) {
      if (!writeFileItem(zf, out.get(), item, maxZip, st, &stop)) {
        // The entry stays in the archive, empty; a source that vanished after
        // its attributes were read is not something the archive delivers.
        (void)zipCloseFileInZip(zf);
        continue;
      }
    } else if (item.kind == 1) {
      writeBytesItem(zf, out.get(), item, maxZip, st, &stop);
    }
    // An entry cut by the archive limit is ended by the archive's close.
    if (!stop) {
      if (zipCloseFileInZip(zf) != ZIP_OK) {
        note(st, WFZMOFormat("zip compress: wfZipCloseFileInZip failed for %s", item.name.c_str()));
      } else {
        completed = true;
      }
    }
  }
  // Has to come before the measuring: closing writes the central directory, which is part of the
  // archive's size.
  if (zipClose(zf, nullptr) != ZIP_OK) note(st, "zip compress: wfZipClose failed");
  std::fflush(out.get());
  fseeko(out.get(), 0, SEEK_END);
  off_t end = ftello(out.get());
  // Also set when the result is false, but left untouched by the early returns above, so callers
  // start it at 0.
  if (archiveSize) *archiveSize = end > 0 ? static_cast<uint64_t>(end) : 0;
  return completed;
}

uint64_t zip_file(const std::vector<std::string>& paths, const std::string& zipPath, int64_t maxOrigin,
                  int64_t maxZip, bool truncate, const std::optional<std::string>& screenshot, WFZMOStatistics* st) {
  note(st, "zip compress: start");
  std::vector<ZipItem> items;
  // The screenshot goes in first, so the files cannot use up the archive limit before it.
  if (screenshot) {
    ZipItem shot;
    shot.kind = 1;
    shot.name = "screenshot.jpg";
    shot.data = *screenshot;
    items.push_back(std::move(shot));
  }
  for (const auto& path : paths) {
    note(st, WFZMOFormat("zip compress: processing file: %s", path.c_str()));
    struct stat sb {};
    if (::stat(path.c_str(), &sb) != 0) {
      note(st, WFZMOFormat("zip compress: get file attributes failed for %s: %s", path.c_str(), std::strerror(errno)));
      // A path that cannot be examined is skipped without giving up the others.
      continue;
    }
    uint64_t size = static_cast<uint64_t>(sb.st_size);
    // A file over maxOrigin is accepted only with `truncate`, and writeFileItem then keeps its
    // last maxOrigin bytes. A file of exactly maxOrigin bytes is taken whole either way.
    if (size <= static_cast<uint64_t>(maxOrigin) || truncate) {
      ZipItem item;
      item.kind = 0;
      item.name = lastComponent(path);
      item.path = path;
      item.maxOrigin = static_cast<uint64_t>(maxOrigin);
      item.truncate = truncate;
      items.push_back(std::move(item));
    } else {
      note(st, WFZMOFormat("zip compress: file too large (%llu > %lld) and truncate disabled, skipping %s",
                           static_cast<unsigned long long>(size), static_cast<long long>(maxOrigin), path.c_str()));
    }
  }
  // Returns before zip_compress opens the output, so an existing file at zipPath is not truncated.
  if (items.empty()) {
    note(st, "zip compress: no files to compress");
    return 0;
  }
  uint64_t size = 0;
  if (zip_compress(items, zipPath, maxZip, st, &size)) {
    note(st, WFZMOFormat("zip compress: success, compressed size: %zu", static_cast<size_t>(size)));
    return size;
  }
  note(st, "zip compress: compression failed");
  // 0 stands for failure, whatever size was measured and whatever is left at zipPath.
  return 0;
}

uint64_t zip_screenshot(const std::optional<std::string>& bytes, const std::string& zipPath, int64_t maxZip,
                        WFZMOStatistics* st) {
  note(st, "zip screenshot: start");
  // Missing and empty bytes are treated alike, and no output file is created for them.
  if (!bytes || bytes->empty()) {
    note(st, "zip screenshot: no screenshot data");
    return 0;
  }
  ZipItem shot;
  shot.kind = 1;
  shot.name = "screenshot.jpg";
  shot.data = *bytes;
  uint64_t size = 0;
  if (zip_compress({shot}, zipPath, maxZip, st, &size)) {
    note(st, WFZMOFormat("zip screenshot: success, compressed size: %zu", static_cast<size_t>(size)));
    return size;
  }
  note(st, "zip screenshot: compression failed");
  return 0;
}
