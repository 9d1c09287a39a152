// GoogleTest assertions for Result values; a failure shows the error's message.
//   ZUVO_ASSERT_OK(fs::WriteFile(path, "x"));
//   ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start());
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "base/result.h"

// Test assertions for Result values; the failure shows the error's message.
#define ZUVO_ASSERT_OK(expr)                                                \
  do {                                                                      \
    auto&& zuvo_ok_r_ = (expr);                                             \
    ASSERT_TRUE(zuvo_ok_r_) << #expr << ": " << zuvo_ok_r_.error().message; \
  } while (0)
#define ZUVO_EXPECT_OK(expr)                                                \
  do {                                                                      \
    auto&& zuvo_ok_r_ = (expr);                                             \
    EXPECT_TRUE(zuvo_ok_r_) << #expr << ": " << zuvo_ok_r_.error().message; \
  } while (0)
#define ZUVO_ASSERT_OK_AND_ASSIGN(lhs, expr) \
  ZUVO_ASSERT_OK_AND_ASSIGN_IMPL_(ZUVO_CONCAT_(zuvo_aoa_, __LINE__), lhs, expr)
#define ZUVO_ASSERT_OK_AND_ASSIGN_IMPL_(tmp, lhs, expr)     \
  auto tmp = (expr);                                        \
  ASSERT_TRUE(tmp) << #expr << ": " << tmp.error().message; \
  lhs = std::move(*tmp)
