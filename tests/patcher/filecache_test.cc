#include "patcher/filecache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "support/fixtures.h"

namespace velmor::patcher {
namespace {

namespace fs = std::filesystem;

class FileCacheTest : public ::testing::Test {
 protected:
  // A folder of its own: tests run side by side, each in a PID namespace where its pid is the same.
  test::TempDir tmp;
  fs::path dir = tmp.path();
  fs::path file = dir / "cache" / "filecache.json";
  void write(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
  }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

const std::string kSha(64, 'a');

TEST_F(FileCacheTest, DamagedFilesLoadEmpty) {
  const std::string cases[] = {
      "",
      "null",
      "\"text\"",
      R"({"files": {"a": {"size": 1, "sha256": ")" + kSha + R"("}}})",  // no mtime
      R"({"files": {"a": [1, 2]}})",                                   // array of two
      R"({"version": "1", "version": "2"})",
      R"({"files": {"a": {"size": 1, "mtime": 2, "sha256": null}}})",
      "{\"version\": \"\xff\"}",  // not UTF-8
      R"({"version": "1"} {})",
      "\xEF\xBB\xBF{}",                                                  // byte-order mark
      R"({"files": {"a": {"size": -1, "mtime": 2, "sha256": "s"}}})",     // negative
      R"({"files": {"a": {"size": 1.0, "mtime": 2, "sha256": "s"}}})",    // a fraction
      R"({"files": {"a": [1, 2, "s", [], 0, 9]}})",                      // six values
      R"({"files": {"a": [1, 2, "s", [7]]}})",                           // a digest that is no text
      R"({"files": {"a": {"size": 1, "mtime": 2, "sha256": "s", "size": 1}}})",
      R"({"files": []})",
      R"(["1", "2", {}, 4])",
      R"({"x": )" + std::string(128, '[') + std::string(128, ']') + "}",  // nested too deep
      R"({"files": {"a": {"size": -0, "mtime": 2, "sha256": "s"}}})",     // a negative zero
      R"({"files": {"a": {"size": 1e2, "mtime": 2, "sha256": "s"}}})",    // an exponent
      R"({"files": {"a": {"size": 18446744073709551616, "mtime": 2, "sha256": "s"}}})",
      R"({"x": 1e400, "version": "1"})",                                  // beyond a double
      R"({"files": {"\ud800": {"size": 1, "mtime": 2, "sha256": "s"}}})",  // half a surrogate pair
      "{\"files\": {\"\xC0\xAF\": {\"size\": 1, \"mtime\": 2, \"sha256\": \"s\"}}}",  // overlong
      "{\"files\": {\"\xED\xA0\x80\": {\"size\": 1, \"mtime\": 2, \"sha256\": \"s\"}}}",  // a surrogate
      "{\"version\": \"1\"}\n\xFF",
  };
  for (const auto& text : cases) {
    write(file, text);
    Cache c = Cache::load(file);
    EXPECT_TRUE(c.files().empty() && c.version().empty() && c.overlay().empty()) << text;
    EXPECT_FALSE(c.dirty());
  }
  EXPECT_TRUE(Cache::load(dir / "missing.json").files().empty());
}

TEST_F(FileCacheTest, LoadsObjectAndArrayForms) {
  write(file, R"({"version": "3"})");
  Cache c = Cache::load(file);
  EXPECT_EQ(c.version(), "3");
  EXPECT_TRUE(c.overlay().empty() && c.files().empty());

  write(file, R"(["4", "guild.json:2", {"a": [10, 20, ")" + kSha + R"(", ["x"], 5],
                  "b": {"sha256": "s", "mtime": 2, "size": 1, "extra": {}},
                  "b": {"sha256": "t", "mtime": 3, "size": 1}}])");
  c = Cache::load(file);
  EXPECT_EQ(c.version(), "4");
  EXPECT_EQ(c.overlay(), "guild.json:2");
  ASSERT_TRUE(c.find("a"));
  EXPECT_EQ(*c.find("a"), (CacheEntry{10, 20, kSha, {"x"}, 5}));
  ASSERT_TRUE(c.find("b"));
  EXPECT_EQ(c.find("b")->sha256, "t");  // a repeated path: the later member wins
  EXPECT_FALSE(c.find("A"));            // exact keys

