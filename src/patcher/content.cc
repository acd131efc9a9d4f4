/*
 * Reads the news document into a Content and keeps fetches of it from overlapping. load_content
 * fetches the text under a size and time limit and hands it to parse_content, which builds a
 * bounded tree, looks for repeated keys in it and only then reads the record. ContentFetches::run
 * stands apart from both: it runs whatever function it is given, and callers that meet a run in
 * progress share its outcome through a future. mutex_ guards running_ and waiting_ but is not held
 * during the fetch.
 */
#include "patcher/content.h"

#include <future>
#include <set>

#include "core/json.h"
#include "patcher/fetch.h"
#include "core/text.h"

namespace velmor::patcher {
namespace {

constexpr const char* kInvalid = "content.json is not valid JSON";

// The generic record reader refuses a repeated known key; in the news records an unknown key given
// twice is just as invalid.
bool repeats_a_key(const json::Node& n) {
  if (!n.is_object()) return false;
  std::set<std::string_view> seen;
  for (const auto& m : n.members) {
    if (!seen.insert(m.key).second) return true;
  }
  return false;
}

bool records_repeat_a_key(const json::Node& root) {
  if (repeats_a_key(root)) return true;
  // A record may also come as an array of its values, so a list is found by key in an object and
  // by position in an array. One that is missing gives null.
  auto list = [&](std::string_view key, std::size_t position) -> const json::Node* {
    if (root.is_object()) return root.find(key);
    return root.is_array() && root.items.size() > position ? &root.items[position] : nullptr;
  };
  for (auto [key, position] : {std::pair{"slides", 0}, std::pair{"tiles", 1}}) {
    const json::Node* items = list(key, position);
    if (items == nullptr || !items->is_array()) continue;
    for (const auto& item : items->items) {
      if (repeats_a_key(item)) return true;
    }
  }
  const json::Node* status = list("status", 2);
  return status != nullptr && repeats_a_key(*status);
}

}  // namespace

Result<Content> parse_content(std::string_view text) {
  auto node = json::parse(text, kNewsLimits);
  if (!node || records_repeat_a_key(*node)) return fail(kInvalid);
  auto content = json::read<Content>(*node);
  if (!content) return fail(kInvalid);
  return content;
}

nlohmann::ordered_json content_to_json(const Content& content) {
  return json::to_ordered_json(content);
}

Result<Content> load_content(http::Client& client, std::string_view address,
                             std::chrono::milliseconds timeout) {
  if (text::trim_unicode_space(address).empty()) return Content{};
  auto body = fetch_text(client, std::string(address), kMaxContentBytes, timeout);
  if (!body) return fail(body.error());
  return parse_content(*body);
}

struct ContentFetches::Running {
  std::shared_future<Outcome> outcome;
};

ContentFetches::Outcome ContentFetches::run(const std::function<Outcome()>& fetch) {
  std::promise<Outcome> mine;
  std::shared_future<Outcome> theirs;
  {
    // Joining or starting is decided in one locked step, so two calls cannot both find no run and
    // start one.
    Lock lock(mutex_);
    if (running_) {
      theirs = running_->outcome;
      ++waiting_;
    } else {
      running_ = std::make_shared<Running>(Running{mine.get_future().share()});
    }
  }
  if (theirs.valid()) {
    // The count drops in a destructor because get() rethrows the fetch's exception, and waiting_
    // would else stay too high.
    struct Done {
      ContentFetches& self;
      ~Done() {
        Lock lock(self.mutex_);
        --self.waiting_;
      }
    } done{*this};
    return theirs.get();
  }

  // The run is over for newcomers before its outcome is out: a call made after this point fetches
  // afresh, and every call that joined earlier holds the future and gets the outcome.
  auto finish = [&] {
    Lock lock(mutex_);
    running_.reset();
  };
  try {
    Outcome outcome = fetch();
    finish();
    mine.set_value(outcome);
    return outcome;
  } catch (...) {
    finish();
    mine.set_exception(std::current_exception());
    throw;
  }
}

std::size_t ContentFetches::waiting() const {
  Lock lock(mutex_);
  return waiting_;
}

}  // namespace velmor::patcher
