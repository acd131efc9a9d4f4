// The embedded page table (here: the test page), its lookup with fallbacks, decompression, media
// types and the policy text.
#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>

#include "shell/gtk/page_assets.h"

namespace velmor::shell {
namespace {

// Asset keys start with a slash, so a key appended to the page folder is the path of its source
// file. A file that can't be opened gives an empty string, not an error, and shows up as a
// mismatch in the caller.
std::string file_text(const std::string& path) {
  std::ifstream in(std::string(VELMOR_SOURCE_DIR) + "/tests/e2e/window/page" + path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(PageAssets, EveryEntryDecompressesToItsFile) {
  const PageAssets& assets = page_assets();
  // Pins the table's length, so adding or removing a file of the test page means changing this
  // number.
  ASSERT_EQ(assets.entries.size(), 3u);
  for (const PageAsset& a : assets.entries) {
    auto bytes = decompress(a);
    ASSERT_TRUE(bytes) << a.key;
    EXPECT_EQ(*bytes, file_text(std::string(a.key))) << a.key;
    // The recorded size is the length after decompression, not that of the stored bytes.
    EXPECT_EQ(bytes->size(), a.size);
  }
}

TEST(PageAssets, RequestPathsResolveByExactKeyThenFallbacks) {
  const PageAssets& assets = page_assets();
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/style.css", "/assets/style.css"},
      {"/Index.html", "/index.html"},           // no case folding: the last fallback
      {"/assets/STYLE.css", "/index.html"},
      {"/assets", "/index.html"},
      {"/nothing/here.js", "/index.html"},
  };
  for (auto [path, key] : cases) EXPECT_EQ(resolve_asset(assets, path).key, key) << path;
}

TEST(PageAssets, HtmlAndFolderFallbacksComeBeforeTheIndex) {
  auto compress = [](std::string_view text) {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    // In and out: the encoder reads the buffer's capacity here and leaves the number of bytes
    // written, to which the buffer is then cut.
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                      reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
  };
  static const auto a = compress("about"), b = compress("folder"), i = compress("index");
  static const unsigned char broken[] = {0x1b, 0xff, 0x00, 0x12};
  // The last field is the decompressed length: 5 for "about", 6 for "folder".
  const PageAsset entries[] = {{"/about.html", a, 5}, {"/docs/index.html", b, 6}, {"/index.html", i, 5},
                               {"/broken.js", broken, 10}};
  std::vector<PageAsset> sorted(std::begin(entries), std::end(entries));
  // Puts the keys in ascending order, "/about.html", "/broken.js", "/docs/index.html",
  // "/index.html", so entries may be listed above in any order.
  std::sort(sorted.begin(), sorted.end(), [](auto& x, auto& y) { return x.key < y.key; });
  const PageAssets assets{sorted, {}, {}};
  EXPECT_EQ(resolve_asset(assets, "/about").key, "/about.html");
  EXPECT_EQ(resolve_asset(assets, "/docs").key, "/docs/index.html");
  // With a trailing slash the folder's own index is not found, and the request ends at the last
  // fallback.
  EXPECT_EQ(resolve_asset(assets, "/docs/").key, "/index.html");
  EXPECT_EQ(*decompress(resolve_asset(assets, "/about")), "about");
  // A corrupt stream gives no result at all, not the part decoded so far.
  EXPECT_FALSE(decompress(*find_asset(assets, "/broken.js")));
  // The plain lookup matches whole keys and has no fallback: a mere prefix of "/about.html" gives
  // null.
  EXPECT_EQ(find_asset(assets, "/abou"), nullptr);
}

TEST(PageAssets, MediaTypesByExtension) {
  // The extension is matched without regard to case, unlike the keys, and a dot in a folder's name
  // does not start one.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/index.html", "text/html"},        {"/assets/index-D3B2ewt0.js", "text/javascript"},
      {"/assets/x.CSS", "text/css"},       {"/assets/mark.png", "image/png"},
      {"/assets/hero.jpg", "image/jpeg"},  {"/a/font.woff2", "font/woff2"},
      {"/a.b/noext", "application/octet-stream"}, {"/data.bin", "application/octet-stream"},
  };
  for (auto [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

// Builds a policy source for an inline script: the SHA-256 of its exact text in base64, within
// single quotes. The 32 bytes become 44 characters, and EVP_EncodeBlock adds a terminating zero
// that its return value leaves out.
std::string digest(std::string_view text) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, md, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

TEST(PageAssets, PolicyHasElevenDirectivesInOrderWithThePagesDigests) {
  // Must equal the page's inline script byte for byte, since one changed space gives another
  // digest.
  const std::string page_digest = digest("window.builtInline = true;");
  // 8 characters of opening quote and prefix, 44 of base64 and the closing quote make 53.
  ASSERT_EQ(page_digest.size(), 53u);
  // The whole text is compared, so the directives' order and spacing count too.
  EXPECT_EQ(content_security_policy(app_context(), page_assets(), "/index.html"),
            "default-src 'self'; script-src 'self' " + page_digest +
                "; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
                "img-src 'self' asset: asset://localhost data: blob: https: http:; "
                "media-src 'self' asset: asset://localhost https: http:; connect-src 'self'; "
                "object-src 'none'; base-uri 'none'; frame-src 'none'; form-action 'none'");
  // Another file carries only what every page gets.
  EXPECT_EQ(content_security_policy(app_context(), page_assets(), "/assets/main.js").find("sha256"),
            std::string::npos);
}

}  // namespace
}  // namespace velmor::shell
