#include "patcher/hashing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <openssl/evp.h>

#include "core/runtime.h"

namespace velmor {
namespace {

constexpr std::size_t kReadSize = 1 << 20;

struct MdCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~MdCtx() { EVP_MD_CTX_free(ctx); }
  MdCtx() = default;
  MdCtx(const MdCtx&) = delete;
  MdCtx& operator=(const MdCtx&) = delete;

  bool init() { return ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1; }
  void update(const unsigned char* p, std::size_t n) { EVP_DigestUpdate(ctx, p, n); }
  std::string finish() {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    return hex_lower(std::span<const unsigned char, 32>(md, 32));
  }
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string os_error(int err) { return std::system_category().message(err); }

}  // namespace

std::string hex_lower(std::span<const unsigned char, 32> digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < 32; ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0xF];
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  MdCtx md;
  if (!md.init()) return {};
  md.update(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return md.finish();
}

Result<HashResult> hash_file(const std::filesystem::path& path, std::uint64_t chunk_size,
                             const ByteCounter& counter,
                             const std::shared_ptr<const std::atomic<bool>>& cancel) {
  Fd file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) return fail(os_error(errno));
  ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  MdCtx whole, piece;
  if (!whole.init() || (chunk_size != 0 && !piece.init())) return fail("SHA-256 is not available");

  HashResult result;
  std::uint64_t in_chunk = 0;
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kReadSize);
  for (;;) {
    if (cancel && cancel->load(std::memory_order_relaxed)) return fail("err.cancelled");
    ssize_t got = ::read(file.fd, buffer.get(), kReadSize);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (got == 0) break;
    const auto n = static_cast<std::size_t>(got);
    whole.update(buffer.get(), n);
    if (counter) counter->fetch_add(n, std::memory_order_relaxed);
    result.bytes += n;
    if (chunk_size == 0) continue;
    std::size_t at = 0;
    while (at < n) {
      const std::uint64_t want = chunk_size - in_chunk;
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(want, n - at));
      piece.update(buffer.get() + at, take);
      at += take;
      in_chunk += take;
      if (in_chunk == chunk_size) {
        result.chunks.push_back(piece.finish());
        piece.init();
        in_chunk = 0;
      }
    }
  }
  if (chunk_size != 0 && in_chunk != 0) result.chunks.push_back(piece.finish());
  result.sha256 = whole.finish();
  return result;
}

std::future<Result<HashResult>> hash_file_task(Runtime& runtime, std::filesystem::path path,
                                               std::uint64_t chunk_size, ByteCounter counter,
                                               std::shared_ptr<const std::atomic<bool>> cancel) {
  return runtime.spawn_blocking(
      [path = std::move(path), chunk_size, counter = std::move(counter), cancel = std::move(cancel)] {
        return hash_file(path, chunk_size, counter, cancel);
      });
}

}  // namespace velmor
