/*
 * Checks the way from manifest text to usable entries: strict JSON reading, clean-up of paths and
 * digests, the tests for icon files and gzip, signatures, and joining a relative path to a root.
 * read_manifest and read_overlay give records or an error text, and normalize_manifest then
 * rewrites the entries in place, dropping blank ones. Its path results are measured against
 * normal_path, which the last table checks in turn beside safe_join. Keys and signatures are made
 * afresh with OpenSSL at run time.
 */
#include "patcher/manifest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace velmor::patcher {
namespace {

TEST(ManifestRead, DefaultsAndArrayForms) {
  for (const char* text : {"{}", "[]", " \r\n\t{} \n"}) {
    auto m = read_manifest(text);
    ASSERT_TRUE(m) << text << ": " << m.error().message;
    EXPECT_EQ(m->format, 0u);
    EXPECT_TRUE(m->version.empty() && m->files.empty() && m->remove.empty() && m->overlays.empty());
    EXPECT_FALSE(m->launcher);
    EXPECT_FALSE(m->required);
  }
  auto m = read_manifest(R"([1, "7"])");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->format, 1u);
  EXPECT_EQ(m->version, "7");

  // Array form at every level: the file entry and the launcher record, by position.
  m = read_manifest(R"({"files": [["a/b.bin", 5]], "launcher": ["2.0", "https://x/l.exe"],
                        "delete": ["old.txt"], "junk": {"x": [null]}})");
  ASSERT_TRUE(m) << m.error().message;
  ASSERT_EQ(m->files.size(), 1u);
  EXPECT_EQ(m->files[0].path, "a/b.bin");
  EXPECT_EQ(m->files[0].size, 5u);
  ASSERT_TRUE(m->launcher);
  EXPECT_EQ(m->launcher->version, "2.0");
  EXPECT_EQ(m->launcher->url, "https://x/l.exe");
  EXPECT_EQ(m->remove, std::vector<std::string>{"old.txt"});

  // A null launcher counts as absent, and null is also accepted under an unknown key such as
  // "other", whose value is skipped.
  m = read_manifest(R"({"launcher": null, "format": 2, "files": [{"path": "x", "other": null}]})");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->launcher);
  EXPECT_EQ(m->format, 2u);  // read; the check refuses it

  // The entries keep their order, whatever comes after them, in either form of the document.
  for (const char* text : {R"({"files": [{"path": "a"}, ["b", 2], {"path": "c", "x": [[{}]]}], "version": "9"})",
                           R"([0, "9", "", "", null, [], [], [], [], [{"path": "a"}, ["b", 2], {"path": "c"}]])"}) {
    m = read_manifest(text);
    ASSERT_TRUE(m) << text << ": " << m.error().message;
    ASSERT_EQ(m->files.size(), 3u) << text;
    // Joining the three paths checks their order in one comparison: "abc" comes out only if no
    // entry was moved, lost or doubled.
    EXPECT_EQ(m->files[0].path + m->files[1].path + m->files[2].path, "abc");
    EXPECT_EQ(m->files[1].size, 2u);
    EXPECT_EQ(m->version, "9");
  }
}

TEST(ManifestRead, InvalidDocuments) {
  // A repeated "files" is refused even when both lists are empty, so one list can't silently
  // replace another. An empty text is refused too, although "{}" and "[]" are accepted as
  // manifests with default values.
  const char* cases[] = {
      R"({"files": [], "files": []})",                       // repeated key
      R"({"files": [{"path": "a"}], "files": [{"path": "b"}]})",
      R"({"files": [{"path": "a"}, null]})",                 // an entry that is no record
      R"({"files": [{"path": "a"}, 1]})",
      R"({"files": [["p",1,"","","",0,"",0,[],false,"x"]]})",  // eleven values in an entry
      R"({"notes": null})",                                  // null outside "launcher"
      R"({"files": [{"path": "a", "size": 1.0}]})",          // fraction
      R"({"files": [{"path": "a", "size": -1}]})",           // negative
      R"({"format": 4294967296})",                           // beyond 32 bits
      R"({"version": 7})",                                   // wrong type
      R"({"required": "yes"})",
      R"({"launcher": {"size": "1"}})",
      R"({} x)",                                             // trailing text
      R"([0,"","","",null,[],[],[],[],[],"",false,[],1])",   // too many values
      "",
  };
  for (const char* text : cases) EXPECT_FALSE(read_manifest(text)) << text;

  // The 200 levels sit under the unknown key "x", at the top and inside an entry, so the depth
  // limit holds for skipped values as well.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_FALSE(read_manifest("{\"x\": " + deep + "}"));
  EXPECT_FALSE(read_manifest("{\"files\": [{\"x\": " + deep + "}]}"));
}

