// The settings, cache and opener commands: save_config, reset_config, clear_cache, open_external,
// open_path. All run on the delivering thread.
//
// The configuration always runs with the built-in server section, whatever the page sends.
// open_external opens only https addresses, mailto addresses and http addresses on the host of one
// of the server addresses, never with a user name or password, and hands the opener the normalised
// address. open_path opens folders inside the game folder or the data root only, judged after links
// and ".." are resolved; a file opens the folder that holds it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.h"

namespace velmor::app {

// The address that open_external hands to the opener, or "err.badLink". `server_urls` are the
// server section's addresses whose hosts plain http may use.
Result<std::string> checked_link(std::string_view text, const std::vector<std::string>& server_urls);

Answer save_config(App& app, const Args& args);
Answer reset_config(App& app, const Args& args);
Answer clear_cache(App& app, const Args& args);
Answer open_external(App& app, const Args& args);
Answer open_path(App& app, const Args& args);

}  // namespace velmor::app
