// The local-file protocol's scope: which files of the machine the page may load. A file is served
// only when the file actually opened (links and ".." resolved) is a regular file whose canonical
// path matches one of the scope patterns: "$APPDATA/…" (under the data root), "$RESOURCE/…" (under
// the executable's folder) or a glob over the whole path ("*" and "**" also cross folders).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/posix.h"

namespace velmor::shell {

struct ScopeRoots {
  std::filesystem::path data_dir;  // $APPDATA: the data folder as the start holds it (its links resolved)
  std::filesystem::path exe_dir;   // $RESOURCE
};

// An open file admitted by the scope; closes its descriptor unless release()d.
class LocalFile {
 public:
  LocalFile(posix::Fd fd, std::filesystem::path path, std::uintmax_t size)
      : fd_(std::move(fd)), path_(std::move(path)), size_(size) {}

  int release() { return fd_.release(); }
  const std::filesystem::path& path() const { return path_; }
  std::uintmax_t size() const { return size_; }

 private:
  posix::Fd fd_;
  std::filesystem::path path_;
  std::uintmax_t size_;
};

// `url_path` is the request's path as it appears in the address (percent-encoded, absolute).
// The check is made on the file as opened, so a link swapped in after the check cannot widen it.
Result<LocalFile> open_local_file(std::string_view url_path, std::span<const std::string_view> scope,
                                  const ScopeRoots& roots);

}  // namespace velmor::shell
