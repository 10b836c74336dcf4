#include "video/support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "core/process.h"

extern char** environ;

namespace qxr::testing {

namespace fs = std::filesystem;

PrivateHome::PrivateHome() : home_(dir_.path() / "home") {
  fs::create_directories(home_);
  setenv("HOME", home_.c_str(), 1);
  setenv("XDG_DATA_HOME", (home_ / ".local/share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
}

fs::path PrivateHome::recordings() const {
  return home_ / "Downloads" / "QuorvellaAI" / "Recordings";
}

fs::path PrivateHome::manifest() const {
  return home_ / ".local/share" / "QuorvellaAI" / "recording_manifest.json";
}

std::map<std::string, std::string> PrivateHome::env() const {
  return {{"HOME", home_.string()},
          {"XDG_DATA_HOME", (home_ / ".local/share").string()},
          {"XDG_CONFIG_HOME", (home_ / ".config").string()}};
}

void write_script(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

namespace {

void ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> full = {"-hide_banner", "-loglevel", "error", "-y"};
  full.insert(full.end(), args.begin(), args.end());
  auto out = process::run("/usr/bin/ffmpeg", full, {process::Stdio::Null, process::Stdio::Pipe});
  if (!out || out->exit_code != 0)
    throw std::runtime_error("ffmpeg failed: " + (out ? out->err : out.error().message()));
}

const std::vector<std::string> kPicture = {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=15"};
const std::vector<std::string> kSound = {"-f", "lavfi", "-i",
                                         "sine=frequency=440:sample_rate=48000"};

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

fs::path make_media(const fs::path& dir, Media media) {
  fs::create_directories(dir);
  const std::vector<std::string> vp9 = {"-c:v",     "libvpx-vp9", "-deadline",
                                        "realtime", "-cpu-used",  "8"};
  const std::vector<std::string> opus = {"-c:a", "libopus"};
  fs::path path;
  std::vector<std::string> args;
  switch (media) {
    case Media::WebmVp9Opus:
      path = dir / "capture-vp9.webm";
      args = join({kPicture, kSound, {"-t", "2"}, vp9, opus, {path.string()}});
      break;
    case Media::WebmVp8Opus:
      path = dir / "capture-vp8.webm";
      args = join({kPicture,
                   kSound,
                   {"-t", "2", "-c:v", "libvpx", "-deadline", "realtime"},
                   opus,
                   {path.string()}});
      break;
    case Media::Mp4H264Aac:
      path = dir / "capture.mp4";
      args = join({kPicture,
                   kSound,
                   {"-t", "2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                    "-c:a", "aac"},
                   {path.string()}});
      break;
    case Media::Wav:
      path = dir / "tone.wav";
      args = join({kSound, {"-t", "2", path.string()}});
      break;
    case Media::WebmNoAudio:
      path = dir / "picture-only.webm";
      args = join({kPicture, {"-t", "2"}, vp9, {path.string()}});
      break;
    case Media::WebmCutShort: {
      path = dir / "cut.webm";
      if (fs::exists(path)) return path;
      fs::path whole = dir / "whole-3s.webm";
      ffmpeg(join({kPicture, kSound, {"-t", "3"}, vp9, opus, {whole.string()}}));
      std::string bytes = read_file(whole);
      write_file(path, bytes.substr(0, bytes.size() * 6 / 10));
      fs::remove(whole);
      return path;
    }
  }
  if (!fs::exists(path)) ffmpeg(args);
  return path;
}

// ---------------------------------------------------------------------------

Driver::Driver(const std::map<std::string, std::string>& env, const fs::path& cwd) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::string cwd_text = cwd.string();
  std::string program = QXR_DRIVE_PATH;
  // Relative to the working directory the child starts in.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd_text.c_str());
  char* argv[] = {program.data(), nullptr};
  int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) throw std::runtime_error("cannot start qxr-drive");
  in_ = in[1];
  out_reader_ = std::thread([this, fd = out[0]] { read_loop(fd, true); });
  err_reader_ = std::thread([this, fd = err[0]] { read_loop(fd, false); });
}

Driver::~Driver() {
  if (!exited_) kill_hard();
}

void Driver::read_loop(int fd, bool is_stdout) {
  std::string pending;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      std::lock_guard lock(m_);
      if (!is_stdout) {
        stderr_ += line + "\n";
        continue;
      }
      auto j = json::parse(line);
      if (j && j->is_object() && (j->contains("ok") || j->contains("err"))) {
        replies_.push_back(*j);
      } else if (j && j->is_object() && j->contains("event")) {
        events_.push_back(*j);
      } else {
        console_.push_back(line);
      }
      cv_.notify_all();
    }
  }
  ::close(fd);
}

void Driver::send(const Json& call) {
  std::string line = json::compact(call) + "\n";
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(in_, p, left);
    if (n <= 0) throw std::runtime_error("qxr-drive stdin closed");
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

Json Driver::reply(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  if (!cv_.wait_for(lock, timeout, [&] { return replies_.size() > next_reply_; }))
    throw std::runtime_error("no reply from qxr-drive");
  return replies_[next_reply_++];
}

Json Driver::call(const Json& c) {
  send(c);
  return reply();
}

int Driver::finish() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
  int status = 0;
  waitpid(pid_, &status, 0);
  exited_ = true;
  out_reader_.join();
  err_reader_.join();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Driver::kill_hard() {
  ::kill(pid_, SIGKILL);
  if (in_ >= 0) ::close(in_);
  in_ = -1;
  int status = 0;
  waitpid(pid_, &status, 0);
  exited_ = true;
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

std::vector<Json> Driver::events() {
  std::lock_guard lock(m_);
  return events_;
}

std::vector<std::string> Driver::console() {
  std::lock_guard lock(m_);
  return console_;
}

std::string Driver::stderr_text() {
  std::lock_guard lock(m_);
  return stderr_;
}

Json cmd(const std::string& name, Json args) {
  return Json{{"cmd", name}, {"args", std::move(args)}};
}

Json bytes_cmd(const std::string& name, const fs::path& file) {
  return Json{{"cmd", name}, {"bytesFile", file.string()}};
}

}  // namespace qxr::testing
