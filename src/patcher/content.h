// The news document "content.json": slides, tiles, server status, a notice and two link lists.
//
// Reading is strict about types and lenient about keys: every key is optional, unknown keys are
// skipped, a key given twice in a record's object, a wrong type, or null anywhere but "status"
// makes the whole document invalid; each record is also accepted as an array of its values in key
// order. The answer to the page always carries every key, in the declared order.
//
// The document comes from a server, so what it may cost is bounded: its text by kMaxContentBytes,
// and the tree read from it by kNewsLimits. Every array in it (slides, tiles, links, socials and any
// other) keeps its first kMaxNewsItems entries, the rest are dropped unread; a document that would
// still keep more than kMaxNewsValues values is invalid. A real news document holds a few dozen
// of each, so only a broken or hostile one meets either bound.
//
// Nothing is cached; the fetch takes neither the busy flag nor the cancel flag of the update jobs,
// so it runs beside a check or an update. `ContentFetches` lets one fetch run at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/http.h"
#include "core/mutex.h"
#include "patcher/fetch.h"
#include "core/json_fwd.h"

namespace velmor::patcher {

struct Slide {
  Localized title, text;
  std::string image, url;
  Localized badge;
  std::string date;
  static constexpr auto fields() {
    using velmor::json::field;
    return std::tuple{field("title", &Slide::title), field("text", &Slide::text),
                      field("image", &Slide::image), field("url", &Slide::url),
                      field("badge", &Slide::badge), field("date", &Slide::date)};
  }
};

struct Tile {
  Localized title, text;
  std::string image, icon, tone, url;
  static constexpr auto fields() {
    using velmor::json::field;
    return std::tuple{field("title", &Tile::title), field("text", &Tile::text),
                      field("image", &Tile::image), field("icon", &Tile::icon),
                      field("tone", &Tile::tone),   field("url", &Tile::url)};
  }
};

struct ServerStatus {
  bool online = false;
  std::uint32_t players = 0;
  Localized label;
  bool stale = false;
  static constexpr auto fields() {
    using velmor::json::field;
    return std::tuple{field("online", &ServerStatus::online),
                      field("players", &ServerStatus::players),
                      field("label", &ServerStatus::label), field("stale", &ServerStatus::stale)};
  }
};

struct Content {
  std::vector<Slide> slides;
  std::vector<Tile> tiles;
  std::optional<ServerStatus> status;  // absent or null in the document
  Localized notice;
  std::vector<Link> links, socials;
  static constexpr auto fields() {
    using velmor::json::field;
    return std::tuple{field("slides", &Content::slides), field("tiles", &Content::tiles),
                      field("status", &Content::status), field("notice", &Content::notice),
                      field("links", &Content::links),   field("socials", &Content::socials)};
  }
};

inline constexpr std::size_t kMaxNewsItems = 1000;
inline constexpr std::size_t kMaxNewsValues = 100'000;
inline constexpr json::Limits kNewsLimits{.max_items = kMaxNewsItems, .max_values = kMaxNewsValues};

// The document's text as a Content; the error is always "content.json is not valid JSON".
Result<Content> parse_content(std::string_view text);

// The answer form: compact, all six keys in order, "status" null when there is none.
nlohmann::ordered_json content_to_json(const Content& content);

// How long one fetch of the news may take in all (patcher/fetch.h): a trickling server would else
// hold the news, and every poll that joins that fetch.
inline constexpr std::chrono::milliseconds kContentFetchTimeout = kDocumentFetchTimeout;

// The document at `address` (blank: an empty Content, nothing fetched), within `timeout`. Errors
// are fetch_text's and parse_content's.
Result<Content> load_content(http::Client& client, std::string_view address,
                             std::chrono::milliseconds timeout = kContentFetchTimeout);

// At most one fetch of the news document at a time. A call made while one runs waits for that run
// and gets its answer; a call made after it ended (also by its time limit) starts a fresh one. An exception thrown by the
// fetch reaches every caller of that run.
class ContentFetches {
 public:
  using Outcome = Result<nlohmann::ordered_json>;
  Outcome run(const std::function<Outcome()>& fetch);
  // How many calls wait for the running fetch just now.
  std::size_t waiting() const;

 private:
  struct Running;                     // the running fetch's outcome, shared with those who join it
  mutable Mutex mutex_;
  std::size_t waiting_ VELMOR_GUARDED_BY(mutex_) = 0;
  std::shared_ptr<Running> running_ VELMOR_GUARDED_BY(mutex_);  // set while a fetch runs
};

}  // namespace velmor::patcher
