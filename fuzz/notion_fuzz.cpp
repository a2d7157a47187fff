// What the external writes read from outside text: a Notion page address or id as a person pastes
// it, the blocks made of a page body, and a service's refusal answer. Byte 0 picks the form: 0 a
// page address, 1 a page body, anything else picks a status and the rest is the answer's body.
#include "answer_transport.hpp"
#include "outbound/remote.hpp"
#include "outbound/writes.hpp"
#include "support.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

using namespace noxel_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz::text_of(data + 1, size - 1);
  switch (data[0]) {
    case 0: {
      const auto id = writes::notion_page_id(rest);
      if (!id) return 0;
      fuzz::check(id->size() == 36, "a page id is 32 hex digits in five dashed groups");
      const auto again = writes::notion_page_id(*id);
      fuzz::check(again.has_value() && *again == *id, "a page id reads as itself");
      return 0;
    }
    case 1:
      for (const auto& block : writes::notion_blocks(rest))
        fuzz::check(block.is_object() && text::is_valid_utf8(json::compact(block)), "blocks are objects");
      return 0;
    default: {
      const auto body = json::parse(rest);
      (void)writes::answer("Notion", fuzz::status_for(data[0]), body ? *body : json::Value(nullptr), "page");
      return 0;
    }
  }
}
