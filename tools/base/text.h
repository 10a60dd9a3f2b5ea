// text.h -- the file-name tests shared by the tool's readers and writers.
#ifndef QUORVEL_TOOLS_BASE_TEXT_H
#define QUORVEL_TOOLS_BASE_TEXT_H

#include <algorithm>
#include <cctype>
#include <string_view>

namespace quorvel_tool {

// Whether text ends with suffix.
inline bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The same with ASCII letters of text in either case; suffix is given in lower case.
inline bool EndsWithAnyCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         std::equal(suffix.rbegin(), suffix.rend(), text.rbegin(),
                    [](char s, char t) { return std::tolower(static_cast<unsigned char>(t)) == s; });
}

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_BASE_TEXT_H
