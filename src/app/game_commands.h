// The page's game-client commands.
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

#include <vector>

#include "app/dispatcher.h"

namespace velmor::game {
struct Client;
struct LaunchResult;
}  // namespace velmor::game

namespace velmor::app {

// The launch_game answer, keys in this order:
// {"started":[{"pid","account","nick"}...],"failed":[...],"challenge":{...}|null,"signedOut":[...]}
nlohmann::ordered_json launch_result_json(const game::LaunchResult& result);

// The clients_list answer: [{"pid","account","login","nick"}...] in the list's order.
nlohmann::ordered_json clients_json(const std::vector<game::Client>& clients);

Answer launch_game(App& app, const Args& args);
Answer clients_list(App& app, const Args& args);
Answer stop_clients(App& app, const Args& args);

}  // namespace velmor::app
