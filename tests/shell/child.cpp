/*
 * Starts a program for a test in a process group of its own, with standard input from /dev/null
 * and its standard output and error on two pipes, and lets the test read and wait against
 * deadlines. read_some is the only place that takes bytes from the pipes. It fills buffer_, which
 * line() splits at newlines, and err_, which is searched whole. wait_until keeps reading while it
 * checks for the exit. wait, wait_until and kill share reaped_ and status_, so the child is reaped
 * once and later calls answer from the stored status.
 */
#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "fixtures/time_scale.h"

extern char** environ;

namespace qxr::testing {

Child::Child(std::vector<std::string> argv, const Env& env) {
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string var(*e);
    // The name is the text before the first '='. Each variable named in env is dropped here,
    // whether env sets or removes it, so a set value below replaces the inherited one instead of
    // being added twice. For example, {"LANG": nothing} drops "LANG=C" and adds nothing back.
    if (!env.contains(var.substr(0, var.find('=')))) vars.push_back(var);
  }
  for (const auto& [name, value] : env)
    if (value) vars.push_back(name + "=" + *value);
  std::vector<char*> envp;
  // These pointers point into vars and argv, so both must outlive posix_spawn; they stay in scope
  // until after the call.
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  int out[2], err[2];
  // Close-on-exec keeps the pipe ends out of the child, apart from the copies made by dup2 onto 1
  // and 2, which dup2 leaves open across exec.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // A group of its own, so that ending it reaches what a wrapper such as
  // xvfb-run started under it, which does not pass signals on.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's own pid its group id, so -pid_ below names the whole group.
  posix_spawnattr_setpgroup(&attributes, 0);
  // posix_spawn takes args[0] as a path and does not search PATH.
  int rc = posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // The write ends were closed in this process just above, so a read here sees end of file once
  // every holder in the child's group has closed them.
  out_ = out[0];
  err_fd_ = err[0];
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

Child::~Child() {
  if (pid_ > 0) {
    // The whole group: the program under a wrapper outlives the wrapper's
    // end otherwise. What has not ended a while after SIGTERM is killed.
    ::kill(-pid_, SIGTERM);
    const auto deadline = Clock::now() + scaled(std::chrono::seconds(10));
    if (!wait_until(deadline)) ::kill(-pid_, SIGKILL);
    wait();
    // Reaping the leader leaves other members of the group alive. Signal 0 only probes whether any
    // member is left, up to the same deadline, before the last SIGKILL.
    while (::kill(-pid_, 0) == 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(-pid_, SIGKILL);
  }
  if (out_ >= 0) ::close(out_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

bool Child::read_some(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // The result is false once the deadline has passed or both streams have closed. Callers stop on
  // false.
  if (left.count() <= 0 || (out_ < 0 && err_fd_ < 0)) return false;
  pollfd p[2] = {{out_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  // A timeout and a poll error both count as nothing more arriving.
  if (::poll(p, 2, static_cast<int>(left.count())) <= 0) return false;
  char chunk[4096];
  for (int i = 0; i < 2; ++i) {
    if (p[i].revents == 0) continue;
    int& fd = i == 0 ? out_ : err_fd_;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // End of file or an error closes only that stream and marks it -1. poll ignores negative
    // descriptors, so the other stream is still watched.
    if (n <= 0) {
      ::close(fd);
      fd = -1;
      continue;
    }
    (i == 0 ? buffer_ : err_).append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> Child::line(Clock::time_point deadline) {
  for (;;) {
    // The newline is dropped. A last piece of output with no newline is never returned as a line.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string l = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return l;
    }
    // With standard output closed, the buffer cannot gain a newline. read_some may return true
    // after reading only standard error, and then the loop looks again.
    if (out_ < 0 || !read_some(deadline)) return std::nullopt;
  }
}

std::optional<std::string> Child::line_starting(const std::string& prefix,
                                                Clock::time_point deadline) {
  // Lines without the prefix are consumed and lost.
  while (auto l = line(deadline))
    if (l->starts_with(prefix)) return l->substr(prefix.size());
  return std::nullopt;
}

bool Child::err_contains(const std::string& text, Clock::time_point deadline) {
  while (err_.find(text) == std::string::npos)
    if (!read_some(deadline)) return false;
  return true;
}

int Child::wait() {
  if (!reaped_) {
    // A failed waitpid is retried until it reaps the child.
    while (::waitpid(pid_, &status_, 0) < 0) {
    }
    reaped_ = true;
  }
  // Exit code 3 gives 3; death by SIGKILL gives -9.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -WTERMSIG(status_);
}

std::optional<int> Child::wait_until(Clock::time_point deadline) {
  while (!reaped_) {
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
      reaped_ = true;
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    // Slices of at most 50 ms make sure the exit is checked even while output keeps arriving. When
    // nothing can be read, the remaining time of the slice is slept instead.
    const auto slice = std::min(deadline, now + std::chrono::milliseconds(50));
    if (!read_some(slice)) std::this_thread::sleep_until(slice);
  }
  return wait();
}

int Child::kill() {
  // The negative pid signals the whole group, not only the leader.
  if (!reaped_) ::kill(-pid_, SIGKILL);
  return wait();
}

}  // namespace qxr::testing
