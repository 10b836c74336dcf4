#include "platform/linux/pulse_connection.h"

#include <fmt/format.h>
#include <poll.h>

#include <cerrno>
#include <ctime>

#include <algorithm>
#include <limits>

namespace qxr::platform::pulse {
namespace {

std::string connect_error(std::string_view reason) {
  return fmt::format("Could not connect to the sound server: {}", reason);
}

// The result of one introspection query: its entries and whether the list
// has ended (or failed).
template <class T>
struct Query {
  std::vector<T> items;
  bool done = false;
  bool failed = false;
  // Called for each entry, then once with eol set.
  void take(const T* item, int eol) {
    if (eol < 0) failed = true;
    if (eol != 0) {
      done = true;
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
  s.map = i->channel_map;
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
  s.map = i->channel_map;
  s.monitor_source = text_or_empty(i->monitor_source_name);
  s.state = i->state;
  return s;
}

}  // namespace

// The main loop of a connection that its one thread runs itself. libpulse's
// own pa_mainloop is made to be woken from other threads: it writes to and
// drains a pipe each time an event changes, several times for each packet
// the server sends. This one never needs waking, so a pass costs one poll
// and the callbacks it runs.
class CallerLoop {
 public:
  CallerLoop() {
    api_.userdata = this;
    api_.io_new = &CallerLoop::io_new;
    api_.io_enable = [](pa_io_event* e, pa_io_event_flags_t events) { io(e)->events = events; };
    api_.io_free = [](pa_io_event* e) { io(e)->dead = true; };
    api_.io_set_destroy = [](pa_io_event* e, pa_io_event_destroy_cb_t cb) { io(e)->destroy = cb; };
    api_.time_new = &CallerLoop::time_new;
    api_.time_restart = [](pa_time_event* e, const timeval* tv) { timer(e)->set(tv); };
    api_.time_free = [](pa_time_event* e) { timer(e)->dead = true; };
    api_.time_set_destroy = [](pa_time_event* e, pa_time_event_destroy_cb_t cb) {
      timer(e)->destroy = cb;
    };
    api_.defer_new = &CallerLoop::defer_new;
    api_.defer_enable = [](pa_defer_event* e, int on) { defer(e)->enabled = on != 0; };
    api_.defer_free = [](pa_defer_event* e) { defer(e)->dead = true; };
    api_.defer_set_destroy = [](pa_defer_event* e, pa_defer_event_destroy_cb_t cb) {
      defer(e)->destroy = cb;
    };
    api_.quit = [](pa_mainloop_api*, int) {};
  }
  ~CallerLoop() {
    for (auto& e : ios_) e->dead = true;
    for (auto& e : timers_) e->dead = true;
    for (auto& e : defers_) e->dead = true;
    collect();
  }
  CallerLoop(const CallerLoop&) = delete;
  CallerLoop& operator=(const CallerLoop&) = delete;

  pa_mainloop_api* api() { return &api_; }

