#include "core/startup_gate.h"

#include <condition_variable>
#include <mutex>

namespace qxr::startup_gate {
namespace {

struct Gate {
  std::mutex m;
  std::condition_variable opened;
  bool closed = false;  // guarded by m
};

Gate& gate() {
  static Gate* g = new Gate();  // waited on by detached threads until the end
  return *g;
}

}  // namespace

void close() {
  Gate& g = gate();
  std::lock_guard lock(g.m);
  g.closed = true;
}

void open() {
  Gate& g = gate();
  {
    std::lock_guard lock(g.m);
    g.closed = false;
  }
  g.opened.notify_all();
}

bool wait(std::chrono::milliseconds limit) {
  Gate& g = gate();
  std::unique_lock lock(g.m);
  return g.opened.wait_for(lock, limit, [&] { return !g.closed; });
}

}  // namespace qxr::startup_gate
