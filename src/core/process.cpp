// Linux process creation: posix_spawn with standard input from /dev/null,
// default signal dispositions, an empty signal mask and no descriptor beyond
// the three standard streams in the child.
#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

// Adds the file action that connects the child's `target` stream.
int connect_stream(posix_spawn_file_actions_t* actions, Stdio stdio, int write_end, int target) {
  switch (stdio) {
    case Stdio::Null:
      return posix_spawn_file_actions_addopen(actions, target, "/dev/null", O_WRONLY, 0);
    case Stdio::Pipe:
      return posix_spawn_file_actions_adddup2(actions, write_end, target);
    case Stdio::Inherit:
      return 0;
  }
  return 0;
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
  if (int e = make_pipe(options.out, out)) return Err(text::os_error_text(e));
  if (int e = make_pipe(options.err, err)) {
    close_fd(out[0]);
    close_fd(out[1]);
    return Err(text::os_error_text(e));
  }
  auto close_all = [&] {
    for (int* fd : {&out[0], &out[1], &err[0], &err[1]}) close_fd(*fd);
  };

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = connect_stream(&actions, options.out, out[1], 1);
  if (rc == 0) rc = connect_stream(&actions, options.err, err[1], 2);
  // Descriptors that other code opened without close-on-exec (libraries,
  // or a race with another thread's open) must not leak into the child: a
  // leaked pipe end keeps its reader from ever seeing the end of the stream.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  std::string program_text = program.string();
  argv.push_back(program_text.data());
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (rc == 0) rc = posix_spawn(&pid, program_text.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    return Err(text::os_error_text(rc));
  }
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
