#include "patcher/fetch.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include <memory>

#include "core/error_keys.h"
#include "core/fileio.h"
#include "core/text.h"

namespace velmor::patcher {
namespace {

// The "charset" parameter of a Content-Type value, unquoted; nothing when absent.
std::optional<std::string> charset_of(std::string_view type) {
  std::size_t at = type.find(';');
  while (at != std::string_view::npos) {
    std::string_view rest = type.substr(at + 1);
    const std::size_t next = rest.find(';');
    std::string_view param = rest.substr(0, next);
    at = next == std::string_view::npos ? next : at + 1 + next;
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    auto strip = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
      return s;
    };
    if (!text::iequals_ascii(strip(param.substr(0, eq)), "charset")) continue;
    std::string_view value = strip(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

// Every invalid or unmapped input sequence becomes U+FFFD, whatever the converter's own choice.
void replacement_callback(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                          UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;
  static const UChar kFffd = 0xFFFD;
  *err = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &kFffd, 1, 0, err);
}

std::optional<std::string> convert(std::string_view bytes, const char* charset) {
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> cnv(ucnv_open(charset, &err), &ucnv_close);
  if (U_FAILURE(err) || !cnv) return std::nullopt;
  ucnv_setToUCallBack(cnv.get(), replacement_callback, nullptr, nullptr, nullptr, &err);
  if (U_FAILURE(err)) return std::nullopt;
  icu::UnicodeString u(bytes.data(), int32_t(bytes.size()), cnv.get(), err);
  if (U_FAILURE(err)) return std::nullopt;
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

namespace {

// Whether decode_body would answer the body itself: UTF-8 with no byte order mark, under no other
// charset.
bool is_plain_utf8(std::string_view body, std::optional<std::string_view> content_type) {
  if (body.starts_with("\xEF\xBB\xBF") || body.starts_with("\xFF\xFE") || body.starts_with("\xFE\xFF")) return false;
  if (content_type)
    if (auto cs = charset_of(*content_type)) {
      const std::string lower = text::lower_ascii(*cs);
      if (lower != "utf-8" && lower != "utf8") return false;
    }
  return text::valid_utf8(body);
}

}  // namespace

std::string decode_body(std::string_view body, std::optional<std::string_view> content_type) {
  if (body.starts_with("\xEF\xBB\xBF")) return text::utf8_lossy(body.substr(3));
  if (body.starts_with("\xFF\xFE")) return convert(body.substr(2), "UTF-16LE").value_or("");
  if (body.starts_with("\xFE\xFF")) return convert(body.substr(2), "UTF-16BE").value_or("");
  if (content_type) {
    if (auto cs = charset_of(*content_type)) {
      const std::string lower = text::lower_ascii(*cs);
      if (lower != "utf-8" && lower != "utf8") {
        if (auto out = convert(body, cs->c_str())) return std::move(*out);
      }
    }
  }
  return text::utf8_lossy(body);
}

Result<std::string> fetch_text(http::Client& client, std::string_view url, std::uint64_t max_bytes,
                               std::chrono::milliseconds timeout) {
  http::Request req;
  req.url = std::string(url);
  req.timeout = timeout;
  req.headers.emplace_back("cache-control", "no-cache");
  // The cap is enforced here rather than by the client, so that an over-long body is told apart from
  // a request that could not be sent.
  const std::string too_large = "body larger than " + std::to_string(max_bytes) + " bytes";

  bool got_head = false;
  std::string body;
  auto on_head = [&](const http::Response& r) -> Result<> {
    got_head = true;
    if (r.status < 200 || r.status > 299)
      return fail(keyed(err::http_status, url, std::to_string(r.status)));
    if (auto length = r.header("content-length")) {
      std::uint64_t n = 0;
      for (char c : *length) {
        if (c < '0' || c > '9' || n > max_bytes) break;
        n = n * 10 + std::uint64_t(c - '0');
      }
      if (n > max_bytes) return fail(too_large);
      // One buffer of the announced size rather than a doubling one, with the room past its end
      // that the manifest's reader reads ahead into (core/json_direct.h).
      body.reserve(n + fileio::kSpareBytes);
    }
    return {};
  };
  auto on_body = [&](std::string_view chunk) -> Result<> {
    if (chunk.size() > max_bytes - body.size()) return fail(too_large);
    body.append(chunk);
    return {};
  };
  auto res = client.perform(req, on_head, on_body);
  if (!res) {
    if (is(res.error(), err::cancelled) || got_head) return std::unexpected(res.error());
    return fail(keyed(err::connect, url), res.error());
  }
  const auto type = res->header("content-type");
  const auto content_type = type ? std::optional<std::string_view>(*type) : std::nullopt;
  // The usual body is the text itself: handed on, not copied (a manifest runs to tens of MiB).
  if (is_plain_utf8(body, content_type)) return body;
  return decode_body(body, content_type);
}

std::string_view url_dir(std::string_view url) {
  const auto at = url.rfind('/');
  return at == std::string_view::npos ? url : url.substr(0, at);
}

std::string resolve_url(std::string_view doc_url, std::string_view base) {
  std::string_view folder = url_dir(doc_url);
  if (base.empty()) return std::string(folder);
  if (base.size() >= 4 && base.starts_with("http")) {
    while (base.ends_with('/')) base.remove_suffix(1);
    return std::string(base);
  }
  while (folder.ends_with('/')) folder.remove_suffix(1);
  while (base.starts_with('/')) base.remove_prefix(1);
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(folder) + "/" + std::string(base);
}

}  // namespace velmor::patcher
