// Reading the news document and writing the page's answer.
#include "patcher/content.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/json.h"
#include "patcher/fetch.h"

namespace velmor::patcher {
namespace {

std::string nested(int depth) {
  return R"({"extra": )" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

constexpr const char* kEmpty =
    R"({"slides":[],"tiles":[],"status":null,"notice":"","links":[],"socials":[]})";

TEST(Content, ReadsValidDocumentsIntoTheFullAnswer) {
  struct Case {
    std::string doc;
    std::string answer;
  };
  const Case cases[] = {
      {"{}", kEmpty},
      {" \r\n\t{} \n", kEmpty},
      {"[]", kEmpty},
      {R"({"status": null})", kEmpty},
      // Unknown keys at every level go; missing keys are written with their defaults.
      {R"({"slides": [{"title": "T", "text": {"ru": "т"}, "image": "i.png", "url": "https://x/",
           "badge": "new", "extra": 1}],
          "tiles": [{"title": "A", "icon": "gift", "tone": "gold", "more": {"deep": [1]}}],
          "status": {}, "notice": {"ru": "Привет", "en": "Hi"},
          "links": [{"label": "Site", "url": "https://x/"}],
          "socials": [["VK", "https://vk.com/", "vk"]], "future": {"x": null}})",
       R"({"slides":[{"title":"T","text":{"ru":"т"},"image":"i.png","url":"https://x/","badge":"new","date":""}],)"
       R"("tiles":[{"title":"A","text":"","image":"","icon":"gift","tone":"gold","url":""}],)"
       R"("status":{"online":false,"players":0,"label":"","stale":false},"notice":{"en":"Hi","ru":"Привет"},)"
       R"("links":[{"label":"Site","url":"https://x/","icon":""}],"socials":[{"label":"VK","url":"https://vk.com/","icon":"vk"}]})"},
      // Array forms, shorter ones filled with defaults.
      {R"([[["t", "x", "img", "u", "b", "2024-01-01"]], [], [true, 4294967295, "On", true]])",
       R"({"slides":[{"title":"t","text":"x","image":"img","url":"u","badge":"b","date":"2024-01-01"}],"tiles":[],)"
       R"("status":{"online":true,"players":4294967295,"label":"On","stale":true},"notice":"","links":[],"socials":[]})"},
      {R"({"status": [true], "tiles": [["only a title"]]})",
       R"({"slides":[],"tiles":[{"title":"only a title","text":"","image":"","icon":"","tone":"","url":""}],)"
       R"("status":{"online":true,"players":0,"label":"","stale":false},"notice":"","links":[],"socials":[]})"},
      // Texts pass through untouched; a repeated language code keeps its last text.
      {R"({"notice": "  a\u00e9\n\"b\"  "})",
       R"({"slides":[],"tiles":[],"status":null,"notice":"  aé\n\"b\"  ","links":[],"socials":[]})"},
      {R"({"notice": {"ru": "a", "ru": "b"}, "status": {"label": {}}})",
       R"({"slides":[],"tiles":[],"status":{"online":false,"players":0,"label":{},"stale":false},"notice":{"ru":"b"},"links":[],"socials":[]})"},
      {nested(100), kEmpty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto content = parse_content(c.doc);
    ASSERT_TRUE(content.has_value()) << content.error().message;
    EXPECT_EQ(velmor::json::dump_compact(content_to_json(*content)), c.answer);
  }
}

TEST(Content, RefusesInvalidDocumentsWhole) {
  const std::string docs[] = {
      "", "   ", "null", "5", R"("x")", "{} x", "{}{}", "\xEF\xBB\xBF{}", "{", R"({"slides": [}]})",
      // null outside "status"
      R"({"slides": null})", R"({"notice": null})", R"({"slides": [null]})",
      R"({"slides": [{"date": null}]})", R"({"status": {"online": null}})",
      R"({"links": [{"label": null}]})",
      // players: an unsigned 32-bit integer, nothing else
      R"({"status": {"players": -1}})", R"({"status": {"players": 4294967296}})",
      R"({"status": {"players": 1.5}})", R"({"status": {"players": 12.0}})",
      R"({"status": {"players": "12"}})", R"({"status": {"players": 1e2}})",
      // wrong types
      R"({"status": {"online": "yes"}})", R"({"tiles": {}})", R"({"links": {}})",
      R"({"links": [{"label": 5}]})", R"({"notice": ["a"]})", R"({"slides": [5]})",
      // repeated keys in a record, known or not
      R"({"notice": "a", "notice": "b"})", R"({"x": 1, "slides": [], "x": 2})",
      R"({"slides": [{"a": 1, "a": 2}]})", R"({"tiles": [{"url": "a", "url": "a"}]})",
      R"({"status": {"stale": true, "stale": true}})",
      // array forms longer than their record
      R"({"status": [true, 1, "", false, 1]})", R"([[], [], null, "", [], [], 1])",
      nested(200),
  };
  for (const auto& doc : docs) {
    SCOPED_TRACE(doc);
    auto content = parse_content(doc);
    ASSERT_FALSE(content.has_value()) << velmor::json::dump_compact(content_to_json(*content));
    EXPECT_EQ(content.error().message, "content.json is not valid JSON");
  }
}


