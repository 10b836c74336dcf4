// Runs the headless driver with calls answered one after the other: task
// commands run concurrently, so each call is sent once the one before it
// has been answered.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/drive.h"

namespace qxr::testing {

inline DriveResult drive_in_order(const std::vector<std::string>& lines,
                                  const DriveOptions& options) {
  DriveProcess process(options);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    process.send(lines[i]);
    EXPECT_TRUE(process.wait_replies(i + 1)) << lines[i];
  }
  return process.wait();
}

}  // namespace qxr::testing
