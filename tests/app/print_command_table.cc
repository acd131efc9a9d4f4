// Prints the command table as JSON, {"<command>": ["<key>", ...], ...}, for the test that compares
// it with the page's list (page_commands_check.mjs).
#include <iostream>

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"

int main() {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const velmor::app::Command& c : velmor::app::command_table()) {
    auto& keys = out[std::string(c.name)] = nlohmann::ordered_json::array();
    for (std::string_view k : c.keys) keys.push_back(std::string(k));
  }
  std::cout << out.dump(2) << '\n';
}