  // Unknown keys are skipped whatever they hold, up to the nesting limit.
  write(file, R"({"x": )" + std::string(127, '[') + std::string(127, ']') +
                  R"(, "files": {"c": {"size": 1, "mtime": 2, "sha256": "s", "more": {"a": [null]}}}})");
  c = Cache::load(file);
  ASSERT_TRUE(c.find("c"));
  EXPECT_EQ(c.find("c")->sha256, "s");

  // Escaped and other UTF-8 paths; a number in a skipped value that only the library reads (beyond
  // 64 bits), so that both readers see the same text.
  write(file, "{\"files\": {\"d\\u00e9j\\u00e0/\\ud83d\\ude00\": [1, 2, \"s\"], \"\xC3\xA9\": [3, 4, \"t\"]},"
              " \"x\": [1e-10000, 123e298, -5, 18446744073709551616]}");
  c = Cache::load(file);
  EXPECT_EQ(c.files().size(), 2u);
  ASSERT_TRUE(c.find("d\xC3\xA9j\xC3\xA0/\xF0\x9F\x98\x80"));
  EXPECT_EQ(c.find("d\xC3\xA9j\xC3\xA0/\xF0\x9F\x98\x80")->size, 1u);
  ASSERT_TRUE(c.find("\xC3\xA9"));
  EXPECT_EQ(c.find("\xC3\xA9")->sha256, "t");
  auto parsed = Cache::parse(read(file));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->files(), c.files());
  write(file, "{\"files\": {\"d\\u00e9j\\u00e0/\\ud83d\\ude00\": [1, 2, \"s\"], \"\xC3\xA9\": [3, 4, \"t\"]},"
              " \"x\": [1e-10000, 123e298, -5]}");
  EXPECT_EQ(Cache::load(file).files(), parsed->files());
  // A path that looks like a negative zero sends the text to the library's reader, which reads it.
  auto dashed = Cache::parse(R"({"files": {"a,-0": [1, 2, "s"], "b: -0": [3, 4, "t"]}})");
  ASSERT_TRUE(dashed);
  EXPECT_EQ(dashed->files().size(), 2u);
  ASSERT_TRUE(dashed->find("b: -0"));
  EXPECT_EQ(dashed->find("b: -0")->size, 3u);
  EXPECT_FALSE(Cache::parse("\xEF\xBB\xBF{}"));
  EXPECT_FALSE(Cache::parse(R"({"files": {"a": [1, 2]}})"));
}

