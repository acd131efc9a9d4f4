/*
 * Joins an error and its causes into one text, outermost first, by following the cause pointers.
 */
#include "core/error.h"

namespace velmor {

std::string error_chain(const Error& e) {
  std::string out;
  for (const Error* c = &e; c != nullptr; c = c->cause.get()) {
    if (c != &e) out += ": ";
    if (!c->where.empty()) {
      out += c->where;
      out += ": ";
    }
    out += c->message;
  }
  return out;
}

}  // namespace velmor
