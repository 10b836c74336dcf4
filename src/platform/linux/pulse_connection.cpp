#include "platform/linux/pulse_connection.h"

#include <fmt/format.h>

namespace qxr::platform::pulse {
namespace {

std::string connect_error(std::string_view reason) {
  return fmt::format("Could not connect to the sound server: {}", reason);
}

// The result of one introspection query: its entries and whether the list
// has ended (or failed).
template <class T>
struct Query {
  explicit Query(Connection* c) : connection(c) {}
  Connection* connection;
  std::vector<T> items;
  bool done = false;
  bool failed = false;
  // Called for each entry, then once with eol set.
  void take(const T* item, int eol) {
    if (eol < 0) failed = true;
    if (eol != 0) {
      done = true;
      connection->signal();
      return;
    }
    if (item != nullptr) items.push_back(*item);
  }
};

std::string text_or_empty(const char* s) {
  return s != nullptr ? std::string(s) : std::string();
}

SourceInfo source_of(const pa_source_info* i) {
  SourceInfo s;
  s.index = i->index;
  s.name = text_or_empty(i->name);
  s.description = text_or_empty(i->description);
  s.spec = i->sample_spec;
  s.monitor_of_sink = i->monitor_of_sink;
  s.state = i->state;
  return s;
}

SinkInfo sink_of(const pa_sink_info* i) {
  SinkInfo s;
  s.index = i->index;
  s.name = text_or_empty(i->name);
  s.description = text_or_empty(i->description);
  s.spec = i->sample_spec;
  s.monitor_source = text_or_empty(i->monitor_source_name);
  s.state = i->state;
  return s;
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::open(std::string_view client_name,
                                                     std::chrono::milliseconds timeout) {
  std::unique_ptr<Connection> c(new Connection());
  c->loop_ = pa_threaded_mainloop_new();
  if (c->loop_ == nullptr) return Err(connect_error("cannot create the main loop"));
  std::string name(client_name);
  c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), name.c_str());
  if (c->context_ == nullptr) return Err(connect_error("cannot create the context"));
  pa_context_set_state_callback(
      c->context_, [](pa_context*, void* self) { static_cast<Connection*>(self)->signal(); },
      c.get());
  if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return Err(connect_error(c->error_text()));
  if (pa_threaded_mainloop_start(c->loop_) < 0)
    return Err(connect_error("cannot start the main loop"));
  c->started_ = true;

