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

namespace {

// The introspection callback of one list: each entry converted and kept.
template <class Info, class Raw, Info (*Convert)(const Raw*)>
void collect(pa_context*, const Raw* item, int eol, void* q) {
  auto* query = static_cast<Query<Info>*>(q);
  if (eol == 0 && item != nullptr) {
    Info info = Convert(item);
    query->take(&info, 0);
  } else {
    query->take(nullptr, eol);
  }
}

// Runs one query under the lock; `start` begins it with the callback's data.
template <class Info, class Start>
Result<Query<Info>> run_query(Connection& c, Start start, const std::string& what) {
  Query<Info> query(&c);
  Connection::Lock lock(c);
  QXR_TRY_STATUS(c.finish(start(static_cast<void*>(&query)), what));
  return query;
}

// The whole list, or an error when it broke off.
template <class Info>
Result<std::vector<Info>> all_of(Connection& c, Result<Query<Info>> query,
                                 const std::string& what) {
  if (!query) return std::move(query).error();
  if (query->failed || !query->done) return Err(what + ": " + c.error_text());
  return std::move(query->items);
}

// The one entry of a look-up by name; none when the server knows no such
// name ("No such entity").
template <class Info>
Result<std::optional<Info>> one_of(Connection& c, Result<Query<Info>> query,
                                   const std::string& what) {
  if (!query) return std::move(query).error();
  if (!query->items.empty()) return std::optional<Info>(query->items.front());
  if (query->failed && pa_context_errno(c.context()) != PA_ERR_NOENTITY)
    return Err(what + ": " + c.error_text());
  return std::optional<Info>();
}

}  // namespace

Result<std::vector<SourceInfo>> Connection::sources() {
  const std::string what = "Could not list the sound server's sources";
  auto query = run_query<SourceInfo>(
      *this,
      [&](void* q) {
        return pa_context_get_source_info_list(context_,
                                               collect<SourceInfo, pa_source_info, source_of>, q);
      },
      what);
  return all_of(*this, std::move(query), what);
}

Result<std::vector<SinkInfo>> Connection::sinks() {
  const std::string what = "Could not list the sound server's sinks";
  auto query = run_query<SinkInfo>(
      *this,
      [&](void* q) {
        return pa_context_get_sink_info_list(context_, collect<SinkInfo, pa_sink_info, sink_of>, q);
      },
      what);
  return all_of(*this, std::move(query), what);
}

Result<std::optional<SourceInfo>> Connection::source(const std::string& name) {
  const std::string what = "Could not read the source " + name;
  auto query = run_query<SourceInfo>(
      *this,
      [&](void* q) {
        return pa_context_get_source_info_by_name(
            context_, name.c_str(), collect<SourceInfo, pa_source_info, source_of>, q);
      },
      what);
  return one_of(*this, std::move(query), what);
}

Result<std::optional<SinkInfo>> Connection::sink(const std::string& name) {
  const std::string what = "Could not read the sink " + name;
  auto query = run_query<SinkInfo>(
      *this,
      [&](void* q) {
        return pa_context_get_sink_info_by_name(context_, name.c_str(),
                                                collect<SinkInfo, pa_sink_info, sink_of>, q);
      },
      what);
  return one_of(*this, std::move(query), what);
}

}  // namespace qxr::platform::pulse