// Documents with a fault, and the few that only the tree reader takes, are read by it: the same
// answers and error texts whichever reader takes the text.
TEST(ManifestRead, FaultsKeepTheirErrorTexts) {
  // The reader's own errors name the field and give the column where the value starts: in the
  // first row the minus sign of -1 is character 34. The JSON library's overflow error gives the
  // last character of the number instead, so 1e400, which starts at column 34, is reported at 38.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"files": [{"path": "a", "size": -1}]})", "\"files[0].size\": number out of range at line 1 column 34"},
      {"{\"version\": \"1\",\n \"files\": [{\"path\": \"a\"}, {\"path\": \"b\", \"sha256\": 5}]}",
       "\"files[1].sha256\": expected a string, found an integer at line 2 column 51"},
      {R"({"files": [{"path": "a"}], "x": [1e400]})",
       "[json.exception.out_of_range.406] number overflow parsing '1e400' at line 1 column 38"},
  };
  for (const auto& [text, error] : cases) {
    auto m = read_manifest(text);
    ASSERT_FALSE(m) << text;
    EXPECT_EQ(m.error().message, error);
  }
  // Unlike -1, a size of -0 is accepted and read as 0. The tiny 1e-10000 under an unknown key is
  // no error either, while the huge 1e400 above is.
  auto m = read_manifest(R"({"files": [{"path": "a", "size": -0}, {"path": "b", "size": 2}], "x": 1e-10000})");
  ASSERT_TRUE(m) << m.error().message;
  ASSERT_EQ(m->files.size(), 2u);
  EXPECT_EQ(m->files[0].size, 0u);
  EXPECT_EQ(m->files[1].path, "b");
}

TEST(ManifestRead, Overlay) {
  // The values go by position: revision is second, base_url fourth and the removals fifth.
  auto o = read_overlay(R"([1, 7, "", "icons/", ["element/surfaces/iconset/1_2.dds"]])");
  ASSERT_TRUE(o) << o.error().message;
  EXPECT_EQ(o->revision, 7u);
  EXPECT_EQ(o->base_url, "icons/");
  EXPECT_EQ(o->remove.size(), 1u);
  EXPECT_FALSE(read_overlay(R"({"revision": -1})"));
}

TEST(ManifestNormalize, PathsDigestsAndOrigin) {
  std::vector<FileEntry> files(6);
  files[0].path = "  ";
  files[1].path = "Element\\Data\\A.pck";
  files[1].sha256 = "ABCDEF";
  files[1].enc_sha256 = "00FF";
  files[1].chunks = {"AA", "bB"};
  files[2].path = "";
  files[3].path = "\xE2\x80\x83";  // EM SPACE only
  files[4].path = ".\\Element//Data/./B.pck";
  files[5].path = "element/..\\..\\x";  // no normal form: kept for the scan to skip
  normalize_manifest(files, "http://h/base", true);
  // The entries at 0, 2 and 3 have blank paths and are erased, EM SPACE counting as blank. Those
  // at 1, 4 and 5 move up to 0, 1 and 2 in the same order, which is why the checks below use new
  // indexes.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[1].path, "Element/Data/B.pck");
  EXPECT_EQ(files[2].path, "element/../../x");
  EXPECT_EQ(files[0].path, "Element/Data/A.pck");
  EXPECT_EQ(files[0].sha256, "abcdef");
  EXPECT_EQ(files[0].enc_sha256, "00ff");
  EXPECT_EQ(files[0].chunks, (std::vector<std::string>{"aa", "bb"}));
  EXPECT_EQ(files[0].resolved_base, "http://h/base");
  EXPECT_TRUE(files[0].from_overlay);
}

