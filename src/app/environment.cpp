/*
 * Loads a .env file into the process environment and applies the hardware-encode switch.
 * find_dotenv walks from a folder toward the root, stops at the first .env, and accepts it only
 * when both the file and its folder pass the owner and mode check. load_dotenv opens that file
 * again without following links, checks the open descriptor, reads the whole file and passes the
 * text to parse_dotenv. parse_dotenv splits it into KEY=value lines and hands each value to
 * ValueParser, whose $ substitutions can see the process and keys set earlier in the file.
 */
#include "app/environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "core/text.h"

namespace qxr {
namespace {

namespace fs = std::filesystem;

// Keys start with an ASCII letter or underscore, and may then contain digits and dots. A reference
// stops at a dot, so in $A.B only A is looked up.
bool is_key_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool is_key_char(char c) {
  return is_key_start(c) || (c >= '0' && c <= '9') || c == '.';
}

// Parses one logical line's value. Quoted values may not span lines here.
class ValueParser {
 public:
  ValueParser(std::string_view v, const std::map<std::string, std::string>& set, EnvLookup lookup)
      : v_(v), set_(set), lookup_(lookup) {}

  // Single quotes give raw text with no escapes or $. Double quotes take \n \r \t and escaped
  // quote, backslash or $, and substitute variables. Unquoted text keeps any backslashed character
  // as it is. Returning nothing ends parse_dotenv at this line.
  std::optional<std::string> parse() {
    std::string out;
    if (!v_.empty() && v_.front() == '\'') {
      auto close = v_.find('\'', 1);
      if (close == std::string_view::npos || !only_comment(v_.substr(close + 1))) return {};
      return std::string(v_.substr(1, close - 1));
    }
    if (!v_.empty() && v_.front() == '"') {
      for (std::size_t i = 1; i < v_.size(); ++i) {
        char c = v_[i];
        if (c == '"') {
          if (!only_comment(v_.substr(i + 1))) return {};
          return out;
        }
        if (c == '\\') {
          if (++i >= v_.size()) return {};
          switch (v_[i]) {
            case 'n':
              out += '\n';
              break;
            case 'r':
              out += '\r';
              break;
            case 't':
              out += '\t';
              break;
            case '\\':
            case '"':
            case '\'':
            case '$':
              out += v_[i];
              break;
            default:
              // An unknown escape such as \x fails the whole value instead of keeping the
              // backslash.
              return {};
          }
          continue;
        }
        if (c == '$') {
          if (!substitute(&i, &out)) return {};
          continue;
        }
        out += c;
      }
      return {};  // no closing quote
    }
    // Unquoted: up to a comment that follows a blank, trimmed.
    for (std::size_t i = 0; i < v_.size(); ++i) {
      char c = v_[i];
      // A # starts a comment only at the start or after a blank. For example a=b#c gives "b#c",
      // while a=b #c gives "b".
      if (c == '#' && (i == 0 || v_[i - 1] == ' ' || v_[i - 1] == '\t')) break;
      // A quote inside unquoted text fails the line, so a=it's does not parse.
      if (c == '"' || c == '\'') return {};
      if (c == '\\') {
        if (++i >= v_.size()) return {};
        out += v_[i];
        continue;
      }
      if (c == '$') {
        if (!substitute(&i, &out)) return {};
        continue;
      }
      out += c;
    }
    return std::string(text::trim_ascii(out));
  }

 private:
  static bool only_comment(std::string_view rest) {
    rest = text::trim_ascii(rest);
    return rest.empty() || rest.front() == '#';
  }
  // $NAME or ${NAME}, starting at v_[*i] == '$'. A lone $ stays literal.
  bool substitute(std::size_t* i, std::string* out) {
    std::size_t j = *i + 1;
    // An empty braced name, as in ${}, fails the value. A $ with no name after it, as in cost=5$,
    // stays a literal $.
    bool braced = j < v_.size() && v_[j] == '{';
    if (braced) ++j;
    std::size_t start = j;
    while (j < v_.size() && (is_key_char(v_[j]) && v_[j] != '.')) ++j;
    if (j == start) {
      if (braced) return false;
      *out += '$';
      return true;
    }
    std::string name(v_.substr(start, j - start));
    if (braced) {
      if (j >= v_.size() || v_[j] != '}') return false;
      ++j;
    }
    // The lookup is asked first. A key set earlier in this file is used only when the lookup has
    // no answer, and an unknown name adds nothing.
    if (auto lookup = lookup_(name)) {
      *out += *lookup;
    } else if (auto it = set_.find(name); it != set_.end()) {
      *out += it->second;
    }
    *i = j - 1;
    return true;
  }

