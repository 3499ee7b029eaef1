#include "tests/support/child_process.h"

#include "tests/support/child_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <utility>

extern char** environ;

namespace wftest {

Child Child::spawn(const std::string& program, const std::vector<std::string>& args, const std::string& consolePath) {
  Child child;
  child.consolePath_ = consolePath;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, consolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) child.pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !finished_) kill(SIGKILL);
    pid_ = std::exchange(other.pid_, 0);
    status_ = other.status_;
    finished_ = other.finished_;
    consolePath_ = std::move(other.consolePath_);
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !finished_) kill(SIGKILL);
}

bool Child::reap(bool block) {
  if (pid_ <= 0 || finished_) return finished_;
  if (waitpid(pid_, &status_, block ? 0 : WNOHANG) == pid_) finished_ = true;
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
  reap(true);
}

bool Child::waitForLine(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (console().find(text) != std::string::npos) return true;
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

}  // namespace wftest
