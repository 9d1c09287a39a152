// Helpers of the HTTP client shared by its .cc files and tests; not for other modules.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace zuvo::http::internal {

// Go's strconv.Quote for the ASCII range: `"`, `\` and control bytes escaped; other bytes kept.
std::string GoQuote(std::string_view s);

// The URL as Go's errors show it: a password in the user info becomes "***", then quoted.
std::string QuoteUrl(std::string_view url);

// The reason a finished transfer failed, worded like Go's transport errors ("dial tcp
// 127.0.0.1:1: connect: connection refused"), without the `Method "url": ` prefix. kTimeout for
// time-outs, kUnavailable for everything else.
Error TransferError(CURL* easy, CURLcode rc, const char* errbuf, std::string_view host,
                    std::string_view port, bool via_proxy);

}  // namespace zuvo::http::internal
