// The launcher's own icons, built into the program from icons/ (PNG files, one per size).
#pragma once

#include <span>
#include <string_view>

namespace velmor::platform {

struct IconImage {
  int size;               // width and height in pixels
  std::string_view png;   // the file's bytes
};

// Smallest first.
std::span<const IconImage> launcher_icons();

}  // namespace velmor::platform