  std::string_view v_;
  const std::map<std::string, std::string>& set_;
  EnvLookup lookup_;
};

// Owned by the current user or root and writable by nobody else. A symbolic
// link is judged as itself (its mode lets everyone write), so it is never
// trusted.
bool trusted(const struct stat& st) {
  // The owner must be the effective user or root. Any group or other write bit rejects the file,
  // whoever owns it.
  uid_t me = ::geteuid();
  if (st.st_uid != me && st.st_uid != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool trusted(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return false;
  return trusted(st);
}

std::optional<std::string> env_value(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text,
                                                              EnvLookup lookup) {
  std::vector<std::pair<std::string, std::string>> out;
  std::map<std::string, std::string> set;
  std::size_t pos = 0;
  // The <= lets the text after the last newline, or an empty text, form one final line. pos then
  // moves past the end, which stops the loop.
  while (pos <= text.size()) {
    auto end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? end : end - pos);
    pos = end == std::string_view::npos ? text.size() + 1 : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The file is read as text: a line that is not UTF-8 does not parse.
    if (!text::is_valid_utf8(line)) break;
    std::string_view l = text::trim_ascii(line);
    if (l.empty() || l.front() == '#') continue;
    if (l.starts_with("export ")) l = text::trim_ascii(l.substr(7));
    std::size_t k = 0;
    // A line that starts with something other than a key, such as a digit, ends the parse. The
    // pairs before it are kept.
    if (k >= l.size() || !is_key_start(l[k])) break;
    while (k < l.size() && is_key_char(l[k])) ++k;
    std::string key(l.substr(0, k));
    std::string_view rest = text::trim_ascii(l.substr(k));
    if (rest.empty() || rest.front() != '=') break;
    rest = text::trim_ascii(rest.substr(1));
    auto value = ValueParser(rest, set, lookup).parse();
    if (!value) break;
    // A repeated key appears twice in the result. When its first value is valid UTF-8, load_dotenv
    // keeps that first value, because the key is already set when the second one arrives.
    set[key] = *value;
    out.emplace_back(std::move(key), std::move(*value));
  }
  return out;
}

std::optional<fs::path> find_dotenv(const fs::path& dir) {
  for (fs::path d = dir;; d = d.parent_path()) {
    fs::path candidate = d / ".env";
    // A file found through a symbolic link counts as found, and ends the
    // search untrusted.
    std::error_code ec;
    // status follows links, so a link to a regular file is found here. trusted then runs lstat on
    // the link itself and rejects it. A missing .env, or one that is a folder, lets the search go
    // up a level.
    if (fs::is_regular_file(fs::status(candidate, ec))) {
      if (trusted(candidate) && trusted(d)) return candidate;
      return std::nullopt;
    }
    // At the root, parent_path returns the same path, which ends the walk.
    if (d == d.parent_path()) return std::nullopt;
  }
}

void load_dotenv() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return;
  auto file = find_dotenv(cwd);
  if (!file) return;
  // The file read is the one judged: no link followed, checked again on the
  // open descriptor.
  int fd = ::open(file->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  std::string content;
  struct stat st;
  // O_NOFOLLOW makes the open fail on a link. O_NONBLOCK keeps the open from waiting on a FIFO,
  // which S_ISREG then rejects. The repeated trust check covers a file that changed after
  // find_dotenv.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && trusted(st);
  char chunk[4096];
  while (ok) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // A read error discards the whole file, not just part of it.
    if (n < 0) ok = false;
    if (n <= 0) break;
    content.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return;
  for (auto& [key, value] : parse_dotenv(content, env_value)) {
    const char* old = std::getenv(key.c_str());
    // A variable whose current value is not valid UTF-8 is replaced by the file's value.
    if (old != nullptr && text::is_valid_utf8(old)) continue;
    ::setenv(key.c_str(), value.c_str(), 1);
  }
}

std::optional<std::string> browser_arguments_with_switch(std::string_view old) {
  // If the flag is already in the text, nothing is added and no notice is printed.
  if (old.find(kDisableHwEncodeFlag) != std::string_view::npos) return std::nullopt;
  // An empty or blank value becomes the flag alone. A value of "--foo" becomes "--foo
  // --disable-accelerated-video-encode".
  if (text::trim_unicode(old).empty()) return std::string(kDisableHwEncodeFlag);
  return std::string(old) + " " + std::string(kDisableHwEncodeFlag);
}

void apply_hardware_encode_switch() {
  const char* sw = std::getenv("QXR_DISABLE_HW_VIDEO_ENCODE");
  if (sw == nullptr || std::string_view(sw) != "1") return;

  // WebKitGTK records through GStreamer: ranking its hardware H.264 encoders
  // NONE keeps them out of the web process, which inherits this environment.
  static constexpr std::string_view kSoftwareOnly =
      "vaapih264enc:NONE,vah264enc:NONE,vah264lpenc:NONE,nvh264enc:NONE,nvcudah264enc:NONE,"
      "nvautogpuh264enc:NONE,nvd3d11h264enc:NONE,v4l2h264enc:NONE,omxh264enc:NONE,"
      "msdkh264enc:NONE,qsvh264enc:NONE,amfh264enc:NONE,mfh264enc:NONE";
  std::string ranks(kSoftwareOnly);
  if (const char* old = std::getenv("GST_PLUGIN_FEATURE_RANK"); old != nullptr && *old != '\0') {
    // An existing rank list is kept in front of the new one. If it already contains the whole
    // list, it stays unchanged, so a second call adds nothing.
    if (std::string_view(old).find(kSoftwareOnly) == std::string_view::npos)
      ranks = std::string(old) + "," + ranks;
    else
      ranks = old;
  }
  if (::setenv("GST_PLUGIN_FEATURE_RANK", ranks.c_str(), 1) != 0) {
    std::perror("failed to set GST_PLUGIN_FEATURE_RANK");
    std::abort();
  }

  const char* raw = std::getenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS");
  // A value that is not valid UTF-8 counts as empty and is replaced by the flag alone.
  std::string old = raw != nullptr && text::is_valid_utf8(raw) ? raw : "";
  auto updated = browser_arguments_with_switch(old);
  if (!updated) return;
  if (::setenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", updated->c_str(), 1) != 0) {
    std::perror("failed to set WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS");
    std::abort();
  }
  std::fputs("[video] hardware video encode DISABLED (software H.264)\n", stdout);
  std::fflush(stdout);
}

}  // namespace qxr
