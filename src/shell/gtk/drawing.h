// How the web view draws on the machine it runs on, chosen once before the first view is made.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmor::shell {

enum class DrawingWay {
  kAsSet,     // the player set a variable of the web engine's: it decides, we add nothing
  kGpu,       // the engine's own way: composited by the GPU
  kSoftware,  // no GPU: the page is painted by the CPU, without compositing
};

// One display device as EGL lists it.
struct EglDevice {
  bool software = false;  // Mesa's software device (llvmpipe)
  std::string node;       // its DRM node ("" for none)
};

struct DrawingChoice {
  DrawingWay way = DrawingWay::kGpu;
  std::string why;
};

// `engine_variables`: the "WEBKIT_..." variables set in the environment, as NAME=VALUE;
// `devices`: what EGL lists, or nothing when it cannot list them.
DrawingChoice decide_drawing(const std::vector<std::string>& engine_variables,
                             const std::optional<std::vector<EglDevice>>& devices);

// The choice for this process: its environment and the devices EGL lists (that enumeration reads
// the system's device list only; no driver is loaded).
DrawingChoice choose_drawing();

// The line said once on the error stream at start (without its line end).
std::string drawing_line(const DrawingChoice& choice);

}  // namespace velmor::shell
