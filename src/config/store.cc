/*
 * Keeps the configuration in memory as an immutable shared snapshot and mirrors it to one file. A
 * setter passes its change to update, which applies it to a private copy, publishes the copy and
 * then writes the file. write_mu_ is held through all of that, so changes cannot overwrite one
 * another, while readers wait on snap_mu_ just for a pointer copy. A refused change leaves memory
 * and file alone; a failed write leaves the new value in memory, and a later save can carry it to
 * disk.
 */
#include <utility>

#include "base/fs.h"
#include "base/json/json.h"
#include "base/text.h"
#include "config/config.h"

namespace zuvo::config {
namespace {

// The key is sent as a header value: a line break or another control byte in it would make
// every call through the route fail at send, so it is refused when the route is saved.
Result<void> validateKey(std::string_view name, std::string_view key) {
  // Tested before the loop, which would also catch these two bytes but with the vaguer message.
  if (key.find_first_of("\r\n") != std::string_view::npos) {
    return Failf(Code::kInvalid, "route {}: api_key contains a line break", text::Quote(name));
  }
  // Unsigned, so that bytes from 0x80 up are not taken for negative values below 0x20.
  for (unsigned char c : key) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return Failf(Code::kInvalid, "route {}: api_key contains a control character",
                   text::Quote(name));
    }
  }
  return {};
}

}  // namespace

Store::Store(std::string dir, Config cfg)
    : dir_(std::move(dir)), current_(std::make_shared<const Config>(std::move(cfg))) {}

// The caller shares ownership, so its snapshot stays valid and unchanged after later updates.
std::shared_ptr<const Config> Store::Snapshot() const {
  MutexLock lock(snap_mu_);
  return current_;
}

Config Store::Get() const { return *Snapshot(); }

std::string Store::path() const { return fs::Join(dir_, kFileName); }

template <typename F>
Result<void> Store::update(F&& change) {
  MutexLock write(write_mu_);
  auto next = std::make_shared<Config>(writerCurrent());
  // A failure returns here, before anything is published or written.
  ZUVO_TRY(change(*next));
  std::shared_ptr<const Config> published = std::move(next);
  std::shared_ptr<const Config> old;
  {
    MutexLock lock(snap_mu_);
    old = std::exchange(current_, published);
  }
  old.reset();  // outside the lock: the last copy may be large
  return saveLocked(*published);
}

// Callers hold write_mu_. Encoding comes before the write, so a failure to encode leaves the old
// file in place.
Result<void> Store::saveLocked(const Config& cfg) {
  ZUVO_TRY(fs::MkdirAll(dir_, fs::kDirMode));
  ZUVO_ASSIGN_OR_RETURN(std::string data, Encode(cfg));
  return fs::WriteFileAtomic(path(), data, fs::kFileMode);
}

Result<void> Store::Save() {
  MutexLock write(write_mu_);
  return saveLocked(writerCurrent());
}

Result<void> Store::SetSection(std::string_view name, std::string_view raw) {
  // An invalid text would make every later write of the file fail, so it is refused here.
  if (auto doc = json::Parse(raw); !doc) {
    return Failf(Code::kInvalid, "section {}: {}", text::Quote(name), doc.error().message);
  }
  // Built before update takes its locks; later copies of the configuration share this one text.
  auto section = std::make_shared<const std::string>(raw);
  return update([&](Config& c) -> Result<void> {
    c.sections[std::string(name)] = section;
    return {};
  });
}

Result<void> Store::UpsertRoute(std::string_view name, Route route) {
  ZUVO_TRY(validateKey(name, route.api_key));
  return update([&](Config& c) -> Result<void> {
    c.routes[std::string(name)] = std::move(route);
    // The whole document is checked, since replacing a route can break the active or default
    // choice that names it.
    return c.Validate();
  });
}

Result<void> Store::DeleteRoute(std::string_view name) {
  return update([&](Config& c) -> Result<void> {
    if (name == c.active_route) {
      return Failf(Code::kInvalid, "cannot delete the active route {}", text::Quote(name));
    }
    if (name == c.default_openai_route) {
      return Failf(Code::kInvalid, "cannot delete {}: it is the default OpenAI route",
                   text::Quote(name));
    }
    // An unknown name is not an error, and the file is still written.
    if (auto it = c.routes.find(name); it != c.routes.end()) c.routes.erase(it);
    return {};
  });
}

Result<void> Store::SetActiveRoute(std::string_view name) {
  return update([&](Config& c) -> Result<void> {
    const Route* r = c.FindRoute(name);
    if (r == nullptr) return Failf(Code::kInvalid, "unknown route {}", text::Quote(name));
    if (!r->Speaks(kProtocolAnthropicMessages)) {
      return Failf(Code::kInvalid,
                   "route {} speaks the OpenAI format; the active route serves Anthropic "
                   "Messages requests. Make it the default OpenAI route instead",
                   text::Quote(name));
    }
    c.active_route = std::string(name);
    return {};
  });
}

Result<void> Store::SetDefaultOpenAIRoute(std::string_view name) {
  return update([&](Config& c) -> Result<void> {
    c.default_openai_route = std::string(name);
    return c.Validate();
  });
}

Result<void> Store::SetRequireKeys(bool on) {
  return update([&](Config& c) -> Result<void> {
    c.require_keys = on;
    return {};
  });
}

Result<void> Store::SetSelector(Selector selector) {
  return update([&](Config& c) -> Result<void> {
    c.selector = std::move(selector);
    return {};
  });
}

Result<std::unique_ptr<Store>> Load(const std::string& dir, Error* write_error) {
  std::string path = fs::Join(dir, kFileName);
  auto data = fs::ReadFile(path);
  if (!data) {
    // Just a missing file leads to defaults. Another read error is returned, so an existing file
    // is not replaced.
    if (!data.error().Is(Code::kNotFound)) return Fail(data.error());
    std::unique_ptr<Store> store(new Store(dir, Default()));
    if (auto saved = store->Save(); !saved) {
      // With write_error given, the caller gets a working store in memory and the error beside it.
      if (write_error == nullptr) return Fail(saved.error());
      *write_error = saved.error();
    }
    return store;
  }
  auto cfg = Decode(*data);
  if (!cfg) return Fail(cfg.error().Wrap(path));
  if (auto valid = cfg->Validate(); !valid) return Fail(valid.error().Wrap(path));
  std::unique_ptr<Store> store(new Store(dir, std::move(*cfg)));
  store->ignored_keys_ = IgnoredKeys(*data);
  return store;
}

Result<std::unique_ptr<Store>> Load() { return Load(Dir()); }

}  // namespace zuvo::config
