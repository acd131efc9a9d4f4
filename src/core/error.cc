#include "core/error.h"

namespace velmor {

std::string error_chain(const Error& e) {
  std::string out = e.message;
  for (const Error* c = e.cause.get(); c != nullptr; c = c->cause.get()) {
    out += ": ";
    out += c->message;
  }
  return out;
}

}  // namespace velmor
