// The page's own scheme, which serves the embedded page with its content-security policy, and the
// asset scheme, which serves local files inside the asset scope.
#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>

#include "shell/gtk/page_assets.h"
#include "shell/gtk/shell_impl.h"
#include "shell/gtk/start_trace.h"

namespace velmor::shell {
namespace {

std::string scheme_of(std::string_view origin) {
  return std::string(origin.substr(0, origin.find(':')));
}

}  // namespace

// The text is copied into the GError, so a caller may pass the c_str() of a temporary string. The
// error itself is freed on return.
void GtkShell::Impl::finish_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* text) {
  GHeld<GError, g_error_free> error(g_error_new_literal(G_IO_ERROR, code, text));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

// Ends a request with status 200. A null policy leaves out the Content-Security-Policy header, as
// the asset scheme does. The caller keeps its own reference to the body.
void GtkShell::Impl::respond(WebKitURISchemeRequest* request, GInputStream* body, gint64 size,
                             std::string_view media_type, const std::string* policy) {
  // A string_view need not end in a null byte, which the C calls below rely on.
  const std::string type(media_type);
  GRef<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(body, size));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  // The response takes the headers over.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  if (policy) soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
  // Tells the engine to keep to the declared type and not guess another from the bytes.
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void GtkShell::Impl::on_page_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* impl = static_cast<Impl*>(self);
  if (!starts_with(webkit_uri_scheme_request_get_uri(request), impl->page_prefix)) {
    finish_error(request, G_IO_ERROR_NOT_FOUND, "not the page origin");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A null path is looked up as an empty one. An unknown path does not fail here: it gets the
  // index page, with status 200.
  const PageAsset& asset = resolve_asset(impl->setup.assets, path ? path : "");
  auto bytes = decompress(asset);
  if (!bytes) {
    finish_error(request, G_IO_ERROR_FAILED, error_to_string(bytes.error()).c_str());
    return;
  }
  // Read the size before the next line moves the string away.
  const gint64 size = static_cast<gint64>(bytes->size());
  // The response may be read after this function returns, so the bytes move to the heap. The
  // GBytes owns them and deletes the string when its last reference goes.
  auto* owned = new std::string(std::move(*bytes));
  GHeld<GBytes, g_bytes_unref> data(g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned));
  GRef<GInputStream> body(g_memory_input_stream_new_from_bytes(data.get()));
  // Policy and media type follow the key of the entry found, not the path asked for: a request
  // that fell back to "/index.html" needs that page's digests and type.
  const std::string policy = content_security_policy(impl->setup.context, impl->setup.assets, asset.key);
  respond(request, body.get(), size, content_type_for(asset.key), &policy);
}

void GtkShell::Impl::on_asset_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* impl = static_cast<Impl*>(self);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!starts_with(webkit_uri_scheme_request_get_uri(request), impl->asset_prefix) || !path) {
    finish_error(request, G_IO_ERROR_PERMISSION_DENIED, "outside the asset scope");
    return;
  }
  // A file that cannot be opened gets the same answer as a wrong prefix, so the page cannot tell
  // the two cases apart.
  auto file = open_local_file(path, impl->setup.context.asset_scope, impl->setup.roots);
  if (!file) {
    finish_error(request, G_IO_ERROR_PERMISSION_DENIED, "outside the asset scope");
    return;
  }
  // The descriptor passes to the stream, and TRUE makes the stream close it; nothing here may
  // close it again.
  GRef<GInputStream> body(g_unix_input_stream_new(file->release(), TRUE));
  respond(request, body.get(), static_cast<gint64>(file->size()), content_type_for(file->path().string()),
          nullptr);
}

// The web context with the page's scheme and the asset scheme, both secure and open to CORS.
void GtkShell::Impl::make_context() {
  // Must run before make_view, which builds the view on this context, and after open_window has
  // set the two prefixes the handlers compare with.
  const AppContext& ctx = setup.context;
  const std::string page_scheme = scheme_of(ctx.page_origin);
  const std::string asset_scheme = scheme_of(ctx.asset_origin);
  context.reset(webkit_web_context_new());
  // The handlers get a plain pointer to this object, with no destroy notice, so it must outlive
  // the requests of this context.
  webkit_web_context_register_uri_scheme(context.get(), page_scheme.c_str(), &Impl::on_page_request, this,
                                         nullptr);
  webkit_web_context_register_uri_scheme(context.get(), asset_scheme.c_str(), &Impl::on_asset_request,
                                         this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
  for (const std::string& scheme : {page_scheme, asset_scheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }
  if (start_trace_on()) {
    g_signal_connect(context.get(), "initialize-web-extensions",
                     G_CALLBACK(+[](WebKitWebContext*, gpointer) { start_mark("web process"); }),
                     nullptr);
  }
}

}  // namespace velmor::shell
