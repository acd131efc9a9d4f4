/*
 * Computes SHA-256 digests of byte streams and files, whole and per chunk, without reading
 * anything twice. StreamHasher feeds the same bytes to two OpenSSL contexts, one for the whole
 * stream and one for the current piece. FileHasher reads a file through its buffer into one
 * StreamHasher, which it resets before each file; hash_file uses a temporary FileHasher, and
 * hash_file_task runs hash_file on the runtime's blocking pool.
 */
#include "patcher/hashing.h"

#include <fcntl.h>

#include <algorithm>
#include <span>

#include <openssl/evp.h>

#include "core/encoding.h"
#include "core/error_keys.h"
#include "core/fileio.h"
#include "core/runtime.h"

namespace velmor::patcher {
namespace {

constexpr std::size_t kReadSize = 1 << 20;

// Fetched once: an implicit fetch on every digest start takes OpenSSL's provider locks, which parallel
// hashing and downloads of small files then contend for.
const EVP_MD* sha256() {
  // Initialised by the first caller, with other threads waiting, and kept for the life of the
  // process. If the fetch fails, every later call falls back to EVP_sha256.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md != nullptr ? md : EVP_sha256();
}

// Finalises the context, which must be initialised again before it takes more bytes.
std::string finish_hex(EVP_MD_CTX* ctx) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  return encoding::hex_lower(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace

// Both contexts are allocated even for chunk size 0, so reset(chunk) can switch chunking on later
// without allocating.
struct StreamHasher::Contexts {
  EVP_MD_CTX* whole = EVP_MD_CTX_new();
  EVP_MD_CTX* piece = EVP_MD_CTX_new();
  ~Contexts() {
    EVP_MD_CTX_free(whole);
    EVP_MD_CTX_free(piece);
  }
};

StreamHasher::StreamHasher(std::uint64_t chunk) : chunk_(chunk), ctx_(std::make_unique<Contexts>()) {
  reset();
}

StreamHasher::~StreamHasher() = default;

void StreamHasher::reset(std::uint64_t chunk) {
  chunk_ = chunk;
  reset();
}

void StreamHasher::reset() {
  EVP_DigestInit_ex(ctx_->whole, sha256(), nullptr);
  if (chunk_ != 0) EVP_DigestInit_ex(ctx_->piece, sha256(), nullptr);
  result_ = HashResult{};
  in_piece_ = 0;
}

void StreamHasher::update(std::string_view data) {
  EVP_DigestUpdate(ctx_->whole, data.data(), data.size());
  result_.bytes += data.size();
  if (chunk_ == 0) return;
  while (!data.empty()) {
    // At the top of the loop in_piece_ is below chunk_, so each pass takes at least one byte. With
    // chunk 4, updates of 6 and 3 bytes are taken as 4, 2, 2 and 1: two digests here, and the last
    // byte's in finish.
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), chunk_ - in_piece_));
    EVP_DigestUpdate(ctx_->piece, data.data(), take);
    in_piece_ += take;
    data.remove_prefix(take);
    if (in_piece_ == chunk_) {
      result_.chunks.push_back(finish_hex(ctx_->piece));
      EVP_DigestInit_ex(ctx_->piece, sha256(), nullptr);
      in_piece_ = 0;
    }
  }
}

HashResult StreamHasher::finish() {
  // A stream that ends exactly on a chunk boundary has in_piece_ 0 and gets no extra digest of
  // nothing.
  if (chunk_ != 0 && in_piece_ > 0) result_.chunks.push_back(finish_hex(ctx_->piece));
  result_.sha256 = finish_hex(ctx_->whole);
  return std::move(result_);
}


std::string sha256_hex(std::string_view data) {
  StreamHasher hasher(0);
  hasher.update(data);
  return hasher.finish().sha256;
}

FileHasher::FileHasher() : buffer_(std::make_unique_for_overwrite<char[]>(kReadSize)), hasher_(0) {}

Result<HashResult> FileHasher::hash(const char* path, std::uint64_t chunk_size, const ByteCounter& counter,
                                    const std::shared_ptr<const std::atomic<bool>>& cancel,
                                    std::optional<fileio::FileVersion>* opened) {
  auto file = fileio::open_read_native(path);
  if (!file) return std::unexpected(std::move(file.error()));
  std::optional<fileio::FileVersion> version;
  // Failing to get the version does not stop the hashing; the caller then just receives nullopt in
  // `opened`.
  if (auto v = fileio::version_of_open(file->get(), path); v && v->regular) version = *v;
  // Read-ahead pays for a file larger than one read only.
  if (!version || version->size > kReadSize) ::posix_fadvise(file->get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  hasher_.reset(chunk_size);
  for (;;) {
    // Relaxed order is enough, since the flag publishes no other data.
    if (cancel && cancel->load(std::memory_order_relaxed)) return fail(err::cancelled);
    auto got = fileio::read_some(file->get(), std::span(buffer_.get(), kReadSize), path);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) break;
    const std::size_t n = *got;
    hasher_.update(std::string_view(buffer_.get(), n));
    if (counter) counter->fetch_add(n, std::memory_order_relaxed);
  }
  // Reached only after a complete read: on error or cancellation the caller's value is left as it
  // was.
  if (opened) *opened = version;
  return hasher_.finish();
}

Result<HashResult> hash_file(const std::filesystem::path& path, std::uint64_t chunk_size,
                             const ByteCounter& counter,
                             const std::shared_ptr<const std::atomic<bool>>& cancel) {
  return FileHasher().hash(path.c_str(), chunk_size, counter, cancel);
}

std::future<Result<HashResult>> hash_file_task(Runtime& runtime, std::filesystem::path path,
                                               std::uint64_t chunk_size, ByteCounter counter,
                                               std::shared_ptr<const std::atomic<bool>> cancel) {
  // The lambda owns the path and shares ownership of the counter and flag, so the caller may drop
  // its own before the task runs.
  return runtime.spawn_blocking(
      [path = std::move(path), chunk_size, counter = std::move(counter), cancel = std::move(cancel)] {
        return hash_file(path, chunk_size, counter, cancel);
      });
}

}  // namespace velmor::patcher
