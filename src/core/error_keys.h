// The error and detail keys that reach the page. A failure is one text: the key, then each argument
// after a "|" ("err.noSpace|16.0 MB|13.2 MB"). Code builds them with keyed() and tests them with is(),
// never by comparing or searching text by hand.
//
//   return fail(err::cancelled);
//   return fail(keyed(err::no_space, needed, free));
//   if (is(result.error(), err::cancelled)) ...
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/error.h"

namespace velmor {

namespace err {
// Update check, update run and self-update.
inline constexpr const char* busy = "err.busy";
inline constexpr const char* cancelled = "err.cancelled";
inline constexpr const char* check_first = "err.checkFirst";
inline constexpr const char* game_running = "err.gameRunning";
inline constexpr const char* no_space = "err.noSpace";
inline constexpr const char* no_manifest_url = "err.noManifestUrl";
inline constexpr const char* bad_signature = "err.badSignature";
inline constexpr const char* no_signature = "err.noSignature";
inline constexpr const char* manifest_too_new = "err.manifestTooNew";
inline constexpr const char* overlay_too_new = "err.overlayTooNew";
inline constexpr const char* http_client = "err.httpClient";
inline constexpr const char* http_status = "err.httpStatus";
inline constexpr const char* connect = "err.connect";
inline constexpr const char* no_server = "err.noServer";
inline constexpr const char* server_status = "err.serverStatus";
inline constexpr const char* file = "err.file";
inline constexpr const char* task = "err.task";
inline constexpr const char* write = "err.write";
inline constexpr const char* open = "err.open";
inline constexpr const char* replace = "err.replace";
// A file or folder that the system refuses to let the check read (the path).
inline constexpr const char* read = "err.read";
// An obsolete file that the system refuses to remove (the path, the system's text).
inline constexpr const char* remove = "err.remove";
inline constexpr const char* size_mismatch = "err.sizeMismatch";
inline constexpr const char* checksum = "err.checksum";
inline constexpr const char* partial_mismatch = "err.partialMismatch";
inline constexpr const char* short_range = "err.shortRange";
inline constexpr const char* no_ranges = "err.noRanges";
inline constexpr const char* bad_manifest_path = "err.badManifestPath";

// Folders, configuration and links.
inline constexpr const char* no_dir = "err.noDir";
inline constexpr const char* dir_read_only = "err.dirReadOnly";
inline constexpr const char* not_client_folder = "err.notClientFolder";
inline constexpr const char* holds_client = "err.holdsClient";  // |<folder>|<folder to choose instead>
inline constexpr const char* bad_link = "err.badLink";

// Accounts and the account service.
inline constexpr const char* need_login = "err.needLogin";
inline constexpr const char* auth_server = "err.auth.server";
inline constexpr const char* auth_insecure = "err.auth.insecure";
inline constexpr const char* auth_revoked = "err.auth.revoked";
inline constexpr const char* auth_code_expired = "err.auth.codeExpired";
inline constexpr const char* auth_bad_code = "err.auth.badCode";
inline constexpr const char* auth_rate_limited = "err.auth.rateLimited";
inline constexpr const char* auth_bad_credentials = "err.auth.badCredentials";

// Game settings file and shortcuts.
inline constexpr const char* write_game_config = "err.writeGameConfig";
inline constexpr const char* no_desktop = "err.noDesktop";
inline constexpr const char* no_start_menu = "err.noStartMenu";
inline constexpr const char* shortcut = "err.shortcut";

// Relocation and the launcher's self-update.
inline constexpr const char* relocate = "err.relocate";
inline constexpr const char* relocate_refused = "err.relocateRefused";
// The data root is being moved, or the launcher is ending: the write was not made.
inline constexpr const char* closing = "err.closing";
inline constexpr const char* no_launcher_update = "err.noLauncherUpdate";
inline constexpr const char* launcher_checksum = "err.launcherChecksum";

// Game clients.
inline constexpr const char* no_profile = "err.noProfile";
inline constexpr const char* bad_exe_path = "err.badExePath";
inline constexpr const char* exe_missing = "err.exeMissing";
// A file, folder or link on the way to the client that another user owns: "|<path>|<uid>".
inline constexpr const char* exe_foreign = "err.exeForeign";
inline constexpr const char* too_many_clients = "err.tooManyClients";
inline constexpr const char* launch_failed = "err.launchFailed";

// The address parser's own failures (core/url.h); callers turn them into the keys above.
inline constexpr const char* url_invalid = "invalid URL";
inline constexpr const char* url_unsupported_scheme = "unsupported scheme";
}  // namespace err

namespace detail {
inline constexpr const char* partial = "detail.partial";
inline constexpr const char* no_ranges = "detail.noRanges";
// A notice, not a refusal: another user may put files in the game folder "|<folder>".
inline constexpr const char* game_dir_shared = "detail.gameDirShared";
}  // namespace detail

// `key` followed by each argument after a "|".
std::string keyed(std::string_view key, std::initializer_list<std::string_view> args);
template <class... A>
std::string keyed(std::string_view key, const A&... args) {
  return keyed(key, {std::string_view(args)...});
}

// Whether the error's outermost message is `key`, alone or with arguments ("key|...").
bool is(const Error& error, std::string_view key);
bool is(std::string_view message, std::string_view key);

}  // namespace velmor
