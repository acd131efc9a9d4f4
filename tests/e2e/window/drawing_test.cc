// How the shell chooses the web view's way of drawing from the environment and EGL's devices.
#include <gtest/gtest.h>

#include "shell/gtk/drawing.h"

namespace velmor::shell {
namespace {

TEST(Drawing, ChoosesFromThePlayersVariablesThenTheDevices) {
  const EglDevice gpu{.software = false, .node = "/dev/dri/renderD128"};
  const EglDevice llvmpipe{.software = true, .node = ""};
  // Not a software device, but without a node it does not count as a GPU either.
  const EglDevice no_node{.software = false, .node = ""};
  struct Case {
    const char* name;
    std::vector<std::string> vars;
    // An empty list and no list differ: a listing that finds nothing leads to software drawing,
    // while nullopt, when EGL cannot list, keeps the GPU way.
    std::optional<std::vector<EglDevice>> devices;
    DrawingWay way;
    // A fragment the reason must contain, so its wording can change around it.
    const char* why_has;
  };
  const Case cases[] = {
      {"software device only", {}, std::vector{llvmpipe}, DrawingWay::kSoftware, "software"},
      {"no device at all", {}, std::vector<EglDevice>{}, DrawingWay::kSoftware, "no GPU"},
      {"a device without a DRM node", {}, std::vector{no_node, llvmpipe}, DrawingWay::kSoftware, "no GPU"},
      {"a GPU beside the software device", {}, std::vector{llvmpipe, gpu}, DrawingWay::kGpu, "renderD128"},
      {"EGL cannot list", {}, std::nullopt, DrawingWay::kGpu, "EGL"},
      // Whatever the machine, the player's own variable (even one keeping the engine's way) wins.
      {"player's variable, no GPU", {"WEBKIT_DISABLE_DMABUF_RENDERER=0"}, std::vector{llvmpipe},
       DrawingWay::kAsSet, "WEBKIT_DISABLE_DMABUF_RENDERER=0"},
      {"player's variables, a GPU", {"WEBKIT_DISABLE_COMPOSITING_MODE=1", "WEBKIT_X=2"}, std::vector{gpu},
       DrawingWay::kAsSet, "WEBKIT_DISABLE_COMPOSITING_MODE=1 WEBKIT_X=2"},
  };
  // The reason is checked twice, in the choice itself and in the printed line, so the line cannot
  // drop or reword it.
  for (const Case& c : cases) {
    const DrawingChoice choice = decide_drawing(c.vars, c.devices);
    EXPECT_EQ(choice.way, c.way) << c.name;
    EXPECT_NE(choice.why.find(c.why_has), std::string::npos) << c.name << ": " << choice.why;
    const std::string line = drawing_line(choice);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // check.
    EXPECT_EQ(line.rfind("velmor: drawing: ", 0), 0u) << line;
    EXPECT_NE(line.find(choice.why), std::string::npos) << line;
    // Even a newline at the end fails here, so ending the line is left to whoever prints it.
    EXPECT_EQ(line.find('\n'), std::string::npos) << "one line: " << line;
  }
}

}  // namespace
}  // namespace velmor::shell
