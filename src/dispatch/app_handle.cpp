/*
 * Keeps one process-wide AppHandle copy, published by the first set_app_handle call and read
 * without locking afterwards.
 */
#include "dispatch/app_handle.h"

#include <atomic>

namespace qxr {
namespace {
std::atomic<const AppHandle*> g_app_handle{nullptr};
}  // namespace

void set_app_handle(const AppHandle& handle) {
  auto* copy = new AppHandle(handle);  // lives for the process
  const AppHandle* expected = nullptr;
  // A caller that finds the cell already set deletes its own copy.
  if (!g_app_handle.compare_exchange_strong(expected, copy)) delete copy;
}

const AppHandle* app_handle() {
  return g_app_handle.load(std::memory_order_acquire);
}

}  // namespace qxr
