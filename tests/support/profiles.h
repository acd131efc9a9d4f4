// A game profile for the tests that look for running clients: only its client's executable and
// whether it is enabled are set.
#pragma once

#include <string>
#include <utility>

#include "core/config.h"

namespace velmor::test {

inline Profile client_profile(std::string exe, bool enabled = true) {
  Profile p;
  p.exe = std::move(exe);
  p.enabled = enabled;
  return p;
}

}  // namespace velmor::test
