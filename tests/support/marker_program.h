// Small stand-in programs for tests of the restart scripts: a "/bin/sh" program that, when started,
// records a tag, the path it was started as and its working folder in a marker file (written whole,
// then renamed into place), so a test can wait for the marker instead of for time. Also waits for
// the states a restarted launcher leaves: a file's text and a program no longer running.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "support/files.h"
#include "support/processes.h"

namespace velmor::test {

namespace fs = std::filesystem;

struct MarkerProgram {
  std::string tag, started_as, cwd;
};

// The program's text. `marker` must not hold a single quote.
inline std::string marker_program_text(const fs::path& marker, const std::string& tag) {
  const std::string m = "'" + marker.string() + "'";
  return "#!/bin/sh\nprintf '%s\\n%s\\n%s\\n' '" + tag + "' \"$0\" \"$(pwd -P)\" > " + m +
         ".tmp && mv " + m + ".tmp " + m + "\n";
}

inline void write_marker_program(const fs::path& at, const fs::path& marker, const std::string& tag) {
  write_file(at, marker_program_text(marker, tag));
  fs::permissions(at, fs::perms(0755));
}

// Waits (up to `limit`) for the marker and answers what it says.
inline std::optional<MarkerProgram> wait_marker(const fs::path& marker,
                                                std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(marker)) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string text = read_file(marker);
  MarkerProgram out;
  std::size_t a = text.find('\n'), b = text.find('\n', a + 1), c = text.find('\n', b + 1);
  if (a == std::string::npos || b == std::string::npos || c == std::string::npos) return std::nullopt;
  out.tag = text.substr(0, a);
  out.started_as = text.substr(a + 1, b - a - 1);
  out.cwd = text.substr(b + 1, c - b - 1);
  return out;
}

// Waits (up to `limit`) until the file at `path` holds exactly `text`.
inline bool wait_file_text(const fs::path& path, const std::string& text,
                           std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (read_file(path) != text) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Waits (up to `limit`) until no process runs `exe`.
inline bool wait_not_running(const fs::path& exe, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!running(exe).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace velmor::test
