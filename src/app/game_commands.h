// The page's game-client commands, and the token socket that the set-up of both programs starts.
//
//   launch_game    task; "request": {"profile", "accounts"} (or [profile, accounts]); starts the
//                  clients, records them in the launched-client table, minimises or hides the window
//                  as `ui.afterLaunch` says (starting the watcher after "close"), and answers the
//                  LaunchResult {"started", "failed", "challenge", "signedOut"}
//   clients_list   sync; the running game clients joined with the launched-client table, whose
//                  entries of ended processes it drops: [{"pid", "account", "login", "nick"}]
//   stop_clients   task; "pids": the clients to stop (empty: every running one); answers how many
//                  of them are gone
#pragma once

#include "app/dispatcher.h"
#include "game/launch.h"

namespace velmor::app {

// The launch_game answer, keys in this order:
// {"started":[{"pid","account","nick"}...],"failed":[...],"challenge":{...}|null,"signedOut":[...]}
nlohmann::ordered_json launch_result_json(const game::LaunchResult& result);

Answer launch_game(App& app, const Args& args);
Answer clients_list(App& app, const Args& args);
Answer stop_clients(App& app, const Args& args);

// The set-up hook: starts the token socket server on the runtime for the life of the program, in
// the user's runtime folder (platform::token_socket_path). When the socket cannot be made (also
// when a live process holds its path) the program runs on without it, and a line on standard
// error says so.
void start_token_socket(App& app);

}  // namespace velmor::app
