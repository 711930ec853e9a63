// ReplaceEmpty: a default for blank text.
#pragma once

#include <string>
#include <string_view>

namespace halyard {

// `replaceStr` when `str` is empty or only white space (Unicode White_Space in
// UTF-8), else `str` unchanged and untrimmed. Thread-safe.
std::string ReplaceEmpty(std::string_view str, std::string_view replace_str);

}  // namespace halyard
