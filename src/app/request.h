// One page command as the shell hands it over to the application (app/dispatcher.h). It holds its
// arguments as a parsed value, so this header brings the whole JSON library; the shell's interface
// (app/shell.h) only names the type.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/shell.h"

namespace velmor::app {

struct Request {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  std::string window = "main";
  std::shared_ptr<Responder> responder;
};

}  // namespace velmor::app
