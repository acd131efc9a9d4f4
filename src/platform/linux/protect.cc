// Data protection with a per-user key file and AES-256-GCM (OpenSSL EVP).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "core/posix.h"
#include "platform/protect.h"
#include "platform/xdg.h"

namespace velmor::platform {

namespace {

namespace fs = std::filesystem;

// Sealed data is the nonce, the ciphertext and the tag, in that order, and the ciphertext is as
// long as the plain text: 5 plain bytes give 12 + 5 + 16 = 33. Sealing and opening both take their
// offsets from these sizes, so changing any of them makes existing data or key files unreadable.
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using Key = std::array<unsigned char, kKeySize>;

Result<fs::path> key_dir() {
  if (auto config = xdg::config_home()) return *config / "velmor-launcher";
  return fail("no configuration folder for the device key");
}

// The key file's bytes, read straight into the key; a file of another length is damaged, a read
// that fails says so.
Result<Key> read_key(const fs::path& file) {
  // With O_NOFOLLOW the open fails when the key file's own name is a symbolic link; links in the
  // folders above it are still followed.
  posix::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return posix::os_fail("open", file.native(), errno);
  Key key;
  std::size_t got = 0;
  for (;;) {
    unsigned char extra;
    // Once the key is full, one more byte is asked for, to tell an exact file from a longer one.
    // With 32 bytes that read returns 0 and `got` stays 32; with 33 it returns 1 and `got` becomes
    // 33, which the length check rejects.
    const bool full = got == key.size();
    const ssize_t n = full ? ::read(fd.get(), &extra, 1) : ::read(fd.get(), key.data() + got, key.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      OPENSSL_cleanse(key.data(), key.size());
      return posix::os_fail("read", file.native(), errno);
    }
    if (n == 0) break;
    if (full) {
      got = key.size() + 1;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got != key.size()) {
    OPENSSL_cleanse(key.data(), key.size());
    return fail("the device key is damaged");
  }
  return key;
}

// Makes the key file when there is none. Two processes may race here: the key is written to a
// private temporary file and linked into place, so exactly one key wins and both use it.
Result<Key> load_or_make_key() {
  auto dir = key_dir();
  if (!dir) return fail(dir.error());
  const fs::path file = *dir / "device.key";
  struct stat st;
  // Only ENOENT leads to a new key. A damaged, unreadable or linked file ends in read_key's error
  // instead, because a new key could not open what the old one sealed.
  if (::lstat(file.c_str(), &st) == 0 || errno != ENOENT) return read_key(file);  // never replaced

  std::error_code ec;
  // `ec` is not looked at: if the parent is still missing, the mkdir below fails and reports it.
  fs::create_directories(dir->parent_path(), ec);
  if (::mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST) return posix::os_fail("mkdir", dir->native(), errno);
  Key key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return fail("no random bytes");

  // In the same folder as the final name, since a hard link cannot cross file systems. mkostemp
  // writes the real name into `tmpl`.
  std::string tmpl = (*dir / "device.key.XXXXXX").string();
  posix::Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));  // mode 0600
  if (!fd) return posix::os_fail("mkostemp", tmpl, errno);
  const std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
  // The key is written, synced and closed before it gets its final name, so no other process finds
  // a partial key there.
  auto written = [&]() -> Result<> {
    if (auto w = posix::write_all(fd.get(), bytes, tmpl); !w) return w;
    if (::fsync(fd.get()) != 0) return posix::os_fail("fsync", tmpl, errno);
    return fd.close(tmpl);
  }();
  if (!written) {
    ::unlink(tmpl.c_str());
    return fail(std::move(written.error()));
  }
  // link fails with EEXIST when the name is taken, where rename would replace the other process's
  // key. Its errno is saved because unlink may change it.
  const int linked = ::link(tmpl.c_str(), file.c_str());
  const int link_errno = errno;
  ::unlink(tmpl.c_str());
  if (linked != 0) {
    if (link_errno == EEXIST) return read_key(file);
    return posix::os_fail("link", tmpl + ", " + file.string(), link_errno);
  }
  return key;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

// The label is authenticated but not stored in the result, so unprotect_data needs the same label
// again.
Result<std::string> protect_data(std::string_view plain, std::string_view label) {
  auto key = load_or_make_key();
  if (!key) return fail(key.error());

  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  auto* body = nonce + kNonceSize;
  // GCM must not use a nonce twice under one key, so each call draws a new one, and equal plain
  // texts seal differently.
  if (RAND_bytes(nonce, kNonceSize) != 1) return fail("no random bytes");

  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // The order matters: the nonce length is set before the nonce, the label goes in (with no output
  // buffer) before the plain text, and the tag exists only after the final step.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                              reinterpret_cast<const unsigned char*>(label.data()),
                              static_cast<int>(label.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), body, &len,
                              reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), body + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                                body + plain.size()) == 1;
  OPENSSL_cleanse(key->data(), key->size());
  if (!ok) return fail("encryption failed");
  return out;
}

Result<std::string> unprotect_data(std::string_view sealed, std::string_view label) {
  // The shortest valid input is 28 bytes, an empty plain text; the check also keeps `body_size`
  // from wrapping around.
  if (sealed.size() < kNonceSize + kTagSize) return fail("sealed data too short");
  auto dir = key_dir();
  if (!dir) return fail(dir.error());
  // Opening never makes a key: a missing file is an error here.
  auto key = read_key(*dir / "device.key");
  if (!key) return fail(key.error());

  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
  const auto* body = nonce + kNonceSize;
  const std::size_t body_size = sealed.size() - kNonceSize - kTagSize;
  std::string plain(body_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  unsigned char tag[kTagSize];
  std::memcpy(tag, body + body_size, kTagSize);

  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // The tag is compared only in the final step, so until then `plain` holds unverified bytes. A
  // different key, label, nonce or body makes that step fail.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                              reinterpret_cast<const unsigned char*>(label.data()),
                              static_cast<int>(label.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out, &len, body, static_cast<int>(body_size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out + len, &len) == 1;
  OPENSSL_cleanse(key->data(), key->size());
  if (!ok) {
    // Wiped because decryption may already have written output before the tag failed.
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail("the data cannot be opened with this user's key");
  }
  return plain;
}

}  // namespace velmor::platform
