/*
 * Picks how the web view draws and words that choice for the error stream. choose_drawing()
 * gathers two facts, the engine's environment variables and EGL's device list, and hands them to
 * decide_drawing(), which reads nothing from the system itself and so gives the same answer for
 * the same input. A set variable wins over everything, and an unknown device list keeps the GPU
 * way; painting by the CPU is what remains when a list exists but holds no usable GPU.
 */
#include "shell/gtk/drawing.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <glib.h>

#include <array>
#include <cstring>

namespace velmor::shell {

DrawingChoice decide_drawing(const std::vector<std::string>& engine_variables,
                             const std::optional<std::vector<EglDevice>>& devices) {
  if (!engine_variables.empty()) {
    std::string set;
    for (const std::string& v : engine_variables) set += (set.empty() ? "" : " ") + v;
    return {DrawingWay::kAsSet, "the environment sets " + set};
  }
  // Without a list the machine is not known to lack a GPU: the engine's own way stays.
  if (!devices) return {DrawingWay::kGpu, "EGL lists no devices here; the engine's own way"};
  // A GPU needs both signs: not marked as software, and a device node to open. The first such
  // device decides; an empty list falls through to the CPU.
  for (const EglDevice& d : *devices) {
    if (!d.software && !d.node.empty()) return {DrawingWay::kGpu, "GPU at " + d.node};
  }
  // Composited by llvmpipe, every frame of the page's animations costs several cores; painted by
  // the CPU without compositing, a small fraction of one.
  return {DrawingWay::kSoftware, "no GPU, the only EGL device is Mesa's software renderer"};
}

namespace {

std::vector<std::string> engine_variables() {
  std::vector<std::string> out;
  gchar** env = g_get_environ();
  for (gchar** e = env; e != nullptr && *e != nullptr; ++e) {
    // The 7 is the length of "WEBKIT_", so only the start of the name is compared. The strings are
    // copied into `out` before g_strfreev() frees the list.
    if (std::strncmp(*e, "WEBKIT_", 7) == 0) out.emplace_back(*e);
  }
  g_strfreev(env);
  return out;
}

std::optional<std::vector<EglDevice>> egl_devices() {
  // Without a display this asks for the client extensions, which needs no connection. Each early
  // nullopt below means "not known", which decide_drawing() treats differently from an empty list.
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (client == nullptr || std::strstr(client, "EGL_EXT_device_enumeration") == nullptr ||
      std::strstr(client, "EGL_EXT_device_query") == nullptr) {
    return std::nullopt;
  }
  auto query_devices =
      reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
  auto query_string =
      reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
  if (query_devices == nullptr || query_string == nullptr) return std::nullopt;
  // At most 16 devices are looked at. EGL is given that limit and sets `count` to the number it
  // wrote, so the loop stays inside the array.
  std::array<EGLDeviceEXT, 16> found{};
  EGLint count = 0;
  if (!query_devices(static_cast<EGLint>(found.size()), found.data(), &count)) return std::nullopt;
  std::vector<EglDevice> out;
  for (EGLint i = 0; i < count; ++i) {
    const char* ext = query_string(found[static_cast<std::size_t>(i)], EGL_EXTENSIONS);
    EglDevice d;
    d.software = ext != nullptr && std::strstr(ext, "EGL_MESA_device_software") != nullptr;
    const char* node = nullptr;
    if (ext != nullptr && std::strstr(ext, "EGL_EXT_device_drm_render_node") != nullptr) {
      node = query_string(found[static_cast<std::size_t>(i)], EGL_DRM_RENDER_NODE_FILE_EXT);
    }
    // The render node is preferred; the device's other node is asked for only when that gave
    // nothing. With neither, d.node stays "" and the device does not count as a GPU.
    if (node == nullptr && ext != nullptr && std::strstr(ext, "EGL_EXT_device_drm") != nullptr) {
      node = query_string(found[static_cast<std::size_t>(i)], EGL_DRM_DEVICE_FILE_EXT);
    }
    if (node != nullptr) d.node = node;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

DrawingChoice choose_drawing() { return decide_drawing(engine_variables(), egl_devices()); }

std::string drawing_line(const DrawingChoice& choice) {
  const char* way = choice.way == DrawingWay::kSoftware ? "painted by the CPU, without compositing"
                    : choice.way == DrawingWay::kGpu    ? "composited by the GPU"
                                                        : "as the environment says";
  return std::string("velmor: drawing: ") + way + " (" + choice.why + ")";
}

}  // namespace velmor::shell
