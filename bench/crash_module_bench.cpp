// Crash to report on disk, the whole road (target at most 5 ms with 64
// threads, the data folder on a disk's file system): each repetition
// launches wf_sdk_crash_child, which starts the SDK with a fresh data folder
// and N threads in the process (main included), and crashes it with a null
// write. The child notes the monotonic clock just before the crash; this
// process watches the crash-report folder (inotify) and notes the clock when
// the report's file is renamed into place, i.e. persisted whole. The
// collection server is down (refused at once), so the send after the
// persist does not hold the child up. One crash per repetition: the median
// and the min-max are over the repetitions. BM_CrashToReportPersistedSettled
// crashes the child a second after its start rather than at once.
//
// The disk folder is made beside this program (or in $WF_BENCH_DISK_DIR);
// the label names its file system, which must not be tmpfs for the figure
// to mean anything.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

// The child program is a test target: without the tests there is none.
#ifndef WF_SDK_CRASH_CHILD
#define WF_SDK_CRASH_CHILD ""
#endif

namespace {

int64_t monotonicNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// A loopback port that refuses connections at once: bound (so that nothing
// else takes it while it is used) but not listening. Returns the socket.
int bindRefusingPort(std::string* url) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  return fd;
}

// Reads the child's output up to the line "ready"; returns the crash-report
// folder it announced.
std::optional<std::string> readUntilReady(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const size_t ready = text.find("\nready\n");
    if (ready != std::string::npos || text.starts_with("ready\n")) break;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) return std::nullopt;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    text.append(buffer, static_cast<size_t>(n));
  }
  const std::string key = "crashLogFolder=";
  const size_t at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  const size_t end = text.find('\n', at);
  return text.substr(at + key.size(), end - at - key.size());
}

// Waits for a file other than a dot-named temporary one to be renamed into
// the folder; the clock when it was seen, or nullopt after 20 s. The child's
// output is drained meanwhile, so that it never blocks on a full pipe.
std::optional<int64_t> waitForPersistedFile(int inotifyFd, int childOutput) {
  alignas(struct inotify_event) char buffer[4096];
  const int64_t deadline = monotonicNs() + 20000000000LL;
  int output = childOutput;
  while (monotonicNs() < deadline) {
    struct pollfd p[2] = {{inotifyFd, POLLIN, 0}, {output, POLLIN, 0}};
    if (poll(p, 2, 1000) <= 0) continue;
    if ((p[1].revents & (POLLIN | POLLHUP)) != 0) {
      char discard[4096];
      // At its end the child's output is no longer watched (poll skips -1).
      if (read(output, discard, sizeof discard) <= 0) output = -1;
    }
    if ((p[0].revents & POLLIN) == 0) continue;
    const ssize_t n = read(inotifyFd, buffer, sizeof buffer);
    const int64_t seen = monotonicNs();
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(buffer + at);
      if ((e->mask & IN_MOVED_TO) != 0 && e->len > 0 && e->name[0] != '.') return seen;
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
    }
  }
  return std::nullopt;
}

struct Child {
  pid_t pid = -1;
  int toChild = -1;
  int fromChild = -1;
};

Child spawnChild(const std::vector<std::string>& options, const std::string& dataDir) {
  Child child;
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return child;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<std::string> env = {"HOME=" + dataDir, "XDG_DATA_HOME=" + dataDir + "/share"};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "HOME=", 5) != 0 && std::strncmp(*e, "XDG_DATA_HOME=", 14) != 0) env.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> all = {WF_SDK_CRASH_CHILD};
  all.insert(all.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  child.toChild = in[1];
  child.fromChild = out[0];
  return child;
}

// What the child does after its report is on disk (the send, the end of
// the crash handling) is not measured: it is ended here.
void endChild(Child& child) {
  if (child.toChild >= 0) close(child.toChild);
  if (child.fromChild >= 0) close(child.fromChild);
  if (child.pid > 0) {
    int status = 0;
    kill(child.pid, SIGKILL);
    waitpid(child.pid, &status, 0);
  }
}

