// Helpers shared by the keys tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/fs.h"
#include "keys/keys.h"

namespace zuvo::keys::testing {

// A fresh directory, removed with everything below it at the end of the test.
class TempDir {
 public:
  TempDir() : path_(fs::MkdirTemp("", "zuvo-keys-test-").value_or("")) {}
  ~TempDir() { (void)fs::RemoveAll(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string readFile(const std::string& path) {
  auto data = fs::ReadFile(path);
  return data ? *data : "<" + data.error().message + ">";
}

// A store over a temp home with a fake clock (2026-01-01T00:00:00Z).
class KeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::Open(home_.path(), clock_);
    ASSERT_TRUE(s) << s.error().message;
    store_ = std::move(*s);
  }
  std::string filePath() const { return fs::Join(home_.path(), kFileName); }
  std::string fileText() const { return readFile(filePath()); }
  // A second store over the same home, as the `keys` command of another process opens it.
  std::unique_ptr<Store> openOther() {
    auto s = Store::Open(home_.path(), clock_);
    EXPECT_TRUE(s) << s.error().message;
    return s ? std::move(*s) : nullptr;
  }
  Created mustCreate(std::string_view name, Limits limits = {}) {
    auto c = store_->Create(name, std::move(limits));
    EXPECT_TRUE(c) << c.error().message;
    return c ? *c : Created{};
  }

  TempDir home_;
  FakeClock clock_;
  std::unique_ptr<Store> store_;
};

}  // namespace zuvo::keys::testing
