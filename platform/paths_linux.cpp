/*
 * Works out the per-application folders from the environment on each call and does the file work
 * with plain system calls. The data folder joins a data home, taken from XDG_DATA_HOME, the home
 * folder or the temporary folder in that order, with the host's application name or else the
 * executable's. The atomic write and the two functions that recognise its temporary files depend
 * on one convention, the dotted name and the lock on it, so they have to change together. Shared
 * state is the host's name, behind a mutex, and an atomic flag that turns disk writes into
 * page-cache ones.
 */
#include "platform/paths.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <vector>

namespace platform {
namespace {

// Allocated once and not freed, so a thread still running during static destruction finds a valid
// mutex.
std::mutex& nameMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

std::string& hostApplicationName() {
  static std::string* s = new std::string;
  return *s;
}

// An unset, an empty and a relative variable all count as absent, so callers move on to their next
// source.
bool isAbsolute(const char* p) { return p != nullptr && p[0] == '/'; }

std::string stripTrailingSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// The name becomes one path component: a host-given "../x" or "a/b" must not
// move the data folder outside the data home.
std::string safeComponent(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) out += (c == '/' || c == '\0') ? '_' : c;
  // An empty result makes applicationName() fall back to the executable's name; "../x" becomes
  // ".._x" and is kept.
  if (out == "." || out == "..") out.clear();
  return out;
}

std::string homeDirectory() {
  const char* home = getenv("HOME");
  if (isAbsolute(home)) return stripTrailingSlashes(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf() may report no limit as -1, hence the fixed size. The strings in pw point into this
  // buffer, so it must outlive their use.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  // getpwuid_r() returns 0 with a null result when the user has no entry, so both are tested.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      isAbsolute(result->pw_dir)) {
    return stripTrailingSlashes(result->pw_dir);
  }
  return "";
}

std::string dirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool writeAllFd(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string applicationSupportDirectory() {
  std::string base;
  const char* xdg = getenv("XDG_DATA_HOME");
  if (isAbsolute(xdg)) {
    base = stripTrailingSlashes(xdg);
  } else {
    std::string home = homeDirectory();
    // Without any home the data still needs a place; the temporary folder is
    // at least writable.
    base = home.empty() ? temporaryDirectory() : home + "/.local/share";
  }
  // Joining "/" as it stands would give "//name"; cleared, it gives "/name".
  if (base == "/") base.clear();
  std::string dir = base + "/" + applicationName();
  createDirectories(dir);
  return dir;
}

void setApplicationName(const std::string& name) {
  std::lock_guard<std::mutex> lock(nameMutex());
  hostApplicationName() = safeComponent(name);
}

std::string applicationName() {
  {
    std::lock_guard<std::mutex> lock(nameMutex());
    if (!hostApplicationName().empty()) return hostApplicationName();
  }
  std::string exe = executablePath();
  size_t slash = exe.rfind('/');
  std::string base = safeComponent(slash == std::string::npos ? exe : exe.substr(slash + 1));
  return base.empty() ? "wrenfall-host" : base;
}

std::string temporaryDirectory() {
  const char* tmp = getenv("TMPDIR");
  if (isAbsolute(tmp)) return stripTrailingSlashes(tmp);
  return "/tmp";
}

std::string executablePath() {
  char buf[4096];
  // readlink() writes no terminating NUL, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string path(buf, static_cast<size_t>(n));
  // Linux adds this suffix once the running executable has been unlinked, for instance replaced by
  // an update; left in place, it would change the application name and with it the data folder.
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() &&
      path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
    path.resize(path.size() - deleted.size());
  }
  return path;
}

std::string executableDirectory() {
  std::string exe = executablePath();
  return exe.empty() ? "" : dirName(exe);
}

bool createDirectories(const std::string& path) {
  if (path.empty()) return false;
  std::string p = stripTrailingSlashes(path);
  struct stat st {};
  if (stat(p.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  // Make each missing parent in turn; EEXIST covers a racing creator.
  for (size_t pos = 1; pos <= p.size(); ++pos) {
    // For "/a/b" the cuts fall at 2 and 4, making "/a" and then "/a/b"; starting at 1 skips the
    // root.
    if (pos != p.size() && p[pos] != '/') continue;
    std::string part = p.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // EEXIST is also what mkdir() gives for a plain file, so the final check decides.
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {
// Relaxed order is enough: the flag stands alone and publishes no other data.
std::atomic<bool> g_diskWaitsSkipped{false};
}  // namespace

void setDiskWaitsSkipped(bool skipped) { g_diskWaitsSkipped.store(skipped, std::memory_order_relaxed); }

bool diskWaitsSkipped() { return g_diskWaitsSkipped.load(std::memory_order_relaxed); }

bool writeFileAtomically(const std::string& path, const std::string& bytes, int mode, Durability durability) {
  if (path.empty() || path.back() == '/') return false;
  if (diskWaitsSkipped()) durability = Durability::PageCache;
  std::string dir = dirName(path);
  size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // A dot name keeps a left-over temporary file (after a crash mid-write) out
  // of directory listings that look for real records.
  std::string tmpl = dir + "/." + base + ".XXXXXX";
  // The Xs in tmpl are replaced in place, so it names the real file from here on. It sits in the
  // target's folder because rename() cannot cross file systems. O_CLOEXEC keeps an executed child
  // from holding the descriptor, and the lock with it.
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // Tells the start-up clean-up of another process that this file is being
  // written, not left behind; the kernel drops the lock when the writer dies.
  flock(fd, LOCK_EX);

  // The bytes reach the disk before the rename; the other way round, a power cut could leave the
  // final name on an incomplete file. fchmod() sets the exact mode, whatever the umask.
  bool ok = fchmod(fd, static_cast<mode_t>(mode) & 07777) == 0 &&
            writeAllFd(fd, bytes.data(), bytes.size()) && (durability == Durability::PageCache || fsync(fd) == 0);
  // close() can report a deferred write error (network file systems).
  if (close(fd) != 0) ok = false;
  if (ok && rename(tmpl.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    unlink(tmpl.c_str());
    return false;
  }
  if (durability == Durability::PageCache) return true;
  // Makes the rename itself durable; some file systems refuse fsync on a
  // folder, and the new file is in place either way.
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return true;
}

std::optional<std::string> atomicWriteTarget(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  constexpr size_t kSuffix = 7;  // ".XXXXXX"
  // The shortest match has nine characters, such as ".a.Ab12Cd". "/d/.rec.json.Ab12Cd" gives
  // "/d/rec.json".
  if (name.size() < 1 + 1 + kSuffix || name[0] != '.' || name[name.size() - kSuffix] != '.') return std::nullopt;
  for (size_t i = name.size() - kSuffix + 1; i < name.size(); ++i) {
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return std::nullopt;
  }
  const std::string base = name.substr(1, name.size() - 1 - kSuffix);
  if (base.empty() || base == "." || base == "..") return std::nullopt;
  return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + base;
}

bool atomicWriteInProgress(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // The writer's exclusive lock makes this shared attempt fail at once with EWOULDBLOCK. If it
  // succeeds, closing the descriptor gives the lock back.
  const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

bool readFile(const std::string& path, std::string* bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // A folder can be opened for reading, so the type is checked, on the descriptor so that it
  // concerns the very file being read.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  std::string out;
  // The size is a hint; the loop reads to the end even if the file grows or reports 0.
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (bytes) *bytes = std::move(out);
  return true;
}

}  // namespace platform