  // One pass: the enabled deferred work, then a poll of the descriptors for
  // at most `timeout_us` (negative: no limit; shortened to the next timer
  // and to none while deferred work remains), then the timers that are due
  // and the descriptors that are ready. `wake_fd` (when not negative) is
  // polled too, for reading, and ends the poll when it is readable; it runs
  // nothing. Answers the callbacks run, or -1 when the poll failed.
  int iterate(long long timeout_us, int wake_fd = -1) {
    int ran = 0;
    for (std::size_t i = 0, n = defers_.size(); i < n; ++i) {
      Defer* d = defers_[i].get();
      if (d->dead || !d->enabled) continue;
      d->cb(&api_, reinterpret_cast<pa_defer_event*>(d), d->userdata);
      ++ran;
    }
    for (auto& d : defers_)
      if (!d->dead && d->enabled) timeout_us = 0;
    pa_usec_t now = pa_rtclock_now();
    for (auto& t : timers_) {
      if (t->dead || !t->enabled) continue;
      long long left = t->when > now ? static_cast<long long>(t->when - now) : 0;
      if (timeout_us < 0 || left < timeout_us) timeout_us = left;
    }
    polled_.clear();
    fds_.clear();
    for (auto& e : ios_) {
      if (e->dead) continue;
      polled_.push_back(e.get());
      fds_.push_back({e->fd, to_poll(e->events), 0});
    }
    if (wake_fd >= 0) fds_.push_back({wake_fd, POLLIN, 0});
    timespec ts{static_cast<time_t>(timeout_us / 1000000),
                static_cast<long>(timeout_us % 1000000) * 1000};
    int r = ::ppoll(fds_.data(), fds_.size(), timeout_us < 0 ? nullptr : &ts, nullptr);
    if (r < 0 && errno != EINTR) {
      collect();
      return -1;
    }
    now = pa_rtclock_now();
    for (std::size_t i = 0, n = timers_.size(); i < n; ++i) {
      Timer* t = timers_[i].get();
      if (t->dead || !t->enabled || t->when > now) continue;
      t->enabled = false;
      t->cb(&api_, reinterpret_cast<pa_time_event*>(t), &t->tv, t->userdata);
      ++ran;
    }
    for (std::size_t i = 0; r > 0 && i < polled_.size(); ++i) {
      Io* e = polled_[i];
      if (fds_[i].revents == 0 || e->dead) continue;
      e->cb(&api_, reinterpret_cast<pa_io_event*>(e), e->fd, from_poll(fds_[i].revents),
            e->userdata);
      ++ran;
    }
    collect();
    return ran;
  }

 private:
  struct Io {
    int fd;
    pa_io_event_flags_t events;
    pa_io_event_cb_t cb;
    void* userdata;
    pa_io_event_destroy_cb_t destroy = nullptr;
    bool dead = false;
  };
  struct Timer {
    pa_time_event_cb_t cb;
    void* userdata;
    pa_time_event_destroy_cb_t destroy = nullptr;
    bool dead = false;
    bool enabled = false;
    pa_usec_t when = 0;  // on the monotonic clock of pa_rtclock_now
    timeval tv{};
    // libpulse marks a time on its monotonic clock with this bit in
    // tv_usec; any other time is on the wall clock.
    static constexpr long kMonotonic = 1L << 30;
    void set(const timeval* t) {
      enabled = t != nullptr;
      if (t == nullptr) return;
      tv = *t;
      if ((t->tv_usec & kMonotonic) != 0) {
        timeval plain = *t;
        plain.tv_usec &= ~kMonotonic;
        when = pa_timeval_load(&plain);
      } else {
        timeval wall{};
        pa_gettimeofday(&wall);
        pa_usec_t at = pa_timeval_load(t), wall_now = pa_timeval_load(&wall);
        pa_usec_t mono_now = pa_rtclock_now();
        when = at > wall_now ? mono_now + (at - wall_now) : mono_now;
      }
    }
  };
  struct Defer {
    pa_defer_event_cb_t cb;
    void* userdata;
    pa_defer_event_destroy_cb_t destroy = nullptr;
    bool dead = false;
    bool enabled = true;
  };

  static CallerLoop* self(pa_mainloop_api* a) { return static_cast<CallerLoop*>(a->userdata); }
  static Io* io(pa_io_event* e) { return reinterpret_cast<Io*>(e); }
  static Timer* timer(pa_time_event* e) { return reinterpret_cast<Timer*>(e); }
  static Defer* defer(pa_defer_event* e) { return reinterpret_cast<Defer*>(e); }

