// The update server of the window tests: nginx serving a folder on the test build's update port.
// The responses under the path prefixes `held` come through nginx from the fault server with its
// fault "hold": each stops before its last bytes, still moving a few bytes at a time, and ends only
// once the test calls release(). A test thus sees what the launcher shows while it downloads (its
// progress, the self-update's card) however slowly a busy machine's page is read, and then lets
// the download end.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/fixtures.h"

namespace velmor::test::window {

class UpdateServer {
 public:
  UpdateServer(const std::filesystem::path& www, const std::filesystem::path& run_dir,
               const std::vector<std::string>& held = {});
  bool ok() const;
  std::string error_log() const;
  // Every request in nginx's log, the held ones too.
  std::vector<Served> served() const { return nginx_->served(); }
  // Lets the held responses end; none is held afterwards. Whether the fault server took it.
  bool release() const;

 private:
  std::unique_ptr<FaultServer> holds_;
  std::unique_ptr<Nginx> nginx_;
};

}  // namespace velmor::test::window
