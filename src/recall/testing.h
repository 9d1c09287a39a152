// Helpers for the recall tests: a scratch home with a request log and records saved into it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/fs.h"
#include "store/store.h"

namespace zuvo::recall::testing {

// Gives each test a temporary home with an open request log, and fills that log with records or
// swaps one for a tombstone. Records and tombstones take their times from the fixture's own clock.
// The ids differ only in their last hex digit and have the form ValidRequestID describes.
inline constexpr std::string_view kReq1 = "20260101T000000-0000000000000001";
inline constexpr std::string_view kReq2 = "20260101T000000-0000000000000002";
inline constexpr std::string_view kReq3 = "20260101T000000-0000000000000003";
inline constexpr std::string_view kReq4 = "20260101T000000-0000000000000004";
inline constexpr std::string_view kReq5 = "20260101T000000-0000000000000005";

class LogFixture : public ::testing::Test {
 protected:
  LogFixture() : home_(*fs::MkdirTemp("", "zuvo-recall-test-")) {
    auto st = store::Store::Open(fs::Join(home_, "log"), clock_);
    EXPECT_TRUE(st) << st.error().message;
    st_ = std::move(*st);
  }
  ~LogFixture() override { (void)fs::RemoveAll(home_); }

  // An empty `key_id` makes a record logged under no gateway key.
  void save(std::string_view id, std::string body, std::string_view protocol = "",
            std::string_view key_id = "", std::string_view conv = "conv-1") {
    store::Detail d;
    d.record.id = std::string(id);
    d.record.time = clock_.Now();
    d.record.method = "POST";
    d.record.path = "/v1/messages";
    d.record.protocol = std::string(protocol);
    d.record.key_id = std::string(key_id);
    d.record.conversation_id = std::string(conv);
    d.request_body = std::move(body);
    auto r = st_->Save(d);
    // A fatal assertion returns from this helper only, so the calling test carries on after a
    // failed save.
    ASSERT_TRUE(r) << r.error().message;
  }

  // The record goes and a tombstone takes its place, as retention leaves it.
  void purge(std::string_view id) {
    (void)fs::Remove(st_->RecordPath(id));
    // Both times are those of the purge, not the record's own.
    store::Tombstone t;
    t.id = std::string(id);
    t.time = clock_.Now();
    t.at = clock_.Now().UTC();
    t.reason = "14d";
    st_->AddTombstones({t});
  }

  // Declared before `st_`, which is opened with it, so the clock is destroyed after the store.
  FakeClock clock_;
  std::string home_;
  std::unique_ptr<store::Store> st_;
};

}  // namespace zuvo::recall::testing
