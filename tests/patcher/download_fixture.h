// Helpers for download tests: reproducible contents, gzip streams, and the fault server's counts.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "support/fixtures.h"
#include "support/headless.h"

namespace velmor::test {

inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

inline std::string gzip(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Body bytes the fault server sent for a file path ("/a/b.bin") since its last reset.
inline std::uint64_t bytes_served(const FaultServer& server, const std::string& path) {
  auto stats = server.stats();
  if (!stats.is_object() || !stats["paths"].contains(path)) return 0;
  return stats["paths"][path]["bytes"].get<std::uint64_t>();
}

}  // namespace velmor::test
