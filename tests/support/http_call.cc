#include "support/http_call.h"

#include <gtest/gtest.h>

#include <utility>

namespace zuvo::testing {

Answer Call(http::Client& client, http::ClientRequest req) {
  Answer a;
  auto resp = client.Do(std::move(req));
  if (!resp) {
    ADD_FAILURE() << resp.error().message;
    return a;
  }
  a.status = resp->status;
  a.header = resp->header;
  auto all = http::ReadAll(*resp->body);
  if (all) {
    a.body = std::move(*all);
  } else {
    a.failed = true;
    a.body_error = all.error().message;
  }
  return a;
}

}  // namespace zuvo::testing
