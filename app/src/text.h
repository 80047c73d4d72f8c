// Text helpers shared by the commands.
#pragma once

#include <string_view>

namespace quenwix {

// `text` (UTF-8) without the characters of the Unicode White_Space property at
// either end: tab to carriage return, space, next line, no-break space, ogham
// space mark, en quad to hair space, line and paragraph separator, narrow
// no-break space, medium mathematical space and ideographic space. Nothing
// inside the text changes. The result views `text`; a malformed sequence at an
// end stops the trimming there.
std::string_view trim_white_space(std::string_view text);

// Whether `code_point` has the Unicode White_Space property.
bool is_white_space(char32_t code_point);

}  // namespace quenwix