  static pa_io_event* io_new(pa_mainloop_api* a, int fd, pa_io_event_flags_t events,
                             pa_io_event_cb_t cb, void* userdata) {
    auto& list = self(a)->ios_;
    list.push_back(std::make_unique<Io>(Io{fd, events, cb, userdata}));
    return reinterpret_cast<pa_io_event*>(list.back().get());
  }
  static pa_time_event* time_new(pa_mainloop_api* a, const timeval* tv, pa_time_event_cb_t cb,
                                 void* userdata) {
    auto& list = self(a)->timers_;
    list.push_back(std::make_unique<Timer>(Timer{cb, userdata}));
    list.back()->set(tv);
    return reinterpret_cast<pa_time_event*>(list.back().get());
  }
  static pa_defer_event* defer_new(pa_mainloop_api* a, pa_defer_event_cb_t cb, void* userdata) {
    auto& list = self(a)->defers_;
    list.push_back(std::make_unique<Defer>(Defer{cb, userdata}));
    return reinterpret_cast<pa_defer_event*>(list.back().get());
  }

  static short to_poll(pa_io_event_flags_t f) {
    return static_cast<short>(
        ((f & PA_IO_EVENT_INPUT) ? POLLIN : 0) | ((f & PA_IO_EVENT_OUTPUT) ? POLLOUT : 0) |
        ((f & PA_IO_EVENT_ERROR) ? POLLERR : 0) | ((f & PA_IO_EVENT_HANGUP) ? POLLHUP : 0));
  }
  static pa_io_event_flags_t from_poll(short f) {
    return static_cast<pa_io_event_flags_t>(
        ((f & POLLIN) ? PA_IO_EVENT_INPUT : 0) | ((f & POLLOUT) ? PA_IO_EVENT_OUTPUT : 0) |
        ((f & POLLERR) ? PA_IO_EVENT_ERROR : 0) | ((f & POLLHUP) ? PA_IO_EVENT_HANGUP : 0));
  }

  // Takes the freed events out of `list`, then runs their destroy
  // callbacks (which may free or add events); answers whether any went.
  template <class E, class P>
  bool sweep(std::vector<std::unique_ptr<E>>& list) {
    std::vector<std::unique_ptr<E>> gone;
    for (auto& e : list)
      if (e->dead) gone.push_back(std::move(e));
    if (gone.empty()) return false;
    std::erase(list, nullptr);
    for (auto& e : gone)
      if (e->destroy != nullptr) e->destroy(&api_, reinterpret_cast<P*>(e.get()), e->userdata);
    return true;
  }
  void collect() {
    for (bool more = true; more;) {
      more = sweep<Io, pa_io_event>(ios_);
      more = sweep<Timer, pa_time_event>(timers_) || more;
      more = sweep<Defer, pa_defer_event>(defers_) || more;
    }
  }

