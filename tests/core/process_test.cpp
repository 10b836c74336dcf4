/*
 * Checks the process helpers end to end with real programs. run starts a program, collects piped
 * output and reports how it ended, with a death by signal reported as exit code -1. spawn returns
 * a child handle whose stdout descriptor can be taken once, signalled with kill and reaped with
 * wait. find_in_path searches PATH for an executable file. The Stdio pair passed to run and spawn
 * names stdout first and stderr second, and each is piped, discarded or inherited. The last test
 * forks a process that spawns FFmpeg, kills that process with SIGKILL and expects the encoder to
 * end with it.
 */
#include "core/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "fixtures/temp_dir.h"

namespace qxr::process {
namespace {

TEST(Process, ExitCodesAndSignals) {
  struct Case {
    std::string script;
    int exit_code;
  };
  // Each "kill $$" signals the shell itself, so there is no exit status and both cases expect -1;
  // "exit 255" shows the full byte passes through unchanged.
  const Case cases[] = {
      {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -KILL $$", -1}, {"kill -TERM $$", -1},
  };
  for (const auto& c : cases) {
    auto out = run("/bin/sh", {"-c", c.script});
    ASSERT_TRUE(out) << c.script;
    EXPECT_EQ(out->exit_code, c.exit_code) << c.script;
  }
}

TEST(Process, StreamsArePipedDiscardedOrInherited) {
  // Both streams piped at once, each large enough to fill a pipe, must not
  // stall the child.
  auto both = run("/bin/sh", {"-c", "head -c 200000 /dev/zero; head -c 300000 /dev/zero >&2"},
                  {Stdio::Pipe, Stdio::Pipe});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->out.size(), 200000u);
  EXPECT_EQ(both->err.size(), 300000u);

  // With stdout set to Null the echo is discarded, while the piped stderr still arrives.
  auto null = run("/bin/sh", {"-c", "echo out; echo err >&2"}, {Stdio::Null, Stdio::Pipe});
  ASSERT_TRUE(null);
  EXPECT_EQ(null->out, "");
  EXPECT_EQ(null->err, "err\n");

  // Standard input is /dev/null: a reader sees its end at once.
  auto input = run("/bin/sh", {"-c", "wc -c; ls -l /proc/self/fd/0 | grep -c /dev/null"},
                   {Stdio::Pipe, Stdio::Null});
  ASSERT_TRUE(input);
  // wc counts 0 bytes from the empty input, and grep counts the one listing line that names
  // /dev/null as descriptor 0.
  EXPECT_EQ(input->out, "0\n1\n");

  // An inherited stream is the parent's own: the child writes into our file.
  testing::TempDir dir;
  auto path = dir / "inherited";
  // Pending stdio output is flushed before descriptor 1 is swapped, so none of it ends up in the
  // file.
  fflush(stdout);
  // The duplicate keeps the real stdout so it can be put back after the run.
  int saved = ::dup(1);
  FILE* f = std::fopen(path.c_str(), "w");
  ::dup2(fileno(f), 1);
  // The child's stdout is the parent's descriptor 1, which at this moment is the file.
  auto inherited = run("/bin/sh", {"-c", "echo through"}, {Stdio::Inherit, Stdio::Null});
  ::dup2(saved, 1);
  ::close(saved);
  std::fclose(f);
  ASSERT_TRUE(inherited);
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "through");
}

TEST(Process, TheChildInheritsOnlyTheStandardStreams) {
  // Descriptors opened without close-on-exec, as a library might: a pipe
  // (whose leaked write end would keep our reader from seeing its end) and a
  // file.
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);
  int file = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(file, 0);
  std::string script;
  // One check per descriptor, in list order, so the expected output reads open for 0, 1 and 2 and
  // closed for the pipe ends and the file.
  for (int fd : {0, 1, 2, leaked[0], leaked[1], file})
    script += "test -e /proc/$$/fd/" + std::to_string(fd) + " && echo open || echo closed;";
  auto out = run("/bin/sh", {"-c", script}, {Stdio::Pipe, Stdio::Pipe});
  ::close(leaked[0]);
  ::close(leaked[1]);
  ::close(file);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "open\nopen\nopen\nclosed\nclosed\nclosed\n");
}

TEST(Process, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  std::vector<std::string> args = {"$HOME; echo injected", "a b", "", "\"q\"", "*"};
  // printf runs with no shell in between, so the format is applied to each of the five arguments
  // in turn: the $, the ;, the space, the empty string, the quotes and the glob all arrive
  // literally.
  auto out = run("/usr/bin/printf", {"[%s]\n", args[0], args[1], args[2], args[3], args[4]},
                 {Stdio::Pipe, Stdio::Null});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "[$HOME; echo injected]\n[a b]\n[]\n[\"q\"]\n[*]\n");
}

