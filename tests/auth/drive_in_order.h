// Runs the headless driver with calls answered one after the other: task
// commands run concurrently, so each call is sent once the one before it
// has been answered.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "fixtures/drive.h"
#include "fixtures/time_scale.h"

namespace qxr::testing {

// With `until_event`, waits after the last reply until an event of that
// name has arrived too (a background task's report).
inline DriveResult drive_in_order(const std::vector<std::string>& lines,
                                  const DriveOptions& options,
                                  const std::string& until_event = "") {
  DriveProcess process(options);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    process.send(lines[i]);
    EXPECT_TRUE(process.wait_replies(i + 1)) << lines[i];
  }
  auto arrived = [&] {
    for (const auto& e : process.so_far().events)
      if (e.name == until_event) return true;
    return false;
  };
  if (!until_event.empty()) {
    const auto until = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(20));
    // Reading on while no reply is due lets the events in.
    while (!arrived() && std::chrono::steady_clock::now() < until)
      process.wait_replies(SIZE_MAX, std::chrono::milliseconds(50));
    EXPECT_TRUE(arrived()) << "no " << until_event << " event: " << process.so_far().out;
  }
  return process.wait();
}

}  // namespace qxr::testing
