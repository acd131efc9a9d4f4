// SHA-256 of a game file, whole and per fixed-size chunk, in one pass over the file.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace velmor {

class Runtime;

struct HashResult {
  std::string sha256;               // 64 lower-case hex digits
  std::vector<std::string> chunks;  // one digest per chunk, in file order; empty when chunk size 0
  std::uint64_t bytes = 0;          // bytes read
};

using ByteCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// Lower-case hexadecimal of a 32-byte digest.
std::string hex_lower(std::span<const unsigned char, 32> digest);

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

// hash_file on the blocking pool; the future holds its result.
std::future<Result<HashResult>> hash_file_task(Runtime& runtime, std::filesystem::path path,
                                               std::uint64_t chunk_size,
                                               ByteCounter counter = nullptr,
                                               std::shared_ptr<const std::atomic<bool>> cancel = nullptr);

}  // namespace velmor
