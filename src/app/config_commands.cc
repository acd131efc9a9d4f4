/*
 * Handlers that change the stored configuration and the file cache, or hand an address or a folder
 * to the shell's opener. Those that write take a Writing from the data gate first and hold it
 * until they return, so the saving and the change in memory count as one write. The openers pass
 * on the checked form of their target, never the page's own text.
 */
#include "app/config_commands.h"

#include <filesystem>
#include <cerrno>
#include <optional>

#include "app/app_state.h"
#include "core/error_keys.h"
#include "core/error_stream.h"
#include "core/config.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/posix.h"
#include "core/url.h"
#include "core/fileio.h"
#include "patcher/filecache.h"
#include "core/text.h"

namespace velmor::app {

Result<std::string> checked_link(std::string_view text,
                                 const std::vector<std::string>& server_urls) {
  auto link = url::parse(text::trim_unicode_space(text));
  if (!link) return fail(err::bad_link);
  if (link->scheme == "https") {
    if (!link->host || link->host->empty()) return fail(err::bad_link);
  } else if (link->scheme == "http") {
    bool server_host = false;
    // Only the host is compared, and as a whole: a link to a subdomain of a server's host is
    // refused, while another port or path on that host passes. A server address that does not
    // parse is passed over.
    for (const auto& address : server_urls) {
      auto server = url::parse(text::trim_unicode_space(address));
      if (server && server->host && *server->host == link->host.value_or("")) {
        server_host = true;
        break;
      }
    }
    if (!server_host) return fail(err::bad_link);
  } else if (link->scheme != "mailto") {
    return fail(err::bad_link);
  }
  // Placed after the scheme branches so that it covers https, http and mailto alike.
  if (!link->username.empty() || !link->password.empty()) return fail(err::bad_link);
  return link->href();
}

Answer save_config(App& app, const Args& args) {
  auto value = args.value("config");
  if (!value) return fail(value.error());
  auto config = read_config_value(*value);
  if (!config) return fail(args.invalid("config", config.error().message));
  // Set before the write, so that the file and the memory both get the built-in section.
  config->server = default_server_config();
  auto writing = app.state.data.writing();
  if (!writing) return fail(writing.error());
  if (auto written = write_config(app.state.paths()->data_root(), *config); !written) {
    return fail(std::move(written.error()));
  }
  // Reached only once the file is written: a failed write leaves the running configuration as it
  // was.
  app.state.config.replace(std::move(*config));
  return nullptr;
}

Answer reset_config(App& app, const Args&) {
  auto config = parse_config(default_config_text);
  if (!config) return fail(std::move(config.error()));
  config->server = default_server_config();
  auto writing = app.state.data.writing();
  if (!writing) return fail(writing.error());
  if (auto written = write_config(app.state.paths()->data_root(), *config); !written) {
    return fail(std::move(written.error()));
  }
  // A copy, since the answer on the next line still reads the configuration.
  app.state.config.replace(*config);
  return config_to_json(*config);
}

Answer clear_cache(App& app, const Args&) {
  auto writing = app.state.data.writing();
  if (!writing) return fail(writing.error());
  const auto file = filecache_path(app.state.paths()->data_root());
  patcher::Cache cache = patcher::Cache::load(file);
  cache.clear();
  // Entries and version are emptied in this local copy; the disk changes only with the save below.
  cache.set_version("");
  if (auto saved = cache.save(file); !saved) return fail(std::move(saved.error()));
  return nullptr;
}

Answer open_external(App& app, const Args& args) {
  auto text = args.text("url");
  if (!text) return fail(text.error());
  std::vector<std::string> server_urls;
  {
    // The addresses are copied so that the configuration is held only for this block, not while
    // the shell opens the link.
    Locked config(app.state.config);
    const ServerConfig& s = config->server;
    server_urls = {s.manifestUrl, s.contentUrl, s.siteUrl, s.registerUrl, s.authUrl};
  }
  auto link = checked_link(*text, server_urls);
  if (!link) return fail(link.error());
  if (auto opened = app.shell.open(*link); !opened) return fail(std::move(opened.error()));
  return nullptr;
}

Answer open_path(App& app, const Args& args) {
  namespace fs = std::filesystem;
  auto arg = args.text("path");
  if (!arg) return fail(arg.error());
  const auto paths = app.state.paths();
  const fs::path target = arg->empty() ? paths->game_dir : fs::path(*arg);
  // Also refuses an empty game_dir, which counts as relative.
  if (target.is_relative()) return fail(err::not_client_folder);

  // Judged where links and ".." really lead, not by the text.
  // A folder of ours whose place cannot be resolved admits nothing: its text may not be where
  // its links lead.
  auto root = [](const fs::path& dir) -> std::optional<fs::path> {
    auto real = fileio::resolve_links(dir);
    if (real) return std::move(*real);
    say("open_path: " + error_chain(real.error()));
    return std::nullopt;
  };
  const std::optional<fs::path> game = root(paths->game_dir), data = root(paths->data_root());
  auto allowed = [&](const fs::path& p) {
    return (game && fileio::path_is_inside(*game, p)) || (data && fileio::path_is_inside(*data, p));
  };
  auto real = fileio::resolve_links(target);
  if (!real) return fail(std::move(real.error()));
  fs::path folder = std::move(*real);
  if (!allowed(folder)) return fail(err::not_client_folder);

  auto kind = fileio::is_folder(folder);
  if (!kind) return fail(std::move(kind.error()));
  // is_folder tells three cases apart besides an error: nothing there, a folder, or something
  // else.
  if (!*kind) return posix::os_fail("stat", folder.native(), ENOENT);
  if (!**kind) {
    folder = folder.parent_path();
    // Judged again because the step up can leave the root: a root that is itself a file has its
    // parent outside.
    if (!allowed(folder)) return fail(err::not_client_folder);
  }
  if (auto opened = app.shell.open(folder.native()); !opened) return fail(std::move(opened.error()));
  return nullptr;
}

}  // namespace velmor::app
