// Client files: what a model's finished text becomes before it reaches a client.
#pragma once

#include <string>
#include <string_view>

namespace noxel_core::clientfiles {

// The Markdown inside one outer Markdown code fence of a model's answer, or the answer unchanged.
//
// The answer, trimmed of surrounding white space, must open with a line that is exactly "```md"
// or "```markdown" (trailing carriage returns aside) and end with a line that is "```" after
// trimming, with something other than white space between them and no line inside that is
// itself a backtick fence (an inner code block would make the outer fence ambiguous). Then the
// text between the two fence lines is given back as it stands; otherwise the answer as given.
std::string document_body(std::string_view text);

}  // namespace noxel_core::clientfiles
