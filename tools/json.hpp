// JSON strings for `zel list --json`.
#ifndef ZEL_TOOL_JSON_HPP
#define ZEL_TOOL_JSON_HPP

#include <string>
#include <string_view>

namespace zel_tool {

// `bytes` as a JSON string, quotes included (RFC 8259): '"', '\' and the
// control characters below 0x20 escaped, well-formed UTF-8 kept as it is,
// and every byte that is not part of a well-formed UTF-8 sequence shown as
// \ufffd, so that the result is always valid JSON and valid UTF-8.
std::string json_string(std::string_view bytes);

}  // namespace zel_tool

#endif  // ZEL_TOOL_JSON_HPP
