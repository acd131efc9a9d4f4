// The bridge's end in the window: the page's messages become commands and shell operations, their
// answers and the backend's events go back to the page on the GTK thread.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <span>

#include "app/request.h"
#include "core/encoding.h"
#include "core/error_stream.h"
#include "core/json.h"
#include "shell/gtk/shell_impl.h"
#include "shell/gtk/start_trace.h"

namespace velmor::shell {

std::string run_key() {
  auto bytes = encoding::random_bytes(32);
  if (!bytes) {
    say("velmor: no random bytes for the page key");
    std::abort();
  }
  return encoding::hex_lower(*bytes);
}

// The one answer of a page call, delivered on the GTK thread whichever thread gives it.
class PageResponder final : public app::Responder {
 public:
  PageResponder(std::shared_ptr<GuiQueue> queue, WebKitScriptMessageReply* reply, JSCContext* js)
      : queue_(std::move(queue)), reply_(webkit_script_message_reply_ref(reply)),
        js_(JSC_CONTEXT(g_object_ref(js))) {}

  // Names the answer in the start trace.
  void trace_as(std::string command) { traced_ = std::move(command); }
  ~PageResponder() override { finish(reply_error("the command ended without an answer")); }

  void resolve(std::string json) override { finish(reply_ok(json)); }
  void reject(std::string text) override { finish(reply_error(text)); }

 private:
  // The two references travel with the answer's job and are dropped where it runs, on the GTK
  // thread; a job that never runs (the queue closed as the program ends) leaves them.
  void finish(std::string text) {
    if (done_.exchange(true)) return;
    queue_->post([reply = reply_, js = js_, text = std::move(text), traced = std::move(traced_)] {
      GRef<JSCContext> owned_js(js);
      GHeld<WebKitScriptMessageReply, webkit_script_message_reply_unref> owned_reply(reply);
      if (!traced.empty()) start_mark("answered " + traced);
      GRef<JSCValue> value(jsc_value_new_string(js, text.c_str()));
      webkit_script_message_reply_return_value(reply, value.get());
    });
  }

  std::shared_ptr<GuiQueue> queue_;
  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
  std::string traced_;
  std::atomic<bool> done_{false};
};

gboolean GtkShell::Impl::on_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self) {
  auto* impl = static_cast<Impl*>(self);
  auto responder = std::make_shared<PageResponder>(impl->queue, reply, jsc_value_get_context(value));
  if (!impl->page_is_ours() || !jsc_value_is_string(value)) {
    responder->reject("refused: the message does not come from the launcher's page");
    return TRUE;
  }
  // The message may carry a password: its text is wiped before it is freed, once read.
  struct WipedText {
    char* text;
    ~WipedText() {
      if (text == nullptr) return;
      encoding::wipe(std::span(text, std::strlen(text)));
      g_free(text);
    }
  } raw{jsc_value_to_string(value)};
  auto message = parse_bridge_message(raw.text != nullptr ? raw.text : "", impl->key);
  if (!message) {
    responder->reject("refused: " + error_to_string(message.error()));
    return TRUE;
  }
  try {
    impl->handle(std::move(*message), responder);
  } catch (const std::exception& e) {
    responder->reject(std::string("internal error: ") + e.what());
  }
  return TRUE;
}

void GtkShell::Impl::handle(BridgeMessage message, const std::shared_ptr<PageResponder>& responder) {
  if (message.operation == "invoke") {
    if (start_trace_on()) {
      start_mark("asked " + message.command);
      responder->trace_as(message.command);
    }
    app::Request request;
    request.command = message.command;
    request.args = std::move(message.args);
    request.window = std::string(setup.context.window.label);
    request.responder = responder;
    if (!handler || !handler(request)) responder->reject(app::command_not_found_text(message.command));
    json::wipe_strings(request.args);  // a call no command took still had its arguments here
    return;
  }
  if (!granted(message.operation)) {
    responder->reject("shell operation `" + message.operation + "` is not allowed");
    return;
  }
  if (message.operation == "event:listen") {
    listeners[message.event].insert(++last_listener);
    responder->resolve(std::to_string(last_listener));
  } else if (message.operation == "event:unlisten") {
    if (auto it = listeners.find(message.event); it != listeners.end()) {
      it->second.erase(message.id);
      if (it->second.empty()) listeners.erase(it);
    }
    responder->resolve("null");
  } else if (message.operation == "window:start-dragging") {
    start_drag();
    responder->resolve("null");
  } else {
    responder->reject("shell operation `" + message.operation + "` is not allowed");
  }
}

void GtkShell::Impl::deliver(const std::string& name, const std::string& payload) {
  auto it = listeners.find(name);
  if (view == nullptr || it == listeners.end() || !page_is_ours()) return;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "n", g_variant_new_string(name.c_str()));
  g_variant_builder_add(&args, "{sv}", "p", g_variant_new_string(payload.c_str()));
  const std::string body = "window." + std::string(kEventDispatchFunction) + "(n, p);";
  webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, g_variant_builder_end(&args),
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace velmor::shell