TEST(Process, StartFailuresCarryTheSystemText) {
  testing::TempDir dir;
  // The file gets a shebang but keeps the default permissions, with no execute bit, so the start
  // fails with EACCES rather than ENOENT.
  std::ofstream(dir / "not-executable") << "#!/bin/sh\n";
  struct Case {
    std::filesystem::path program;
    std::string text;
  };
  const Case cases[] = {
      {dir / "missing", "No such file or directory (os error 2)"},
      {dir / "not-executable", "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    auto child = spawn(c.program, {});
    ASSERT_FALSE(child) << c.program;
    EXPECT_EQ(child.error().message(), c.text);
  }
}

TEST(Process, WaitAndKillAStreamingChild) {
  // exec makes sleep take over the shell's pid, so the SIGKILL reaches the process that holds the
  // pipe's write end.
  auto child = spawn("/bin/sh", {"-c", "echo ready; exec sleep 30"}, {Stdio::Pipe, Stdio::Null});
  ASSERT_TRUE(child);
  int fd = child->take_stdout();
  char buf[6] = {};
  ASSERT_EQ(::read(fd, buf, 6), 6);
  EXPECT_EQ(std::string(buf, 6), "ready\n");
  // The descriptor is handed out only once; a second take returns -1.
  EXPECT_EQ(child->take_stdout(), -1);
  child->kill(SIGKILL);
  auto code = child->wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, -1);
  // With the only writer dead, the pipe is at its end and reading it yields nothing.
  EXPECT_EQ(read_all(fd), "");
}

TEST(Process, FindInPath) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "b");
  std::ofstream(dir / "a" / "tool") << "";  // not executable: skipped
  std::ofstream(dir / "b" / "tool") << "#!/bin/sh\n";
  std::filesystem::permissions(dir / "b" / "tool", std::filesystem::perms::owner_all);
  std::string saved = std::getenv("PATH");
  // The empty entry between the two directories must not stop the search, and a.tool is skipped
  // because it is not executable.
  std::string path = (dir / "a").string() + "::" + (dir / "b").string();
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(find_in_path("tool"), dir / "b" / "tool");
  EXPECT_EQ(find_in_path("absent"), std::nullopt);
  // A name with a slash is not looked up in PATH.
  EXPECT_EQ(find_in_path("b/tool"), std::nullopt);
  setenv("PATH", saved.c_str(), 1);
}

// A program killed outright (no handler runs) leaves no child behind: an
// FFmpeg midway through an encode ends with it.
TEST(Process, AChildDiesWithAProgramThatIsKilled) {
  auto ffmpeg = find_in_path("ffmpeg");
  ASSERT_TRUE(ffmpeg);
  testing::TempDir dir;
  const std::string out = (dir.path() / "encode.mp4").string();
  int pid_pipe[2];
  ASSERT_EQ(::pipe(pid_pipe), 0);
  pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    // The program: starts the encode (a minute of pictures at their own
    // pace), says its id, and waits to be killed.
    auto child =
        spawn(*ffmpeg, {"-v", "error", "-re", "-f", "lavfi", "-i", "testsrc=s=160x120:r=15", "-t",
                        "60", "-c:v", "libx264", "-y", out});
    // -1 is sent when the spawn fails, and the parent's ASSERT_GT rejects it.
    pid_t id = child ? child->pid() : -1;
    ssize_t ignored = ::write(pid_pipe[1], &id, sizeof id);
    (void)ignored;
    // pause returns after each handled signal, so the loop keeps this process waiting until it is
    // killed.
    for (;;) ::pause();
  }
  ::close(pid_pipe[1]);
  pid_t encoder = -1;
  ASSERT_EQ(::read(pid_pipe[0], &encoder, sizeof encoder), static_cast<ssize_t>(sizeof encoder));
  ::close(pid_pipe[0]);
  ASSERT_GT(encoder, 0);
  // kill with signal 0 only checks that the pid exists. The state letter follows the last ')' and
  // a space, since the name itself may hold parentheses: in "123 (ffmpeg) S ...", close + 2 is
  // 'S'.
  auto alive = [](pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    // A zombie waiting for its reaper has ended.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
  };
  // Mid-encode: the output has begun.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::error_code ec;
  // The error_code overloads keep exists and file_size from throwing while the file is still
  // absent.
  while (std::chrono::steady_clock::now() < until &&
         !(std::filesystem::exists(out, ec) && std::filesystem::file_size(out, ec) > 0))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(alive(encoder)) << "the encode runs";

  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (alive(encoder) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  bool left = alive(encoder);
  // A surviving encoder is killed so that the failure leaves no process behind.
  if (left) ::kill(encoder, SIGKILL);
  EXPECT_FALSE(left) << "FFmpeg outlived the program that started it";
}

}  // namespace
}  // namespace qxr::process