// Every path comes out as normal_path gives it (or, without a normal form, with "/" for "\\"),
// whether or not it was in its normal form already; digests in any case come out lower case.
TEST(ManifestNormalize, TableOfPaths) {
  const std::string paths[] = {"a",    "a/b.bin", "a/b/", "a//b", "/a",   "./a",   "a/.",  "a/./b", ".a/b..",
                               "a/..", "../a",    "a:b",  "a\\b", "a\x7F", "a\tb", "\xC3\xA9/b", "...", "a/ b"};
  std::vector<FileEntry> files;
  // The last two bytes of the digest are a capital A with diaeresis, expected back as the small
  // letter, so lower-casing reaches beyond ASCII.
  for (const auto& p : paths) files.push_back(FileEntry{.path = p, .sha256 = "AbC\xC3\x84"});
  normalize_manifest(files, "b", false);
  // No path here is blank, so nothing may be dropped; the loop relies on files[i] still belonging
  // to paths[i].
  ASSERT_EQ(files.size(), std::size(paths));
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string want = paths[i];
    if (auto normal = normal_path(paths[i]))
      want = *normal;
    else
      std::replace(want.begin(), want.end(), '\\', '/');
    EXPECT_EQ(files[i].path, want) << paths[i];
    EXPECT_EQ(files[i].sha256, "abc\xC3\xA4");
  }
}

TEST(ManifestTests, IconsetAndGzip) {
  // A match needs one to ten digits on each side of a single underscore, directly in the icon
  // folder, with letter case ignored. Ten digits pass and eleven fail. Backslashes don't match, so
  // a path has to be normalized before it is tested.
  struct Case {
    const char* path;
    bool icon;
  } cases[] = {
      {"element/surfaces/iconset/12_34.dds", true},
      {"ELEMENT/SURFACES/ICONSET/0123456789_9999999999.DDS", true},
      {"element/surfaces/iconset/1_2_3.dds", false},
      {"element/surfaces/iconset/_3.dds", false},
      {"element/surfaces/iconset/3_.dds", false},
      {"element/surfaces/iconset/12345678901_1.dds", false},
      {"element/surfaces/iconset/1_12345678901.dds", false},
      {"element/surfaces/iconset/sub/1_2.dds", false},
      {"element/surfaces/iconset/1_2.dds.bak", false},
      {"element\\surfaces\\iconset\\1_2.dds", false},
      {"element/surfaces/iconset/12.dds", false},
      {"element/surfaces/iconset/.dds", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_iconset_file(c.path), c.icon) << c.path;

  for (const char* yes : {"gzip", "GZIP", "gZiP"}) EXPECT_TRUE(is_gzip(yes)) << yes;
  // The whole word must match apart from case: surrounding spaces are not trimmed.
  for (const char* no : {"", "gz", "gzip2", " gzip", "gzip "}) EXPECT_FALSE(is_gzip(no)) << no;
}

std::string b64(const std::string& bytes) {
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a zero
  // byte, hence the extra 1. For 64 bytes that is 4 * 22 + 1 = 89; the returned count, 88, leaves
  // the zero out, and the resize cuts it off.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
  out.resize(std::size_t(n));
  return out;
}

// Holds a new Ed25519 key pair, with the public half as its 32 raw bytes. The unique_ptr owns the
// OpenSSL key and frees it through EVP_PKEY_free.
struct KeyPair {
  std::string pub;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};

  KeyPair() {
    EVP_PKEY* k = nullptr;
    auto* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &k);
    EVP_PKEY_CTX_free(ctx);
    key.reset(k);
    // The length goes in as the room in the buffer and comes back as the bytes written, so it must
    // be set before the call.
    std::size_t len = 32;
    pub.resize(32);
    EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(pub.data()), &len);
  }
  std::string sign(const std::string& msg) const {
    std::string sig(64, '\0');
    std::size_t len = 64;
    auto* md = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so the digest argument has to be null, and the message is
    // signed in one call, not piece by piece.
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key.get());
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(md);
    return sig;
  }
};