// The text as the cache wrote it when it was built as a library value, member by member: the text
// written now must be the same, byte for byte.
std::string text_as_values(const Cache& c) {
  nlohmann::ordered_json files = nlohmann::ordered_json::object();
  for (const auto& [path, e] : c.files()) {
    nlohmann::ordered_json o;
    o["size"] = e.size;
    o["mtime"] = e.mtime;
    o["sha256"] = e.sha256;
    if (!e.chunks.empty()) o["chunks"] = e.chunks;
    if (e.chunk != 0) o["chunk"] = e.chunk;
    files[path] = std::move(o);
  }
  nlohmann::ordered_json root;
  root["version"] = c.version();
  root["overlay"] = c.overlay();
  root["files"] = std::move(files);
  return root.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TEST_F(FileCacheTest, TextIsTheSameAsTheLibrarysValueWriter) {
  Cache c;
  c.set_version("2.0 \"beta\"\n");
  c.set_overlay("guild.json:3,event.json:1");
  const std::string paths[] = {"element/data/a.pck", "dir with space/\u00e9t\u00e9.txt", "quote\"and\\back",
                               "tab\tand\x01control\x7f", "bad\xff\xfeutf8", "/", ""};
  std::uint64_t n = 0;
  for (const auto& p : paths) {
    ++n;
    c.insert(p, CacheEntry{n * 1000, 1700000000000ull + n, std::string(64, char('a' + n)),
                           n % 2 ? std::vector<std::string>{} : std::vector<std::string>{"c1", "c\"2"}, n % 3});
  }
  c.insert("max", CacheEntry{UINT64_MAX, 0, "", {}, UINT64_MAX});
  for (int i = 0; i < 500; ++i) c.insert("bulk/" + std::to_string(i), CacheEntry{std::uint64_t(i), 1, kSha, {}, 0});
  EXPECT_EQ(c.to_json(), text_as_values(c));
  EXPECT_EQ(Cache{}.to_json(), text_as_values(Cache{}));
}

TEST_F(FileCacheTest, SaveWritesCompactOnlyWhenChanged) {
  Cache c;
  ASSERT_TRUE(c.save(file));
  EXPECT_FALSE(fs::exists(file));  // nothing changed

  c.insert("plain", CacheEntry{1, 2, kSha, {}, 0});
  c.insert("chunked", CacheEntry{3, 4, kSha, {"c1", "c2"}, 2});
  c.set_version("1.2");
  ASSERT_TRUE(c.save(file));
  EXPECT_FALSE(c.dirty());
  const std::string text = read(file);
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(text.rfind(R"({"version":"1.2","overlay":"","files":{)", 0), 0u) << text;
  EXPECT_NE(text.find(R"("plain":{"size":1,"mtime":2,"sha256":")" + kSha + R"("})"), std::string::npos);
  EXPECT_NE(text.find(R"("chunked":{"size":3,"mtime":4,"sha256":")" + kSha +
                      R"(","chunks":["c1","c2"],"chunk":2})"),
            std::string::npos);
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    EXPECT_EQ(e.path().filename(), "filecache.json");  // no temporary file left

  Cache back = Cache::load(file);
  EXPECT_EQ(back.files(), c.files());

  // Setting the same values and removing an absent path change nothing.
  back.set_version("1.2");
  back.set_overlay("");
  back.remove("absent");
  EXPECT_FALSE(back.dirty());
  back.remove("plain");
  EXPECT_TRUE(back.dirty());

  Cache empty;
  empty.clear();
  EXPECT_TRUE(empty.dirty());  // clearing always counts as a change
}

TEST_F(FileCacheTest, FailedWriteKeepsTheChange) {
  Cache c;
  c.insert("a", CacheEntry{1, 1, kSha, {}, 0});
  write(dir / "blocker", "a file where the folder should be");
  auto saved = c.save(dir / "blocker" / "filecache.json");
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().message.empty());  // the failed step's reason, for the caller to report
  EXPECT_TRUE(c.dirty());
  EXPECT_FALSE(fs::exists(dir / "blocker" / "filecache.json"));
}

TEST_F(FileCacheTest, Stamps) {
  EXPECT_FALSE(file_stamp(dir));
  EXPECT_FALSE(file_stamp(dir / "missing"));
  const fs::path f = dir / "f.bin";
  write(f, "12345");
  struct Case {
    timeval tv;
    std::uint64_t mtime;
  } cases[] = {{{1, 234500}, 1234}, {{-5, 0}, 0}, {{1700000000, 999999}, 1700000000999ull}};
  for (const auto& c : cases) {
    timeval times[2] = {c.tv, c.tv};
    ASSERT_EQ(::utimes(f.c_str(), times), 0);
    auto s = file_stamp(f);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->size, 5u);
    EXPECT_EQ(s->mtime, c.mtime) << c.tv.tv_sec;
  }
  fs::create_symlink(f, dir / "link");
  EXPECT_TRUE(file_stamp(dir / "link"));
  fs::create_directory_symlink(dir, dir / "dirlink");
  EXPECT_FALSE(file_stamp(dir / "dirlink"));
}

}  // namespace
}  // namespace velmor::patcher
