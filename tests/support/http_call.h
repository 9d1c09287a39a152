// One call to a server under test, its answer read whole: what the components' harnesses send
// their requests with.
#pragma once

#include <string>

#include "base/http.h"
#include "base/http/http_client.h"

namespace zuvo::testing {

struct Answer {
  int status = 0;
  http::Header header;
  std::string body;
  bool failed = false;     // the body ended abnormally
  std::string body_error;  // why, when it did
};

// Sends `req` and reads the whole body. A request that gets no answer is a test failure and
// comes back as a zero Answer.
Answer Call(http::Client& client, http::ClientRequest req);

}  // namespace zuvo::testing