  pa_mainloop_api api_{};
  std::vector<std::unique_ptr<Io>> ios_;
  std::vector<std::unique_ptr<Timer>> timers_;
  std::vector<std::unique_ptr<Defer>> defers_;
  std::vector<Io*> polled_;
  std::vector<pollfd> fds_;
};

Result<std::unique_ptr<Connection>> Connection::connect(std::string_view client_name,
                                                        Clock::time_point deadline, Cancel cancel) {
  std::unique_ptr<Connection> c(new Connection());
  c->cancel_ = cancel;
  c->loop_ = std::make_unique<CallerLoop>();
  std::string name(client_name);
  c->context_ = pa_context_new(c->api(), name.c_str());
  if (c->context_ == nullptr) return Err("cannot create the context");
  if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return Err(c->error_text());
  bool settled = c->wait_until(
      [&] {
        auto state = pa_context_get_state(c->context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
      },
      deadline);
  if (!settled) return Err(pa_strerror(PA_ERR_TIMEOUT));
  if (pa_context_get_state(c->context_) != PA_CONTEXT_READY) return Err(c->error_text());
  return c;
}

Result<std::unique_ptr<Connection>> Connection::open(std::string_view client_name,
                                                     std::chrono::milliseconds timeout,
                                                     Cancel cancel) {
  auto c = connect(client_name, Clock::now() + timeout, cancel);
  if (!c) return Err(connect_error(c.error().message()));
  return std::move(c).value();
}

Connection::~Connection() {
  if (context_ == nullptr) return;
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
}

pa_mainloop_api* Connection::api() const {
  return loop_->api();
}

namespace {
// How often a wait that can be cancelled looks at its flag when it has no
// wake descriptor to poll.
constexpr long long kCancelCheckUs = 50000;
}  // namespace

Clock::time_point Connection::cut(Clock::time_point deadline) {
  if (!cancel_.requested()) return deadline;
  if (!cancel_seen_) cancel_seen_ = Clock::now();
  return std::min(deadline, *cancel_seen_ + cancel_.grace);
}

bool Connection::wait_until(const std::function<bool()>& done, Clock::time_point deadline) {
  // One pass of the loop at a time, each bounded by what is left; the
  // loop's own timers shorten a pass as they need. Until the cancel is
  // seen, a pass also polls its wake descriptor, or without one is cut
  // into slices that look at the flag between them; once it is seen, only
  // the grace is left, which bounds the passes itself.
  if (done()) return true;
  for (;;) {
    auto until = cut(deadline);
    long long left = -1;
    if (until != kNoDeadline) {
      left = std::chrono::ceil<std::chrono::microseconds>(until - Clock::now()).count();
      if (left <= 0) return done();
    }
    const bool watching = cancel_.flag != nullptr && !cancel_seen_;
    const int wake = watching ? cancel_.wake_fd : -1;
    if (watching && wake < 0 && (left < 0 || left > kCancelCheckUs)) left = kCancelCheckUs;
    if (loop_->iterate(left, wake) < 0) return done();
    if (done()) return true;
  }
}

void Connection::sleep_until(Clock::time_point deadline) {
  for (;;) {
    if (cancel_.requested()) return;
    long long left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    if (cancel_.flag != nullptr && cancel_.wake_fd < 0) left = std::min(left, kCancelCheckUs);
    timespec ts{static_cast<time_t>(left / 1000000), static_cast<long>(left % 1000000) * 1000};
    pollfd wake{cancel_.wake_fd, POLLIN, 0};
    // A negative descriptor is left out of the poll: a plain sleep.
    if (cancel_.flag == nullptr) wake.fd = -1;
    ::ppoll(&wake, 1, &ts, nullptr);
  }
}

void Connection::dispatch_pending() {
  for (int pass = 0; pass < 256; ++pass)
    if (loop_->iterate(0) <= 0) return;
}

std::string Connection::error_text() const {
  return pa_strerror(pa_context_errno(context_));
}

Status Connection::finish(pa_operation* op, std::string_view what,
                          std::optional<Clock::time_point> deadline) {
  if (op == nullptr) return Err(fmt::format("{}: {}", what, error_text()));
  bool ended = wait_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; },
                          deadline.value_or(Clock::now() + kConnectTimeout));
  if (!ended) pa_operation_cancel(op);
  pa_operation_unref(op);
  if (!ended) return Err(fmt::format("{}: {}", what, pa_strerror(PA_ERR_TIMEOUT)));
  return {};
}

Result<ServerInfo> Connection::server_info() {
  struct State {
    std::optional<ServerInfo> info;
  } state;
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
Result<Query<Info>> run_query(Connection& c, Start start, const std::string& what,
                              std::optional<Clock::time_point> deadline = std::nullopt) {
  Query<Info> query;
  QXR_TRY_STATUS(c.finish(start(static_cast<void*>(&query)), what, deadline));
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

Result<std::vector<SinkInfo>> Connection::sinks(std::optional<Clock::time_point> deadline) {
  const std::string what = "Could not list the sound server's sinks";
  auto query = run_query<SinkInfo>(
      *this,
      [&](void* q) {
        return pa_context_get_sink_info_list(context_, collect<SinkInfo, pa_sink_info, sink_of>, q);
      },
      what, deadline);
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
