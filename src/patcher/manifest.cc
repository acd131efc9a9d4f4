#include "patcher/manifest.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "core/encoding.h"
#include "core/json.h"
#include "core/json_direct.h"
#include "core/text.h"

namespace velmor::patcher {
namespace {

// The normal form of a relative path, "" for one made only of "." and empty segments; nullopt
// for a text that may not name anything under a root.
std::optional<std::string> normal_segments(std::string_view relative) {
  if (relative.empty()) return std::nullopt;
  std::string text(relative);
  for (char& c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == ':') return std::nullopt;
    if (c == '\\') c = '/';
  }
  if (text.front() == '/') return std::nullopt;
  std::string out;
  for (auto segment : velmor::text::split(text, '/')) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += segment;
  }
  return out;
}

// The text is its own normal form (the usual case): nothing that normal_segments would change or
// refuse, and no empty, "." or ".." segment.
bool already_normal(std::string_view relative) {
  if (relative.empty() || relative.front() == '/') return false;
  auto segment_ok = [](std::string_view segment) {
    return !segment.empty() && segment != "." && segment != "..";
  };
  std::size_t segment = 0;
  for (std::size_t i = 0; i < relative.size(); ++i) {
    const char c = relative[i];
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == ':' || c == '\\') return false;
    if (c == '/') {
      if (!segment_ok(relative.substr(segment, i - segment))) return false;
      segment = i + 1;
    }
  }
  return segment_ok(relative.substr(segment));
}

// text::lower_unicode in place, without a copy for ASCII text. (Lower-casing the ASCII letters
// first changes nothing in what lower_unicode gives for the whole.)
void lower_in_place(std::string& s) {
  bool lower = true;  // the usual digest: nothing to change
  for (unsigned char c : s) lower &= c < 0x80 && (c < 'A' || c > 'Z');
  if (lower) return;
  for (char& c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      s = text::lower_unicode(s);
      return;
    }
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// Empty or white space only (text::trim_unicode_space); a first byte that is ASCII and not white
// space answers without looking further.
bool blank_path(std::string_view path) {
  if (!path.empty()) {
    const unsigned char c = static_cast<unsigned char>(path.front());
    if (c < 0x80 && c != ' ' && (c < 0x09 || c > 0x0D)) return false;
  }
  return text::trim_unicode_space(path).empty();
}

}  // namespace

std::optional<std::string> normal_path(std::string_view relative) {
  auto normal = normal_segments(relative);
  if (!normal || normal->empty()) return std::nullopt;
  return normal;
}

std::optional<std::filesystem::path> safe_join(const std::filesystem::path& root,
                                               std::string_view relative) {
  auto normal = normal_segments(relative);
  if (!normal) return std::nullopt;
  if (normal->empty()) return root;
  return root / *normal;
}

// The records are read straight from simdjson's parse; a text it does not take is read again with
// the file entries read as the text is parsed (a tree of the whole manifest would take several times
// the memory of its records), for the same answer and error text.
Result<Manifest> read_manifest(std::string_view text, std::size_t room) {
  return json::parse_as_direct(text, room, "files", &Manifest::files);
}

Result<Overlay> read_overlay(std::string_view text, std::size_t room) {
  return json::parse_as_direct(text, room, "files", &Overlay::files);
}

void normalize_manifest(std::vector<FileEntry>& files, std::string_view resolved_base,
                        bool from_overlay) {
  std::erase_if(files, [](const FileEntry& e) { return blank_path(e.path); });
  for (auto& e : files) {
    if (already_normal(e.path)) {
      // kept as it is
    } else if (auto normal = normal_path(e.path)) {
      e.path = std::move(*normal);
    } else {
      for (auto& c : e.path)
        if (c == '\\') c = '/';
    }
    lower_in_place(e.sha256);
    lower_in_place(e.enc_sha256);
    for (auto& c : e.chunks) lower_in_place(c);
    e.resolved_base.assign(resolved_base);
    e.from_overlay = from_overlay;
  }
}

bool is_iconset_file(std::string_view path) {
  static constexpr std::string_view kPrefix = "element/surfaces/iconset/", kSuffix = ".dds";
  const std::string lower = text::lower_ascii(path);
  std::string_view p = lower;
  if (p.size() < kPrefix.size() + kSuffix.size() || !p.starts_with(kPrefix) || !p.ends_with(kSuffix))
    return false;
  p = p.substr(kPrefix.size(), p.size() - kPrefix.size() - kSuffix.size());
  const auto us = p.find('_');
  if (us == std::string_view::npos) return false;
  auto digits = [](std::string_view d) {
    if (d.empty() || d.size() > 10) return false;
    for (char c : d)
      if (c < '0' || c > '9') return false;
    return true;
  };
  return digits(p.substr(0, us)) && digits(p.substr(us + 1));
}

bool is_gzip(std::string_view enc) { return enc.size() == 4 && text::lower_ascii(enc) == "gzip"; }


Result<std::string> decode_signature(std::string_view text) {
  auto bytes = encoding::base64_decode(text::trim_unicode_space(text));
  if (!bytes || bytes->size() != 64) return fail("signature is not 64 bytes of Base64");
  return bytes;
}

Result<std::string> decode_public_key(std::string_view text) {
  auto bytes = encoding::base64_decode(text::trim_unicode_space(text));
  if (!bytes || bytes->size() != 32) return fail("public key is not 32 bytes of Base64");
  return bytes;
}

bool ed25519_verify(std::string_view public_key, std::string_view signature, std::string_view message) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(public_key.data()), 32),
      &EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), 64,
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace velmor::patcher