// A document within the size limit can still hold millions of tiny entries; each list keeps its
// first kMaxNewsItems and the rest are dropped unread.
TEST(Content, ListsAreCappedAndWhatIsKeptIsBounded) {
  auto list = [](std::string_view item, std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) (out += i ? "," : "") += item;
    return out + "]";
  };
  // 2.79 million empty slides, just under the document's size limit.
  const std::size_t many = 2'790'000;
  const std::string slides = "{\"slides\":" + list("{}", many) + "}";
  ASSERT_LT(slides.size(), kMaxContentBytes);
  auto content = parse_content(slides);
  ASSERT_TRUE(content.has_value()) << content.error().message;
  EXPECT_EQ(content->slides.size(), kMaxNewsItems);

  // Every list, in both forms of the document; entries past the cap are not even checked.
  const std::string tile = R"({"title":"t"})";
  const std::string link = R"(["l","https://x/"])";
  const std::string capped[] = {
      "{\"tiles\":" + list(tile, kMaxNewsItems + 5) + ",\"links\":" + list(link, kMaxNewsItems + 1) +
          ",\"socials\":" + list(link, 3 * kMaxNewsItems) + "}",
      "[[]," + list(tile, kMaxNewsItems + 5) + ",null,\"\"," + list(link, kMaxNewsItems + 1) + "," +
          list(link, 3 * kMaxNewsItems) + "]",
  };
  for (const auto& doc : capped) {
    content = parse_content(doc);
    ASSERT_TRUE(content.has_value()) << content.error().message;
    EXPECT_EQ(content->tiles.size(), kMaxNewsItems);
    EXPECT_EQ(content->tiles.back().title, Localized("t"));
    EXPECT_EQ(content->links.size(), kMaxNewsItems);
    EXPECT_EQ(content->socials.size(), kMaxNewsItems);
  }
  std::string full = list("{}", kMaxNewsItems);
  full.pop_back();
  const std::string past_the_cap = "{\"slides\":" + full + ",null]}";
  EXPECT_TRUE(parse_content(past_the_cap).has_value());

  // An object is no list: one with more values than a real document holds is refused.
  std::string wide = "{\"notice\":{";
  for (std::size_t i = 0; i <= kMaxNewsValues; ++i) wide += (i ? ",\"" : "\"") + std::to_string(i) + "\":\"\"";
  wide += "}}";
  ASSERT_LT(wide.size(), kMaxContentBytes);
  EXPECT_FALSE(parse_content(wide).has_value());
}

// The page polls the document; a poll made while a fetch runs shares that fetch.
TEST(ContentFetches, ACallMadeMeanwhileGetsTheRunningFetchsAnswer) {
  ContentFetches fetches;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> fetched{0};
  std::promise<void> started;
  auto slow = [&]() -> ContentFetches::Outcome {
    const int n = ++fetched;
    if (n == 1) started.set_value();
    released.wait();
    return nlohmann::ordered_json{{"run", n}};
  };
  auto first = std::async(std::launch::async, [&] { return fetches.run(slow); });
  started.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return fetches.run(slow); });
  auto third = std::async(std::launch::async, [&] { return fetches.run(slow); });
  for (int i = 0; i < 30000 && fetches.waiting() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(fetches.waiting(), 2u);
  release.set_value();
  for (auto* f : {&first, &second, &third}) {
    auto outcome = f->get();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, (nlohmann::ordered_json{{"run", 1}}));
  }
  EXPECT_EQ(fetched.load(), 1);
  EXPECT_EQ(fetches.waiting(), 0u);

  // Once it is over, the next call fetches afresh; a failure is shared like an answer.
  EXPECT_EQ(*fetches.run(slow), (nlohmann::ordered_json{{"run", 2}}));
  EXPECT_EQ(fetches.run([] { return ContentFetches::Outcome(fail("err.x")); }).error().message, "err.x");
}

TEST(LoadContent, BlankAddressAnswersTheEmptyRecordWithoutARequest) {
  auto client = http::ClientBuilder{}.build();
  ASSERT_TRUE(client);
  for (const char* address : {"", " \t\n", "\u3000"}) {
    SCOPED_TRACE(address);
    auto content = load_content(**client, address);
    ASSERT_TRUE(content.has_value()) << content.error().message;
    EXPECT_EQ(velmor::json::dump_compact(content_to_json(*content)), kEmpty);
  }
}

}  // namespace
}  // namespace velmor::patcher
