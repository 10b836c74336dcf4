// Linux process creation: fork and exec, with standard input from
// /dev/null, default signal dispositions, an empty signal mask, no
// descriptor beyond the three standard streams in the child and, unless the
// caller opts out, the parent's death signal (SIGKILL). posix_spawn cannot
// set a death signal, so the child's set-up runs here between fork and exec,
// using only async-signal-safe calls.
#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "core/text.h"

extern char** environ;

namespace qxr::process {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Fills `fds` with a close-on-exec pipe when `stdio` asks for one.
int make_pipe(Stdio stdio, int fds[2]) {
  fds[0] = fds[1] = -1;
  if (stdio != Stdio::Pipe) return 0;
  return ::pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno;
}

// What the child does between fork and exec, prepared by the parent: the
// child allocates nothing.
struct ChildPlan {
  const char* program;
  char* const* argv;
  Stdio out, err;
  int out_write, err_write;
  int status_write;  // the child's errno goes here when it cannot exec
  pid_t parent;
  bool die_with_parent;
};

// Connects the child's `target` stream; false with errno on failure.
bool connect_child_stream(Stdio stdio, int write_end, int target) {
  switch (stdio) {
    case Stdio::Null: {
      int fd = ::open("/dev/null", O_WRONLY);
      if (fd < 0) return false;
      if (fd != target && (::dup2(fd, target) < 0 || ::close(fd) != 0)) return false;
      return true;
    }
    case Stdio::Pipe:
      return ::dup2(write_end, target) >= 0;  // the copy is not close-on-exec
    case Stdio::Inherit:
      return true;
  }
  return true;
}

[[noreturn]] void exec_child(const ChildPlan& p) {
  auto fail = [&p] [[noreturn]] {
    int e = errno;
    ssize_t ignored = ::write(p.status_write, &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  };
  if (p.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
    // The parent may have ended between fork and prctl: no signal would come.
    if (::getppid() != p.parent) ::_exit(127);
  }
  int in = ::open("/dev/null", O_RDONLY);
  if (in < 0) fail();
  if (in != 0 && (::dup2(in, 0) < 0 || ::close(in) != 0)) fail();
  if (!connect_child_stream(p.out, p.out_write, 1)) fail();
  if (!connect_child_stream(p.err, p.err_write, 2)) fail();
  // Descriptors that other code opened without close-on-exec (libraries,
  // or a race with another thread's open) must not leak into the child: a
  // leaked pipe end keeps its reader from ever seeing the end of the stream.
  if (p.status_write > 3) ::close_range(3, static_cast<unsigned>(p.status_write) - 1, 0);
  ::close_range(static_cast<unsigned>(p.status_write) + 1, ~0U, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGINT, SIGTERM}) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.program, p.argv, environ);
  fail();
  ::_exit(127);  // not reached: fail() ends the child
}

}  // namespace

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)),
      waited_(std::exchange(o.waited_, true)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    this->~Child();
    pid_ = std::exchange(o.pid_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
    waited_ = std::exchange(o.waited_, true);
  }
  return *this;
}

Child::~Child() {
  close_fd(out_);
  close_fd(err_);
  if (pid_ > 0 && !waited_) (void)wait();
}

int Child::take_stdout() {
  return std::exchange(out_, -1);
}
int Child::take_stderr() {
  return std::exchange(err_, -1);
}

Result<int> Child::wait() {
  if (pid_ <= 0) return Err(text::os_error_text(ECHILD));
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return Err(text::os_error_text(errno));
  }
  waited_ = true;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

void Child::kill(int signal) {
  if (pid_ > 0 && !waited_) ::kill(pid_, signal);
}

Result<Child> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                    Options options) {
  int out[2];
  int err[2];
  int status[2] = {-1, -1};
  if (int e = make_pipe(options.out, out)) return Err(text::os_error_text(e));
  if (int e = make_pipe(options.err, err)) {
    close_fd(out[0]);
    close_fd(out[1]);
    return Err(text::os_error_text(e));
  }
  auto close_all = [&] {
    for (int* fd : {&out[0], &out[1], &err[0], &err[1], &status[0], &status[1]}) close_fd(*fd);
  };
  if (::pipe2(status, O_CLOEXEC) != 0) {
    int e = errno;
    close_all();
    return Err(text::os_error_text(e));
  }

  std::vector<char*> argv;
  std::string program_text = program.string();
  argv.push_back(program_text.data());
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  const ChildPlan plan{program_text.c_str(),
                       argv.data(),
                       options.out,
                       options.err,
                       out[1],
                       err[1],
                       status[1],
                       ::getpid(),
                       options.die_with_parent};

  // No signal handler of this process may run in the child before exec.
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  pid_t pid = ::fork();
  if (pid == 0) exec_child(plan);
  int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  close_fd(status[1]);
  if (pid < 0) {
    close_all();
    return Err(text::os_error_text(fork_error));
  }
  // The status pipe closes at exec; an errno arrives when the child failed.
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(status[0], &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    close_all();
    int ignored;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return Err(text::os_error_text(child_error));
  }
  close_fd(status[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  Child child;
  child.pid_ = pid;
  child.out_ = out[0];
  child.err_ = err[0];
  return child;
}

std::string read_all(int fd) {
  std::string text;
  if (fd < 0) return text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fd);
  return text;
}

Result<Output> run(const std::filesystem::path& program, const std::vector<std::string>& args,
                   Options options) {
  QXR_TRY(Child child, spawn(program, args, options));
  Output output;
  struct pollfd fds[2] = {{child.take_stdout(), POLLIN, 0}, {child.take_stderr(), POLLIN, 0}};
  std::string* into[2] = {&output.out, &output.err};
  char buf[8192];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  QXR_TRY(output.exit_code, child.wait());
  return output;
}

std::optional<std::filesystem::path> find_in_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr || name.empty() || name.find('/') != std::string_view::npos)
    return std::nullopt;
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace qxr::process
