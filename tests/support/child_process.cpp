/*
 * Starts a child program with its output in a console file and follows it by polling waitpid and
 * rereading that file. spawn() either uses posix_spawn or, for a held child, forks one that blocks
 * on a pipe until the Child closes its write end. wait(), kill() and waitForLine() learn of the
 * child's end through reap(), which records it in finished_; from then on no signal goes to the
 * pid, which the system may have given to another process.
 */
#include "tests/support/child_process.h"

#include "tests/support/child_program.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <utility>

extern char** environ;

namespace wftest {

namespace {

// A held child waits for the parent's end of the gate to close. Between fork
// and exec only async-signal-safe calls: the parent may have other threads.
[[noreturn]] void runHeld(char* const* argv, const char* consolePath, bool inheritStderr, const int gate[2]) {
  // While the child holds its own copy of the write end, the read below could never see end of
  // file.
  close(gate[1]);
  const int in = open("/dev/null", O_RDONLY);
  const int out = open(consolePath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0) _exit(127);
  dup2(in, STDIN_FILENO);
  dup2(out, STDOUT_FILENO);
  if (!inheritStderr) dup2(STDOUT_FILENO, STDERR_FILENO);
  char c;
  while (read(gate[0], &c, 1) < 0 && errno == EINTR) {
  }
  execve(argv[0], argv, environ);
  _exit(127);
}

}  // namespace

Child Child::spawn(const std::string& program, const std::vector<std::string>& args, const std::string& consolePath,
                   const ChildOptions& options) {
  Child child;
  child.consolePath_ = consolePath;
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of `all`, which must not change from here on.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (options.held) {
    int gate[2];
    if (pipe2(gate, O_CLOEXEC) != 0) return child;
    const pid_t pid = fork();
    // The argument array is complete before the fork, so the child allocates nothing.
    if (pid == 0) runHeld(argv.data(), consolePath.c_str(), options.inheritStderr, gate);
    close(gate[0]);
    if (pid < 0) {
      close(gate[1]);
      return child;
    }
    child.pid_ = pid;
    child.gate_ = gate[1];
    return child;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, consolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in order: standard output is already the console when it is duplicated.
  if (!options.inheritStderr) posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) child.pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !finished_) kill(SIGKILL);
    release();
    // The source keeps no pid and no gate, so its destructor neither kills nor closes anything.
    pid_ = std::exchange(other.pid_, 0);
    status_ = other.status_;
    finished_ = other.finished_;
    consolePath_ = std::move(other.consolePath_);
    gate_ = std::exchange(other.gate_, -1);
  }
  return *this;
}

Child::~Child() {
  // The kill comes before the gate closes, so a child still held never runs its program.
  if (pid_ > 0 && !finished_) kill(SIGKILL);
  release();
}

void Child::release() {
  if (gate_ >= 0) close(gate_);
  gate_ = -1;
}

bool Child::reap(bool block) {
  if (pid_ <= 0 || finished_) return finished_;
  int status = 0;
  while (waitpid(pid_, &status, block ? 0 : WNOHANG) == pid_) {
    if (!WIFSTOPPED(status)) {
      status_ = status;
      finished_ = true;
      break;
    }
    // Only a traced child reports a stop here.
    const int signo = WSTOPSIG(status);
    // SIGTRAP is taken as tracing's own stop and dropped; another signal, say SIGSEGV, is
    // delivered.
    ptrace(PTRACE_CONT, pid_, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(signo == SIGTRAP ? 0 : signo)));
  }
  return finished_;
}

bool Child::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!reap(false)) {
    if (pid_ <= 0) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(SIGKILL);
      return false;
    }
    sleepMillis(10);
  }
  return true;
}

void Child::kill(int signo) {
  if (pid_ <= 0 || finished_) return;
  ::kill(pid_, signo);
  // This blocks, so after a signal that the child survives it waits until the child ends.
  reap(true);
}

bool Child::waitForLine(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (console().find(text) != std::string::npos) return true;
    // The console is read once more, as the line may have been written between the first look and
    // the child's end.
    if (reap(false) || pid_ <= 0) return console().find(text) != std::string::npos;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    sleepMillis(5);
  }
}

bool Child::exitedCleanly() const { return finished_ && WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }

std::string Child::console() const {
  std::ifstream in(consolePath_, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int runForked(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  // _exit skips the exit handlers and stdio buffers copied from the parent.
  if (pid == 0) _exit(body());
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace wftest
