// The question and inbox record readers: a step chat file, a model's answer with citations and
// the decision inbox list as the notice poller reads it back. Whatever the bytes hold, a read chat
// and a read inbox write back to JSON that reads as the same records, the answer's citations are
// at most 20 with quotes of at most 400 characters, and every refusal says why.
#include <string>

#include "review/ask.hpp"
#include "review/attention.hpp"
#include "review/decision_inbox.hpp"
#include "support.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

using namespace noxel_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = json::parse(fuzz::text_of(data, size), {.refuse_duplicates = true});
  if (!value) return 0;

  if (auto chat = ask::read_chat(*value)) {
    json::Ordered written = json::Ordered::array();
    for (const ask::Message& m : *chat) written.push_back(ask::to_json(m));
    const auto back = ask::read_chat(json::parse(json::compact(written)).value());
    fuzz::check(back.has_value() && *back == *chat, "a read chat writes back to the same messages");
  } else {
    fuzz::check(!chat.error().empty(), "a refused chat says why");
  }

  if (auto items = decision_inbox::read_items(*value)) {
    const auto back = decision_inbox::read_items(json::parse(json::compact(decision_inbox::to_json(*items))).value());
    fuzz::check(back.has_value() && *back == *items, "a read inbox writes back to the same items");
    attention::Tracker tracker;
    const auto notice = tracker.observe(*items, false, 0);
    fuzz::check(notice.has_value() == !items->empty(), "a new inbox is announced, an empty one is not");
    if (notice) fuzz::check(!notice->body().empty(), "a notice has a body");
  } else {
    fuzz::check(!items.error().empty(), "a refused inbox says why");
  }

  std::size_t checked = 0;
  const auto citations = ask::citations_of(*value, [&](std::string_view, std::string_view) {
    ++checked;
    return std::pair{false, std::string("not looked up")};
  });
  fuzz::check(citations.size() == checked && citations.size() <= ask::kCitationLimit, "at most 20 citations are checked");
  for (const ask::Citation& c : citations)
    fuzz::check(text::scalar_count(c.quote) <= ask::kQuoteKept, "a kept quote has at most 400 characters");
  return 0;
}
