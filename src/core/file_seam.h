// The seam between the launcher's file work and the system, for tests that must meet a refusal
// (EACCES, EIO, ENOSPC, EROFS, ...) without being a user the system refuses.
//
// In a build with the option VELMOR_TEST_SEAMS, each system call of core/fileio and core/posix that
// names a path asks `refused` first, and fails as the system would (-1 and errno) when a test wants it
// to. Other builds call the system directly: there `refused` is a constant false, and nothing below
// it exists.
//
// A rule names the call as errors name it ("open", "openat", "fstatat", "readdir", "unlink", "rename",
// "write", "fsync", "mkdir", ...; "*" for any), the end of the path (the whole path or its last names,
// cut at a "/": "base/data.pak" matches "/game/base/data.pak", not "/game/base/xdata.pak"; a closing
// "*" stands for the rest of the last name, "base/data.pak.tmp.*" for a temporary sibling; "" every
// path), the errno, and how many matching calls it lets through first. For a call on two paths (a
// rename) the first one is matched.
//
// In-process tests hold a `file_seam::Refusal`; the launcher run by an end-to-end test takes rules from
// VELMOR_TEST_REFUSE at start (app::start_up): "call:path-end:ERRNO[:let-through]", several joined by
// ";", e.g. "unlink:base/old.pak:EACCES".
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include <velmor/build_config.h>

#include "core/error.h"

namespace velmor::file_seam {

#if VELMOR_TEST_SEAMS

// The errno that a test wants `call` on `path` (or on `folder`/`name`) to fail with; 0: none.
int refusal(std::string_view call, std::string_view path);
int refusal(std::string_view call, std::string_view folder, std::string_view name);

struct Rule {
  std::string call;      // "*": any
  std::string path_end;  // "": any
  int error = EACCES;
  int let_through = 0;  // matching calls that go on before the first refused one
};

// A rule, in force while it lives.
class Refusal {
 public:
  explicit Refusal(Rule rule);
  Refusal(std::string call, std::string path_end, int error) : Refusal(Rule{std::move(call), std::move(path_end), error}) {}
  ~Refusal();
  Refusal(const Refusal&) = delete;
  Refusal& operator=(const Refusal&) = delete;
  // How many calls it has refused so far.
  int refused() const;

 private:
  int id_;
};

// Rules in the form of VELMOR_TEST_REFUSE, in force for the rest of the process; an error for a text
// that is not of that form (nothing is put in force then).
Result<> refuse_for_good(std::string_view rules);

// The errno named by `name` ("EACCES", "EIO", "ENOSPC", "EROFS", "EPERM", "ENOENT"), 0 for another name.
int errno_named(std::string_view name);

#else

constexpr int refusal(std::string_view, std::string_view) { return 0; }
constexpr int refusal(std::string_view, std::string_view, std::string_view) { return 0; }

#endif

// Whether a test refuses `call` on `path`: errno then holds its error.
inline bool refused(std::string_view call, std::string_view path) {
  const int error = refusal(call, path);
  if (error == 0) return false;
  errno = error;
  return true;
}
// The same for the entry `name` of the folder `folder` (the path is not built unless a rule is in force).
inline bool refused(std::string_view call, std::string_view folder, std::string_view name) {
  const int error = refusal(call, folder, name);
  if (error == 0) return false;
  errno = error;
  return true;
}

// `system_call()`, unless a test refuses `call` on `path`: then -1, with errno set.
template <class SystemCall>
auto unless_refused(std::string_view call, std::string_view path, SystemCall system_call) -> decltype(system_call()) {
  if (refused(call, path)) return -1;
  return system_call();
}

}  // namespace velmor::file_seam