  Lock lock(*c);
  bool settled = c->wait_for(
      [&] {
        auto state = pa_context_get_state(c->context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
      },
      timeout);
  if (!settled) return Err(connect_error(pa_strerror(PA_ERR_TIMEOUT)));
  if (pa_context_get_state(c->context_) != PA_CONTEXT_READY)
    return Err(connect_error(c->error_text()));
  // From here on a state change (the server going away) only wakes waiters.
  return c;
}

Connection::~Connection() {
  if (context_ != nullptr) {
    if (started_) pa_threaded_mainloop_lock(loop_);
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    if (started_) pa_threaded_mainloop_unlock(loop_);
  }
  if (loop_ != nullptr) {
    if (started_) pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
}

bool Connection::wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  if (done()) return true;
  struct Timer {
    Connection* c;
    bool fired = false;
  } timer{this, false};
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  timeval when{};
  pa_gettimeofday(&when);
  pa_timeval_add(&when, static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC);
  pa_time_event* event = api->time_new(
      api, &when,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* t) {
        auto* self = static_cast<Timer*>(t);
        self->fired = true;
        self->c->signal();
      },
      &timer);
  while (!done() && !timer.fired) pa_threaded_mainloop_wait(loop_);
  api->time_free(event);
  return done();
}

std::string Connection::error_text() const {
  return pa_strerror(pa_context_errno(context_));
}

Status Connection::finish(pa_operation* op, std::string_view what) {
  if (op == nullptr) return Err(fmt::format("{}: {}", what, error_text()));
  bool ended =
      wait_for([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, kConnectTimeout);
  if (!ended) pa_operation_cancel(op);
  pa_operation_unref(op);
  if (!ended) return Err(fmt::format("{}: {}", what, pa_strerror(PA_ERR_TIMEOUT)));
  return {};
}

Result<ServerInfo> Connection::server_info() {
  struct State {
    Connection* c;
    std::optional<ServerInfo> info;
  } state{this, std::nullopt};
  Lock lock(*this);
  pa_operation* op = pa_context_get_server_info(
      context_,
      [](pa_context*, const pa_server_info* i, void* s) {
        auto* st = static_cast<State*>(s);
        ServerInfo info;
        if (i != nullptr) {
          info.default_sink = text_or_empty(i->default_sink_name);
          info.default_source = text_or_empty(i->default_source_name);
        }
        st->info = info;
        st->c->signal();
      },
      &state);
  QXR_TRY_STATUS(finish(op, "Could not read the sound server's information"));
  if (!state.info) return Err("Could not read the sound server's information: " + error_text());
  return *state.info;
}

Result<std::vector<SourceInfo>> Connection::sources() {
  Query<SourceInfo> query(this);
  Lock lock(*this);
  pa_operation* op = pa_context_get_source_info_list(
      context_,
      [](pa_context*, const pa_source_info* i, int eol, void* q) {
        auto* query = static_cast<Query<SourceInfo>*>(q);
        SourceInfo info;
        if (eol == 0 && i != nullptr) info = source_of(i);
        query->take(eol == 0 && i != nullptr ? &info : nullptr, eol);
      },
      &query);
  QXR_TRY_STATUS(finish(op, "Could not list the sound server's sources"));
  if (query.failed || !query.done)
    return Err("Could not list the sound server's sources: " + error_text());
  return std::move(query.items);
}

Result<std::vector<SinkInfo>> Connection::sinks() {
  Query<SinkInfo> query(this);
  Lock lock(*this);
  pa_operation* op = pa_context_get_sink_info_list(
      context_,
      [](pa_context*, const pa_sink_info* i, int eol, void* q) {
        auto* query = static_cast<Query<SinkInfo>*>(q);
        SinkInfo info;
        if (eol == 0 && i != nullptr) info = sink_of(i);
        query->take(eol == 0 && i != nullptr ? &info : nullptr, eol);
      },
      &query);
  QXR_TRY_STATUS(finish(op, "Could not list the sound server's sinks"));
  if (query.failed || !query.done)
    return Err("Could not list the sound server's sinks: " + error_text());
  return std::move(query.items);
}

Result<std::optional<SourceInfo>> Connection::source(const std::string& name) {
  Query<SourceInfo> query(this);
  Lock lock(*this);
  pa_operation* op = pa_context_get_source_info_by_name(
      context_, name.c_str(),
      [](pa_context*, const pa_source_info* i, int eol, void* q) {
        auto* query = static_cast<Query<SourceInfo>*>(q);
        SourceInfo info;
        if (eol == 0 && i != nullptr) info = source_of(i);
        query->take(eol == 0 && i != nullptr ? &info : nullptr, eol);
      },
      &query);
  QXR_TRY_STATUS(finish(op, "Could not read the source " + name));
  // A name the server does not know ends the list with "No such entity".
  if (query.items.empty()) {
    if (query.failed && pa_context_errno(context_) != PA_ERR_NOENTITY)
      return Err("Could not read the source " + name + ": " + error_text());
    return std::optional<SourceInfo>();
  }
  return std::optional<SourceInfo>(query.items.front());
}

Result<std::optional<SinkInfo>> Connection::sink(const std::string& name) {
  Query<SinkInfo> query(this);
  Lock lock(*this);
  pa_operation* op = pa_context_get_sink_info_by_name(
      context_, name.c_str(),
      [](pa_context*, const pa_sink_info* i, int eol, void* q) {
        auto* query = static_cast<Query<SinkInfo>*>(q);
        SinkInfo info;
        if (eol == 0 && i != nullptr) info = sink_of(i);
        query->take(eol == 0 && i != nullptr ? &info : nullptr, eol);
      },
      &query);
  QXR_TRY_STATUS(finish(op, "Could not read the sink " + name));
  if (query.items.empty()) {
    if (query.failed && pa_context_errno(context_) != PA_ERR_NOENTITY)
      return Err("Could not read the sink " + name + ": " + error_text());
    return std::optional<SinkInfo>();
  }
  return std::optional<SinkInfo>(query.items.front());
}

}  // namespace qxr::platform::pulse