// Where the data folders on the disk are made: $WF_BENCH_DISK_DIR, else the
// folder of this program (a build tree, not a memory file system).
std::string diskFolder() {
  if (const char* chosen = std::getenv("WF_BENCH_DISK_DIR"); chosen != nullptr && chosen[0] != '\0') return chosen;
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("/tmp") : self.parent_path().string();
}

std::string fileSystemOf(const std::string& folder) {
  struct statfs fs;
  if (statfs(folder.c_str(), &fs) != 0) return "unknown";
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53: return "ext4";
    case 0x01021994: return "tmpfs";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x794C7630: return "overlayfs";
    default: {
      char hex[32];
      std::snprintf(hex, sizeof hex, "fs 0x%lx", static_cast<unsigned long>(fs.f_type));
      return hex;
    }
  }
}

// `threads` in the child, main thread included; the data folder on the
// disk or in memory (/dev/shm), which tells the SDK's own time from the
// time the file system takes; `settleMs` between the child's start and its
// crash: 0 crashes it as soon as it is ready, while its start's own writes
// and sends are still in flight (the harness every crash reporter was
// compared with); 1000 crashes it as most crashes come, in a settled game.
void crashToReportPersisted(benchmark::State& state, int threads, bool inMemory, int settleMs) {
  if (std::strlen(WF_SDK_CRASH_CHILD) == 0) {
    state.SkipWithError("built without wf_sdk_crash_child (a test target)");
    return;
  }
  std::string url;
  const int refusing = bindRefusingPort(&url);
  if (refusing < 0) {
    state.SkipWithError("no loopback port");
    return;
  }
  const std::string base = inMemory ? std::string("/dev/shm") : diskFolder();
  state.SetLabel(fileSystemOf(base));
  for (auto _ : state) {
    std::string dirTemplate = base + "/wf-bench-crash-XXXXXX";
    if (mkdtemp(dirTemplate.data()) == nullptr) {
      state.SkipWithError("no temporary folder");
      break;
    }
    const std::string dir = dirTemplate;
    const std::string stamp = dir + "/stamp";
    Child child = spawnChild({"url=" + url, "crash=segv-null-write", "threads=" + std::to_string(threads - 1),
                              "timeout=1", "stamp=" + stamp},
                             dir);
    std::optional<int64_t> persisted;
    std::optional<std::string> folder = child.pid > 0 ? readUntilReady(child.fromChild) : std::nullopt;
    const int inotifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (folder && inotifyFd >= 0 && inotify_add_watch(inotifyFd, folder->c_str(), IN_MOVED_TO) >= 0) {
      if (settleMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
      if (write(child.toChild, "go\n", 3) == 3) persisted = waitForPersistedFile(inotifyFd, child.fromChild);
    }
    if (inotifyFd >= 0) close(inotifyFd);
    endChild(child);

    int64_t crashed = 0;
    std::ifstream(stamp) >> crashed;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (!persisted || crashed == 0 || *persisted < crashed) {
      state.SkipWithError("the crash report was not persisted");
      break;
    }
    state.SetIterationTime(static_cast<double>(*persisted - crashed) / 1e9);
  }
  close(refusing);
}

// range(0): threads; range(1): 1 for the folder in memory.
void BM_CrashToReportPersisted(benchmark::State& state) {
  crashToReportPersisted(state, static_cast<int>(state.range(0)), state.range(1) != 0, 0);
}
// range(0): threads; the folder on the disk, the crash a second after the start.
void BM_CrashToReportPersistedSettled(benchmark::State& state) {
  crashToReportPersisted(state, static_cast<int>(state.range(0)), false, 1000);
}

// One crash per repetition; the median and the min-max over them.
void oneCrashPerRepetition(benchmark::internal::Benchmark* b) {
  b->Iterations(1)
      ->Repetitions(15)
      ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
      ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
      ->ReportAggregatesOnly(true)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_CrashToReportPersisted)
    ->ArgNames({"threads", "in_memory"})
    ->ArgsProduct({{1, 16, 64}, {0, 1}})
    ->Apply(oneCrashPerRepetition);
BENCHMARK(BM_CrashToReportPersistedSettled)->ArgNames({"threads"})->Arg(64)->Apply(oneCrashPerRepetition);

}  // namespace
