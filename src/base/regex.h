// RE2 on std::string_view, with every RE2 release the build may meet. RE2 takes texts as its
// own re2::StringPiece: std::string_view in older releases, absl::string_view in newer ones,
// which no std::string_view converts to. Texts go to RE2 through In() and captures come back
// through Out(), so no call site depends on which one it is.
#pragma once

#include <re2/re2.h>

#include <string_view>

namespace zuvo::regex {

inline re2::StringPiece In(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }
inline std::string_view Out(re2::StringPiece s) { return std::string_view(s.data(), s.size()); }

}  // namespace zuvo::regex
