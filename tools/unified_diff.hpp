// Unified diffs for `zel set --diff` and `zel unset --diff`, made without
// an external diff program.
#ifndef ZEL_TOOL_UNIFIED_DIFF_HPP
#define ZEL_TOOL_UNIFIED_DIFF_HPP

#include <string>
#include <string_view>

namespace zel_tool {

// The change from `before` to `after` as a unified diff with three lines of
// context, in the form `diff -u` prints and patch(1) applies: lines end at
// LF (a CR is part of the line), and a last line without LF is followed by
// "\ No newline at end of file".  The headers name the two sides.  Empty
// when the texts are equal.  The hunks are the shortest edit when it is
// found within a bounded effort; past it, the changed middle of the text is
// given as one hunk, which is still exact.
std::string unified_diff(std::string_view before, std::string_view after,
                         const std::string &before_name, const std::string &after_name);

}  // namespace zel_tool

#endif  // ZEL_TOOL_UNIFIED_DIFF_HPP
