// What loading and starting the plug-in costs a game: the time dlopen takes on
// the game's thread, the time the start call (wf_initWithAppIdAdapter) takes,
// the resident memory both add, and the threads the SDK runs one second after
// the start, with the default strategy and the host driving the main run loop
// frame by frame.
//
//   wf_bench_startup [--runs N] [--plugin libWrenfallMac.so] [--server wf_collection_server]
//   wf_bench_startup --child --plugin P --url http://127.0.0.1:PORT [--smaps FILE]
//                                         (one run, one line; FILE: a copy of its
//                                         /proc/self/smaps at the end, to see
//                                         which mapping holds the memory)
//
// Every run is a fresh process (a library loads once per process) with a fresh
// data folder, a first launch, against one local collection server on a
// loopback port. The program links nothing of the plug-in and none of its
// dependencies, so that dlopen pays for all of them as a game's would.
// Unknown arguments (scripts/bench passes Google Benchmark's) are ignored.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

#ifndef WF_PLUGIN_PATH
#define WF_PLUGIN_PATH ""
#endif
#ifndef WF_COLLECTION_SERVER
#define WF_COLLECTION_SERVER ""
#endif

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Processor time of the calling thread, in ms: on a shared, loaded machine the
// wall time of a few milliseconds is mostly waiting for a processor.
double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Resident set size in KiB; `anonymous` (if given) gets the part that no file
// backs: heap, arenas, stacks, tables, and the libraries' pages that loading
// wrote (relocated data). The rest are the libraries' pages as on disk.
long residentKiB(long* anonymous = nullptr) {
  FILE* f = std::fopen("/proc/self/statm", "r");
  long size = 0, resident = 0, shared = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%ld %ld %ld", &size, &resident, &shared) != 3) resident = shared = 0;
    std::fclose(f);
  }
  const long pageKiB = sysconf(_SC_PAGESIZE) / 1024;
  if (anonymous != nullptr) *anonymous = (resident - shared) * pageKiB;
  return resident * pageKiB;
}

int threadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

int loadedObjects() {
  int n = 0;
  dl_iterate_phdr([](dl_phdr_info*, size_t, void* count) { return ++*static_cast<int*>(count), 0; }, &n);
  return n;
}

// The names of the process's threads, for the record.
std::string threadNames() {
  std::string names;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char comm[64] = {0};
      std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
      if (FILE* f = std::fopen(path.c_str(), "r")) {
        if (std::fgets(comm, sizeof comm, f) != nullptr) comm[std::strcspn(comm, "\n")] = 0;
        std::fclose(f);
      }
      names += names.empty() ? "" : ",";
      names += comm;
    }
    closedir(d);
  }
  return names;
}

template <typename F>
F bind(void* handle, const char* name) {
  void* p = dlsym(handle, name);
  if (p == nullptr) {
    std::fprintf(stderr, "wf_bench_startup: the plug-in does not export %s\n", name);
    std::exit(1);
  }
  return reinterpret_cast<F>(p);
}

// One measured launch. Prints one line of figures.
int runChild(const std::string& plugin, const std::string& url, const std::string& smapsCopy) {
  long anon0 = 0;
  const long rss0 = residentKiB(&anon0);
  const int threads0 = threadCount();
  const int objects0 = loadedObjects();

  const double cpu0 = threadCpuMs();
  const Clock::time_point t0 = Clock::now();
  void* handle = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
  const double dlopenMs = msSince(t0);
  const double dlopenCpuMs = threadCpuMs() - cpu0;
  if (handle == nullptr) {
    std::fprintf(stderr, "wf_bench_startup: %s\n", dlerror());
    return 1;
  }
  const long rssLoaded = residentKiB();
  const int objectsLoaded = loadedObjects();

  auto runOnce = bind<int (*)(double)>(handle, "platform_mainRunLoopRunOnce");
  auto configUrl = bind<void (*)(const char*)>(handle, "wf_configCrashServerUrlAdapter");
  auto init = bind<void (*)(const char*, bool)>(handle, "wf_initWithAppIdAdapter");

  // The game's frame loop is the main run loop's host from its first frame.
  runOnce(0);
  configUrl(url.c_str());

  const long rssBeforeStart = residentKiB();
  const double cpu1 = threadCpuMs();
  const Clock::time_point t1 = Clock::now();
  init("bench-app-1", false);
  const double startMs = msSince(t1);
  const double startCpuMs = threadCpuMs() - cpu1;
  const long rssStarted = residentKiB();

  const Clock::time_point until = Clock::now() + std::chrono::seconds(1);
  while (Clock::now() < until) runOnce(0.016);

  long anon1 = 0;
  const long rss1 = residentKiB(&anon1);
  std::printf("dlopen_ms=%.3f start_ms=%.3f dlopen_cpu_ms=%.3f start_cpu_ms=%.3f load_kib=%ld start_kib=%ld added_1s_kib=%ld anon_1s_kib=%ld threads_1s=%d objects=%d threads=%s\n",
              dlopenMs, startMs, dlopenCpuMs, startCpuMs, rssLoaded - rss0, rssStarted - rssBeforeStart, rss1 - rss0,
              anon1 - anon0, threadCount() - threads0, objectsLoaded - objects0, threadNames().c_str());
  std::fflush(stdout);
  if (!smapsCopy.empty()) {
    // Not copy_file: /proc files show a size of 0.
    std::ifstream in("/proc/self/smaps");
    std::ofstream(smapsCopy) << in.rdbuf();
  }
  // The SDK's threads are not joined: end here, as a game that quits.
  _exit(0);
}

