/*
 * Runs nginx on the fixture's update port and, only when prefixes are held, a fault server over
 * the same folder for nginx to pass them to.
 */
#include "e2e/window/update_server.h"

namespace velmor::test::window {

UpdateServer::UpdateServer(const std::filesystem::path& www, const std::filesystem::path& run_dir,
                           const std::vector<std::string>& held) {
  Upstream upstream;
  if (!held.empty()) {
    holds_ = std::make_unique<FaultServer>(www);
    if (holds_->ok()) holds_->set_faults("hold");
    upstream = {.port = holds_->port(), .prefixes = held};
  }
  // Comes last because upstream needs the fault server's port; with nothing held it stays default.
  nginx_ = std::make_unique<Nginx>(www, fixture_ports().update, run_dir, 0, upstream);
}

bool UpdateServer::ok() const { return nginx_->ok() && (!holds_ || holds_->ok()); }

std::string UpdateServer::error_log() const {
  return (holds_ && !holds_->ok() ? "the fault server that holds the downloads did not start\n" : "") +
         nginx_->error_log();
}

// False when nothing is held.
bool UpdateServer::release() const { return holds_ && holds_->release(); }

}  // namespace velmor::test::window