TEST(ManifestSignature, DecodeAndVerify) {
  KeyPair kp;
  const std::string text = "{\"version\": \"1\"}\n";
  const std::string sig = kp.sign(text);
  const std::string sig_text = b64(sig);
  // The cuts below count on this length: 64 bytes leave one over after 21 groups of three, so the
  // text ends in "==" and its first 86 characters are the unpadded form.
  ASSERT_EQ(sig_text.size(), 88u);

  auto key = decode_public_key(b64(kp.pub) + "\n");
  ASSERT_TRUE(key);
  for (const std::string& t : {sig_text, sig_text + "\n", "  " + sig_text + "\r\n\t"}) {
    auto s = decode_signature(t);
    ASSERT_TRUE(s) << t;
    EXPECT_TRUE(ed25519_verify(*key, *s, text));
  }
  // Signed with the line end: the text without it does not verify; nor does a changed byte.
  EXPECT_FALSE(ed25519_verify(*key, sig, text.substr(0, text.size() - 1)));
  std::string tampered = text;
  // Flips the lowest bit of the fourth byte, turning the "e" of "version" into "d".
  tampered[3] ^= 1;
  EXPECT_FALSE(ed25519_verify(*key, sig, tampered));

  // 65 bytes also encode to 88 characters, so the decoded size has to be checked, not just the
  // length of the text.
  const std::string refused[] = {
      sig_text.substr(0, 86),              // padding dropped
      b64(sig.substr(0, 63)),              // 63 bytes
      b64(sig + "x"),                      // 65 bytes
      sig_text.substr(0, 40) + "*" + sig_text.substr(41),
      sig_text.substr(0, 84) + "=AA=",     // padding inside
      "",
  };
  for (const auto& t : refused) EXPECT_FALSE(decode_signature(t)) << t;

  EXPECT_FALSE(decode_public_key(b64(kp.pub.substr(0, 31))));
  // 32 bytes that are not a point on the curve are refused by verification, not accepted.
  EXPECT_FALSE(ed25519_verify(std::string(32, '\xff'), sig, text));
}

TEST(SafeJoin, TableWithTheNormalForm) {
  const std::filesystem::path root = "/games/x";
  // The two results differ where nothing is left but dots: "./" joins to the root itself, yet has
  // no normal form, since no name remains.
  struct Case {
    std::string rel;
    std::optional<std::string> joined, normal;
  };
  const Case cases[] = {
      {"a//b/./c", "/games/x/a/b/c", "a/b/c"},
      {"a\\b", "/games/x/a/b", "a/b"},
      {"./", "/games/x", std::nullopt},
      {".//.", "/games/x", std::nullopt},
      {"element/data.pck", "/games/x/element/data.pck", "element/data.pck"},
      {"./launcher/data/accounts.json", "/games/x/launcher/data/accounts.json", "launcher/data/accounts.json"},
      {"element//userdata/systemsettings.ini/", "/games/x/element/userdata/systemsettings.ini",
       "element/userdata/systemsettings.ini"},
      {".\\element\\.\\x.pck", "/games/x/element/x.pck", "element/x.pck"},
      {"...", "/games/x/...", "..."},
      {"", std::nullopt, std::nullopt},
      {"/a", std::nullopt, std::nullopt},
      {"\\a", std::nullopt, std::nullopt},
      {"C:/x", std::nullopt, std::nullopt},
      {"a/../b", std::nullopt, std::nullopt},
      {"./a/..", std::nullopt, std::nullopt},
      {"..", std::nullopt, std::nullopt},
      {"file.txt:stream", std::nullopt, std::nullopt},
      {std::string("a\0b", 3), std::nullopt, std::nullopt},
      {"a\nb", std::nullopt, std::nullopt},
      {"a\x1f", std::nullopt, std::nullopt},
      {"a\x7f", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = safe_join(root, c.rel);
    ASSERT_EQ(got.has_value(), c.joined.has_value()) << c.rel;
    if (got) {
      // Compares the stored text, because path equality goes by elements and would let a doubled
      // slash through.
      EXPECT_EQ(got->native(), *c.joined) << c.rel;
    }
    EXPECT_EQ(normal_path(c.rel), c.normal) << c.rel;
    if (c.normal) {
      EXPECT_EQ(normal_path(*c.normal), c.normal) << c.rel;  // the normal form is its own
    }
  }
}

}  // namespace
}  // namespace velmor::patcher