struct Server {
  pid_t pid = -1;
  std::string url;
};

Server startServer(const std::string& program) {
  Server s;
  int out[2];
  if (pipe(out) != 0) return s;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  if (posix_spawn(&s.pid, program.c_str(), &actions, nullptr, argv, environ) != 0) s.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  // The server's first line: "wf_collection_server http=N tcp=N url=URL".
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  const size_t at = line.find("url=");
  if (at != std::string::npos) s.url = line.substr(at + 4);
  return s;
}

struct Figures {
  std::vector<double> dlopenMs, startMs, bothMs, dlopenCpuMs, bothCpuMs, loadKiB, startKiB, addedKiB, anonKiB, threads,
      objects;
  std::string threadNames;
};

bool parse(const std::string& line, Figures& f) {
  double d, s, dc, sc, load, start, added, anon, threads, objects;
  if (std::sscanf(line.c_str(),
                  "dlopen_ms=%lf start_ms=%lf dlopen_cpu_ms=%lf start_cpu_ms=%lf load_kib=%lf start_kib=%lf "
                  "added_1s_kib=%lf anon_1s_kib=%lf threads_1s=%lf objects=%lf",
                  &d, &s, &dc, &sc, &load, &start, &added, &anon, &threads, &objects) != 10) {
    return false;
  }
  f.dlopenMs.push_back(d);
  f.startMs.push_back(s);
  f.bothMs.push_back(d + s);
  f.dlopenCpuMs.push_back(dc);
  f.bothCpuMs.push_back(dc + sc);
  f.loadKiB.push_back(load);
  f.startKiB.push_back(start);
  f.addedKiB.push_back(added);
  f.anonKiB.push_back(anon);
  f.threads.push_back(threads);
  f.objects.push_back(objects);
  const size_t at = line.find("threads=", line.find("objects="));
  if (at != std::string::npos) f.threadNames = line.substr(at + 8);
  return true;
}

void printRow(const char* name, std::vector<double> v, const char* unit, double scale = 1) {
  std::sort(v.begin(), v.end());
  const double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  std::printf("  %-32s median %9.3f  min %9.3f  max %9.3f %s\n", name, median / scale, v.front() / scale,
              v.back() / scale, unit);
}

}  // namespace

int main(int argc, char** argv) {
  std::string plugin = WF_PLUGIN_PATH, server = WF_COLLECTION_SERVER, url, smaps;
  bool child = false;
  int runs = 9;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--child") child = true;
    else if (arg == "--plugin" && i + 1 < argc) plugin = argv[++i];
    else if (arg == "--server" && i + 1 < argc) server = argv[++i];
    else if (arg == "--url" && i + 1 < argc) url = argv[++i];
    else if (arg == "--smaps" && i + 1 < argc) smaps = argv[++i];
    else if (arg == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
  }
  if (child) return runChild(plugin, url, smaps);

  Server s = startServer(server);
  if (s.pid < 0 || s.url.empty()) {
    std::fprintf(stderr, "wf_bench_startup: the collection server %s did not start\n", server.c_str());
    if (s.pid > 0) kill(s.pid, SIGTERM), waitpid(s.pid, nullptr, 0);
    return 1;
  }

  Figures figures;
  const std::string self = "/proc/self/exe";
  for (int run = 0; run < runs; ++run) {
    char folder[] = "/tmp/wf-bench-startup.XXXXXX";
    if (mkdtemp(folder) == nullptr) break;
    const std::string home = std::string("HOME=") + folder, data = std::string("XDG_DATA_HOME=") + folder + "/data";
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "HOME=", 5) != 0 && std::strncmp(*e, "XDG_DATA_HOME=", 14) != 0) env.push_back(*e);
    }
    env.push_back(const_cast<char*>(home.c_str()));
    env.push_back(const_cast<char*>(data.c_str()));
    env.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0) break;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* childArgv[] = {argv[0], const_cast<char*>("--child"), const_cast<char*>("--plugin"),
                         plugin.data(), const_cast<char*>("--url"), s.url.data(), nullptr};
    pid_t pid;
    const bool spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, childArgv, env.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string line;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) line.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    if (spawned) waitpid(pid, &status, 0);
    std::filesystem::remove_all(folder);
    if (!spawned || !parse(line, figures)) {
      std::fprintf(stderr, "wf_bench_startup: run %d failed (status %d): %s\n", run, status, line.c_str());
    }
  }
  kill(s.pid, SIGTERM);
  waitpid(s.pid, nullptr, 0);

  if (figures.dlopenMs.empty()) return 1;
  std::printf("load and start of %s, %zu runs (fresh process and data folder each):\n", plugin.c_str(),
              figures.dlopenMs.size());
  printRow("dlopen", figures.dlopenMs, "ms");
  printRow("start (wf_initWithAppIdAdapter)", figures.startMs, "ms");
  printRow("dlopen + start", figures.bothMs, "ms");
  printRow("dlopen, thread CPU", figures.dlopenCpuMs, "ms");
  printRow("dlopen + start, thread CPU", figures.bothCpuMs, "ms");
  printRow("resident added by dlopen", figures.loadKiB, "MiB", 1024);
  printRow("resident added by start", figures.startKiB, "MiB", 1024);
  printRow("resident added, 1 s after start", figures.addedKiB, "MiB", 1024);
  printRow("  of it anonymous", figures.anonKiB, "MiB", 1024);
  printRow("threads of the SDK, 1 s after", figures.threads, "");
  printRow("shared objects loaded", figures.objects, "");
  std::printf("  threads of the last run: %s\n", figures.threadNames.c_str());
  return 0;
}
