// Command dispatch: the table of every command the page may call, the
// argument readers and the exactly-once reply.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "dispatch/app_handle.h"

namespace qxr {

using Bytes = std::vector<std::uint8_t>;

// A call's body: a JSON object of arguments or raw bytes.
class Body {
 public:
  Body() : v_(Json::object()) {}
  Body(Json json) : v_(std::move(json)) {}     // NOLINT
  Body(Bytes bytes) : v_(std::move(bytes)) {}  // NOLINT
  Body(Body&&) = default;
  Body& operator=(Body&&) = default;
  Body(const Body&) = default;
  Body& operator=(const Body&) = default;
  ~Body() {
    if (!is_bytes()) json::release(std::get<0>(v_));
  }
  bool is_bytes() const { return v_.index() == 1; }
  const Json& json() const { return std::get<0>(v_); }
  const Bytes& bytes() const { return std::get<1>(v_); }
  Bytes& bytes() { return std::get<1>(v_); }

 private:
  std::variant<Json, Bytes> v_;
};

// Answers one call exactly once, with a JSON value or an error text. Later
// answers are ignored. A reply dropped unanswered answers with an error, so
// the page never waits for ever.
class Reply {
 public:
  using Sink = std::function<void(Result<Json>)>;
  Reply() = default;
  explicit Reply(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

  void answer(Result<Json> result) const;
  void ok(Json value) const { answer(std::move(value)); }
  void err(std::string text) const { answer(Err(std::move(text))); }
  // Gives the call up without answering: the shell answers it.
  void release() const;
  bool answered() const { return !state_ || state_->done.load(); }

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    ~State();
    Sink sink;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<State> state_;
};

struct Call {
  std::string name;
  Body body;
  Reply reply;
  AppHandle app;
};

// Reads page arguments from a call's body. Every failure is the complete
// argument error: "invalid args `KEY` for command `NAME`: REASON".
class Args {
 public:
  explicit Args(const Call& call) : call_(call) {}

  // A required argument: present, not null, of T's JSON type.
  template <class T>
  Result<T> req(std::string_view key) const {
    QXR_TRY(const Json* v, find(key));
    if (v == nullptr)
      return fail(key, "command " + call_.name + " missing required key " + std::string(key));
    auto r = json::get<T>(*v);
    if (!r) return fail(key, r.error().message());
    return std::move(r).value();
  }
  // An optional argument: missing and null both read as absent.
  template <class T>
  Result<std::optional<T>> opt(std::string_view key) const {
    QXR_TRY(const Json* v, find(key));
    if (v == nullptr || v->is_null()) return std::optional<T>();
    auto r = json::get<T>(*v);
    if (!r) return fail(key, r.error().message());
    return std::optional<T>(std::move(r).value());
  }

 private:
  // The member, null when missing; an error for a raw-byte body.
  Result<const Json*> find(std::string_view key) const;
  Error fail(std::string_view key, const std::string& reason) const;
  const Call& call_;
};

// The answer of a command whose body threw instead of returning: "command
// NAME failed: WHAT" (the exception's text, or "an unknown exception").
// The dispatcher and the plug-in table answer it rather than letting the
// exception end the process.
std::string command_failure(std::string_view name, const std::exception_ptr& error);

// Runs `body` and returns its result, or command_failure when it throws.
Result<Json> run_guarded(std::string_view name, const std::function<Result<Json>()>& body);

enum class Runs { Inline, Task };

struct CommandInfo {
  std::string_view name;
  Runs runs;
};

// The 46 commands of the system, in table order.
const std::array<CommandInfo, 46>& command_table();

// A command's body. It reads its arguments and returns its answer; a failure
// is the error text the page receives. A task command that answers later
// moves the reply out of its call (std::exchange(call.reply, Reply())); what
// it returns then goes to the emptied reply and is ignored.
using Handler = std::function<Result<Json>(Call&)>;

class Dispatcher {
 public:
  // Installs the handler of one command of the table. A name outside the
  // table is a programming error (aborts).
  void handle(std::string_view name, Handler handler);

  // Takes one call. Inline commands have answered when this returns; task
  // commands have been queued on the run-time, or answered their error when
  // it can run none. A handler that throws is answered with
  // command_failure. Unknown names and commands without a handler release
  // the call and answer false.
  bool dispatch(Call call) const;

 private:
  struct Entry {
    Runs runs;
    Handler handler;
  };
  std::array<Entry, 46> entries_{};
};

}  // namespace qxr
