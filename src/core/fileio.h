// Whole-file reading and crash-safe whole-file writing.
//
// `write_file_atomic` creates the missing parent folders, writes the bytes to a new sibling with a
// unique name ("<name>.tmp.<random hex>"; when that would pass the 255-byte limit of a file name,
// <name> is cut at a character boundary to fit), gives it `mode`, flushes it to disk, renames it over the
// target and flushes the folder. The target only ever changes by that rename: on any failure it keeps
// its old content and the temporary file is removed. Error texts are the operating system's message
// for the failed step (strerror), nothing else.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace velmor::fileio {

Result<std::string> read_file(const std::filesystem::path& path);

// Reads `fd` from where it stands to its end, retrying EINTR. More than `max_bytes` fails with the
// system's text for EFBIG; memory stays within `max_bytes`. Every reader here goes through it.
Result<std::string> read_fd_bounded(int fd, std::size_t max_bytes);

// For a file that outside input may have put there: `path` (links followed) must name a regular
// file, opened without blocking, so that a FIFO, a device or a socket neither waits nor streams
// (they fail with "not a regular file"), of at most `max_bytes`; a larger one, or one that grows
// past that while it is read, fails with the system's text for EFBIG. A missing file (or folder on
// the way) answers nullopt; other failures the system's text. Memory stays within `max_bytes`.
Result<std::optional<std::string>> read_regular_file_if_exists(const std::filesystem::path& path,
                                                               std::size_t max_bytes);

inline constexpr mode_t kModePrivate = 0600;  // files holding tokens or keys
inline constexpr mode_t kModeDefault = 0644;

// Keeps `file` by renaming it to the first of "<name><suffix>", "<name><suffix>.2",
// "<name><suffix>.3", ... that is not taken (anything there, a dangling link included, takes it), so
// an earlier copy is never replaced. Answers the new name, or the system's error text.
Result<std::filesystem::path> set_aside(const std::filesystem::path& file, std::string_view suffix);
// The suffix of a damaged file kept by set_aside.
inline constexpr std::string_view kBrokenSuffix = ".broken";

// A fresh "<name>.tmp.<12 random hex digits>" beside `target` (see write_file_atomic for the cut of
// a long name); the system's error text when no random bytes can be had.
Result<std::filesystem::path> temp_sibling(const std::filesystem::path& target);
// Whether `name` is one that temp_sibling makes: anything, ".tmp.", then 12 lowercase hex digits.
bool is_temp_sibling_name(std::string_view name);

// Flushes the folder `dir` itself (its entries' names) to disk; failures are ignored.
void sync_dir(const std::filesystem::path& dir);

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               mode_t mode = kModeDefault);

// Whether `path` is `folder` or lies under it, by lexical components ("." dropped, compared exactly:
// file names here are case-sensitive). A path holding ".." is inside nothing.
bool path_is_inside(const std::filesystem::path& folder, const std::filesystem::path& path);

// Bytes available to this user on the volume of `path`, measured at its nearest existing folder
// (the path itself or a parent); nullopt when there is none or the query fails.
std::optional<std::uint64_t> free_space(const std::filesystem::path& path);

}  // namespace velmor::fileio
