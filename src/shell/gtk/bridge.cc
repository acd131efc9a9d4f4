/*
 * Builds the script that gives the page its bridge, and decodes what that script sends back.
 * bridge_script() fills the template's placeholders, the key among them. The script puts that key
 * into each message it posts as JSON text, and parse_bridge_message() admits a message only with
 * the same key, then copies out the fields its operation needs. Replies go the other way as one
 * letter followed by JSON: the script's send() resolves its promise on "o" and rejects it with the
 * parsed value on any other letter.
 */
#include "shell/gtk/bridge.h"

#include <openssl/crypto.h>

#include "core/json.h"

namespace velmor::shell {
namespace {

// @KEY@, @HANDLER@, @BRIDGE@, @DISPATCH@ and @DRAG@ are filled in by bridge_script().
constexpr std::string_view kScript = R"js((() => {
  'use strict';
  const channel = window.webkit && window.webkit.messageHandlers &&
                  window.webkit.messageHandlers['@HANDLER@'];
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const key = '@KEY@';
  const send = (message) => post(JSON.stringify(Object.assign({ key }, message))).then((reply) => {
    const value = JSON.parse(reply.slice(1));
    if (reply[0] !== 'o') throw value;
    return value;
  });

  // Event name -> (subscription id -> handler).
  const listeners = new Map();

  const invoke = (command, args) =>
    send({ op: 'invoke', cmd: String(command), args: args === undefined ? {} : args });

  const unlisten = (event, id) => {
    const handlers = listeners.get(event);
    if (handlers) {
      handlers.delete(id);
      if (handlers.size === 0) listeners.delete(event);
    }
    return send({ op: 'event:unlisten', event: String(event), id });
  };

  const listen = async (event, handler) => {
    event = String(event);
    const id = await send({ op: 'event:listen', event });
    let handlers = listeners.get(event);
    if (!handlers) listeners.set(event, (handlers = new Map()));
    handlers.set(id, handler);
    return id;
  };

  const deliver = (event, payload) => {
    const handlers = listeners.get(event);
    if (!handlers) return;
    const value = JSON.parse(payload);
    for (const [id, handler] of [...handlers]) {
      try {
        handler({ event, id, payload: value });
      } catch (error) {
        console.error(error);
      }
    }
  };

  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || e.detail !== 1 || !(e.target instanceof Element)) return;
    const mark = e.target.getAttribute('@DRAG@');
    if (mark !== '' && mark !== 'true') return;
    e.preventDefault();
    send({ op: 'window:start-dragging' }).catch(() => {});
  }, true);

  Object.defineProperty(window, '@BRIDGE@', {
    value: Object.freeze({ invoke, listen, unlisten }),
  });
  Object.defineProperty(window, '@DISPATCH@', { value: deliver });
})();
)js";

// The search goes on behind the inserted text, so a replacement that itself holds `from` is not
// replaced again and the loop ends. `from` must not be empty.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) {
    s.replace(p, from.size(), to);
  }
}

const json::Node* text_member(const json::Node& msg, std::string_view name) {
  const json::Node* n = msg.find(name);
  return n != nullptr && n->is_string() ? n : nullptr;
}

}  // namespace

std::string bridge_script(std::string_view key) {
  // The values land inside quoted script literals without escaping, so none may hold a quote, a
  // backslash or a line break.
  std::string s(kScript);
  replace_all(s, "@KEY@", key);
  replace_all(s, "@HANDLER@", kMessageHandlerName);
  replace_all(s, "@BRIDGE@", kBridgeObject);
  replace_all(s, "@DISPATCH@", kEventDispatchFunction);
  replace_all(s, "@DRAG@", kDragAttribute);
  return s;
}

Result<BridgeMessage> parse_bridge_message(std::string_view text, std::string_view key) {
  auto parsed = json::parse(text);
  if (!parsed) return fail("message is not JSON", parsed.error());
  // The arguments may hold a password: the tree read here is wiped however this ends.
  struct WipeOnReturn {
    // Declared after `parsed`, so it is destroyed first and still finds the tree alive, on the
    // failure returns as well.
    json::Node& node;
    ~WipeOnReturn() { json::wipe_strings(node); }
  } wipe_on_return{*parsed};
  const json::Node& msg = *parsed;
  if (!msg.is_object()) return fail("message is not an object");
  const json::Node* given = text_member(msg, "key");
  // An empty expected key refuses every message; otherwise an empty "key" would match it. The
  // lengths must agree first because CRYPTO_memcmp reads key.size() bytes from both sides; its
  // time does not tell where they differ.
  if (key.empty() || given == nullptr || given->text.size() != key.size() ||
      CRYPTO_memcmp(given->text.data(), key.data(), key.size()) != 0) {
    return fail("message is not from the shell's bridge");
  }
  BridgeMessage out;
  // A missing or non-string "op" leaves the operation empty. Names not handled below are returned
  // as they came, with the other fields at their defaults, so the caller has to judge them.
  if (const json::Node* op = text_member(msg, "op")) out.operation = op->text;
  if (out.operation == "invoke") {
    const json::Node* cmd = text_member(msg, "cmd");
    if (cmd == nullptr) return fail("invoke without a command name");
    out.command = cmd->text;
    if (const json::Node* args = msg.find("args")) {
      // The conversion makes a second copy of the argument strings, wiped as soon as out.args has
      // its own. Without "args" the default empty object stays.
      nlohmann::ordered_json ordered = json::to_value(*args);
      out.args = nlohmann::json(ordered);
      json::wipe_strings(ordered);
    }
  } else if (out.operation == "event:listen" || out.operation == "event:unlisten") {
    const json::Node* event = text_member(msg, "event");
    if (event == nullptr) return fail(out.operation + " without an event");
    out.event = event->text;
    if (out.operation == "event:unlisten") {
      const json::Node* id = msg.find("id");
      if (id == nullptr || id->kind != json::Node::Kind::Unsigned) return fail("unlisten without an id");
      out.id = id->unsigned_;
    }
  }
  return out;
}

// `json` must already be valid JSON, since the script parses all that follows the first letter:
// {"a":1} travels as o{"a":1}.
std::string reply_ok(std::string_view json) { return "o" + std::string(json); }

std::string reply_error(std::string_view text) {
  return "e" + json::dump_compact(nlohmann::json(std::string(text)));
}

}  // namespace velmor::shell
