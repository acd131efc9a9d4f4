// The page's side of the shell: the script injected into the page before any of its own scripts
// run, and the decoding of the messages it sends.
//
// The script defines one global object, window.__VELMOR_BRIDGE__:
//   invoke(command, args)  -> Promise: resolves with the command's answer, rejects with its error
//                             text (a string)
//   listen(event, handler) -> Promise of the subscription id; handler({event, id, payload})
//   unlisten(event, id)    -> Promise; drops the page-side handler, then ends the subscription
// and makes a left press on an element whose attribute data-velmor-drag is empty or "true" move
// the window (a press on a child of such an element does not; a double press does nothing).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace velmor::shell {

inline constexpr std::string_view kMessageHandlerName = "velmor";
inline constexpr std::string_view kBridgeObject = "__VELMOR_BRIDGE__";
inline constexpr std::string_view kEventDispatchFunction = "__velmor_event__";
inline constexpr std::string_view kDragAttribute = "data-velmor-drag";

// The script text. `key` is this run's secret; the shell ignores messages that do not carry it.
std::string bridge_script(std::string_view key);

// One message from the page, checked for form and key. The operation names are the shell's grant
// names: "invoke" needs none; "event:listen", "event:unlisten", "window:start-dragging".
struct BridgeMessage {
  std::string operation;
  std::string command;                           // invoke
  nlohmann::json args = nlohmann::json::object();  // invoke
  std::string event;                             // listen, unlisten
  std::uint64_t id = 0;                          // unlisten
};

Result<BridgeMessage> parse_bridge_message(std::string_view text, std::string_view key);

// Reply texts for the script: "o" + the answer's JSON, or "e" + the rejection as a JSON string.
std::string reply_ok(std::string_view json);
std::string reply_error(std::string_view text);

}  // namespace velmor::shell
