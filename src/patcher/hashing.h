// SHA-256 of a game file, whole and per fixed-size chunk, in one pass over the file.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/fileio.h"

namespace velmor {
class Runtime;
}

namespace velmor::patcher {

struct HashResult {
  std::string sha256;               // 64 lower-case hex digits
  std::vector<std::string> chunks;  // one digest per chunk, in file order; empty when chunk size 0
  std::uint64_t bytes = 0;          // bytes read
};

using ByteCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// SHA-256 of a byte stream, whole and per `chunk` bytes (0: whole only), computed as the bytes pass:
// the digests of hash_file over the same bytes.
class StreamHasher {
 public:
  explicit StreamHasher(std::uint64_t chunk);
  ~StreamHasher();
  StreamHasher(const StreamHasher&) = delete;
  StreamHasher& operator=(const StreamHasher&) = delete;

  // Starts over, as if no byte had been seen.
  void reset();
  // The same with another chunk size.
  void reset(std::uint64_t chunk);
  void update(std::string_view data);
  // The digests of everything since the last reset; the hasher must be reset before further use.
  HashResult finish();

 private:
  struct Contexts;
  std::uint64_t chunk_;
  std::unique_ptr<Contexts> ctx_;
  HashResult result_;
  std::uint64_t in_piece_ = 0;
};

// SHA-256 of the bytes of `data` as hex (small inputs: tests and signatures).
std::string sha256_hex(std::string_view data);

// Reads `path` once through one 1 MiB buffer. With `chunk_size` > 0 also the digest of each
// `chunk_size` piece (the last may be shorter; an empty file has none). `counter`, when given, is
// raised by every read's byte count as it happens. `cancel`, when given, is tested before every read:
// set, the call ends with "err.cancelled". An open or read failure answers the system's error text.
// Blocking: run it on the runtime's blocking pool (hash_file_task).
Result<HashResult> hash_file(const std::filesystem::path& path, std::uint64_t chunk_size,
                             const ByteCounter& counter = nullptr,
                             const std::shared_ptr<const std::atomic<bool>>& cancel = nullptr);

// hash_file for one file after another, through one buffer and one set of digest contexts kept
// between the files (a hash worker's: a small file then costs its system calls and its digest only).
class FileHasher {
 public:
  FileHasher();
  // hash_file of the file at `path` (native text). `opened`, when given, is set to the version of the
  // file as it was opened, before any byte was read (nullopt when that is not a regular file): a
  // file that changes while it is hashed no longer matches it.
  Result<HashResult> hash(const char* path, std::uint64_t chunk_size, const ByteCounter& counter = nullptr,
                          const std::shared_ptr<const std::atomic<bool>>& cancel = nullptr,
                          std::optional<fileio::FileVersion>* opened = nullptr);

 private:
  std::unique_ptr<char[]> buffer_;
  StreamHasher hasher_;
};

// hash_file on the blocking pool; the future holds its result.
std::future<Result<HashResult>> hash_file_task(Runtime& runtime, std::filesystem::path path,
                                               std::uint64_t chunk_size,
                                               ByteCounter counter = nullptr,
                                               std::shared_ptr<const std::atomic<bool>> cancel = nullptr);

}  // namespace velmor::patcher
