// The dashboard's files, laid into the program at build time, and the handler that serves them
// under /ui/.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/http/http_server.h"

namespace zuvo::web {

// A read-only tree of files by slash-separated name relative to its root ("index.html",
// "assets/index-abc.js"); folders are implied by the names.
using Tree = std::map<std::string, std::string_view, std::less<>>;

// The embedded build output (may hold only ".gitkeep" when built without the dashboard).
const Tree& Embedded();

// The page answered for every path when the tree holds no index.html.
extern const std::string_view kNoticePage;

// Serves `tree` for the "/ui/" pattern: names that exist answer their file (content type by
// extension, ranges, conditional requests), a bare folder name a redirect to its slash form,
// and every other path the application's page so its own routes survive a reload. `tree` must
// outlive the handler.
http::Handler Handler(const Tree& tree);
inline http::Handler Handler() { return Handler(Embedded()); }

}  // namespace zuvo::web
