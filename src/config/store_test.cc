/*
 * Drives Store and Load against real files in a temporary directory. Most checks look at both
 * sides of a change: what the store returns from memory and what the file decodes to. A refused
 * change must leave both as they were, while a change whose write failed must stay in memory and
 * reach the file at the next save. The last tests cover readers racing with two writers and the
 * environment variables that choose the directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "config/config.h"

namespace zuvo::config {
namespace {

// A fresh directory, removed with everything below it at the end of the test.
class TempDir {
 public:
  TempDir() {
    // TMPDIR is used when it is set, otherwise /tmp.
    std::string tmpl = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    tmpl += "/zuvo-config-XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs the string's own buffer, and
    // tmpl holds the real name by the time it is copied. On failure the path is empty.
    path_ = mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() { (void)fs::RemoveAll(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A failed read comes back as the error message in angle brackets, so the comparison in the test
// fails and shows the reason.
std::string readFile(const std::string& path) {
  auto data = fs::ReadFile(path);
  return data ? *data : "<" + data.error().message + ">";
}

// Gives 0 when the path cannot be examined, which matches none of the modes the tests expect.
mode_t modeOf(const std::string& path) {
  auto info = fs::Stat(path);
  return info ? info->mode : 0;
}

// Uses EXPECT because ASSERT needs a function that returns void. Callers therefore have to test
// the pointer before they use it.
std::unique_ptr<Store> mustLoad(const std::string& dir) {
  auto store = Load(dir);
  EXPECT_TRUE(store.has_value()) << store.error().message;
  return store ? std::move(*store) : nullptr;
}

// What the file holds, decoded.
Config onDisk(const Store& store) {
  // Goes through the file and not the store's memory, so it shows what a restart would find. When
  // decoding fails the test is marked failed and an empty Config is returned.
  auto c = Decode(readFile(store.path()));
  EXPECT_TRUE(c.has_value()) << c.error().message;
  return c ? *c : Config{};
}

TEST(ConfigLoadTest, MissingFileIsCreatedWithDefaults) {
  TempDir tmp;
  // Neither "a" nor "home" exists yet, so the load has to create both levels.
  std::string dir = tmp.path() + "/a/home";
  auto store = mustLoad(dir);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Get(), Default());
  std::string data = readFile(dir + "/config.json");
  // Byte for byte, so the layout of the file is pinned along with its values.
  EXPECT_EQ(data, *Encode(Default()));
  EXPECT_EQ(data.front(), '{');
  EXPECT_EQ(data.back(), '}');  // no final line feed
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir + "/config.json"), 0600u);
  auto entries = fs::ListDir(dir);
  ASSERT_TRUE(entries.has_value());
  // A write that goes through a temporary file must have renamed or removed it by now, leaving
  // config.json as the single entry.
  EXPECT_EQ(entries->size(), 1u) << "no temporary file left behind";
}

// A file that gives just one setting takes the others from the defaults, but those are not written
// back. The unknown key "extra" and the original spacing survive because a successful load does
// not save.
TEST(ConfigLoadTest, FileThatLoadsIsNotRewritten) {
  TempDir tmp;
  std::string path = tmp.path() + "/config.json";
  ASSERT_TRUE(fs::WriteFile(path, R"({"selector": {"model": "m"}, "extra": 1})").has_value());
  auto store = mustLoad(tmp.path());
  ASSERT_TRUE(store);
  Config want = Default();
  want.selector.model = "m";
  EXPECT_EQ(store->Get(), want);
  EXPECT_EQ(readFile(path), R"({"selector": {"model": "m"}, "extra": 1})");
}

// Covers text that does not parse, a value of the wrong type and documents that parse but break a
// rule.
TEST(ConfigLoadTest, Failures) {
  struct Case {
    const char* name;
    const char* file;
    const char* want;  // after "<path>: "; "" checks the prefix only
  };
  const Case cases[] = {
      {"empty routes", R"({"routes": {}})", R"(active_route "claude-sub" is not in routes)"},
      {"openai active route",
       R"({"active_route": "oa", "routes": {"oa": {"kind": "openai", "base_url": "u",
          "auth": "key"}}, "default_openai_route": "oa"})",
       R"(active_route "oa" speaks the OpenAI format; the active route serves Anthropic )"
       R"(Messages requests (set default_openai_route for OpenAI-format traffic))"},
      {"bad auth", R"({"routes": {"claude-sub": {"base_url": "u", "auth": "none"}}})",
       R"(route "claude-sub": auth must be "passthrough" or "key")"},
      {"syntax", "{", ""},
      {"type", R"({"require_keys": 1})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string path = tmp.path() + "/config.json";
    ASSERT_TRUE(fs::WriteFile(path, c.file).has_value());
    auto store = Load(tmp.path());
    ASSERT_FALSE(store.has_value());
    // Searching backwards from position 0 can match just at the start, so this is a starts-with
    // test.
    EXPECT_EQ(store.error().message.rfind(path + ": ", 0), 0u) << store.error().message;
    if (*c.want != '\0') {
      EXPECT_EQ(store.error().message, path + ": " + c.want);
    }
    // A file that cannot be loaded is left for its owner to repair, not replaced by defaults.
    EXPECT_EQ(readFile(path), c.file);
  }
}

TEST(ConfigLoadTest, ReadErrorIsReturnedAsItIs) {
  TempDir tmp;
  // A directory stands where the file should be, so the read fails with something other than "not
  // found" and no defaults are tried.
  ASSERT_TRUE(fs::MkdirAll(tmp.path() + "/config.json").has_value());
  auto store = Load(tmp.path());
  ASSERT_FALSE(store.has_value());
  // Not wrapped with the path a second time.
  EXPECT_EQ(store.error().message, "read " + tmp.path() + "/config.json: is a directory");
}

TEST(ConfigLoadTest, FailedFirstWrite) {
  TempDir tmp;
  // A dangling symbolic link: the file is missing, and nothing can be written through it.
  std::string dir = tmp.path() + "/home";
  ASSERT_EQ(symlink((tmp.path() + "/nowhere").c_str(), dir.c_str()), 0);

  // Without a place to put the write error, the failed first save fails the whole load.
  auto plain = Load(dir);
  EXPECT_FALSE(plain.has_value());

  Error write_error;
  // The same directory now gives a usable store with the defaults, and the error is handed over
  // separately.
  auto store = Load(dir, &write_error);
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ((*store)->Get(), Default());
  EXPECT_NE(write_error.message, "");
  // The target of the link must not have been created by either attempt.
  EXPECT_FALSE(fs::Exists(tmp.path() + "/nowhere"));
}

// Makes every later write of `dir` fail: the directory is moved away and a file takes its name.
void blockWrites(const std::string& dir) {
  // A failed ASSERT leaves just this helper and not the test that called it. With a plain file
  // under the directory's name, creating the directory fails, and so does each save.
  ASSERT_TRUE(fs::Rename(dir, dir + ".moved").has_value());
  ASSERT_TRUE(fs::WriteFile(dir, "not a directory").has_value());
}

TEST(ConfigStoreTest, SetSection) {
  TempDir tmp;
  auto store = mustLoad(tmp.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->SetSection("router", R"({"rules": [{"kind": "match"}]})").has_value());
  ASSERT_TRUE(store->SetSection("prune", "{}").has_value());
  ASSERT_TRUE(store->SetSection("router", R"({"rules": []})").has_value());
  // Memory keeps the text exactly as it was given; the re-indenting below happens when the
  // document is encoded for the file.
  EXPECT_EQ(*store->Get().Section("router"), R"({"rules": []})");
  Config disk = onDisk(*store);
  ASSERT_NE(disk.Section("router"), nullptr);
  EXPECT_EQ(*disk.Section("router"), "{\n      \"rules\": []\n    }");  // re-indented
  EXPECT_EQ(*disk.Section("prune"), "{}");

  // Taken before the refused change, to show that the file was not touched by it.
  std::string before = readFile(store->path());
  auto bad = store->SetSection("prune", "{\"a\":");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message.rfind("section \"prune\": ", 0), 0u) << bad.error().message;
  EXPECT_TRUE(bad.error().Is(Code::kInvalid));  // a refusal, not a failed write
  EXPECT_EQ(*store->Get().Section("prune"), "{}");
  EXPECT_EQ(readFile(store->path()), before);
  EXPECT_TRUE(store->SetRequireKeys(true).has_value()) << "later saves still work";
}

// Stores a good route, then tries to replace it with faulty ones. Each refusal must leave the good
// one in memory and on disk, which works because update changes a copy.
TEST(ConfigStoreTest, UpsertRoute) {
  TempDir tmp;
  auto store = mustLoad(tmp.path());
  ASSERT_TRUE(store);
  Route oa{.kind = "openai",
           .base_url = "https://api.openai.com/v1",
           .auth = "key",
           .api_key_env = "OPENAI_API_KEY",
           .headers = {{"OpenAI-Organization", "org"}}};
  ASSERT_TRUE(store->UpsertRoute("oa", oa).has_value());
  EXPECT_EQ(store->Get().routes.at("oa"), oa);
  EXPECT_EQ(onDisk(*store).routes.at("oa"), oa);

  struct Case {
    const char* name;
    Route route;
    const char* want;
  };
  // The row with NUL passes a length of 3, since a string built from the bare literal would stop
  // at the NUL and hold just "k". The line break rows end in the more precise message although a
  // line break is a control character too.
  const Case cases[] = {
      {"no base url", Route{.kind = "openai", .auth = "key"}, R"(route "oa" has no base_url)"},
      {"auth case", Route{.kind = "openai", .base_url = "u", .auth = "KEY"},
       R"(route "oa": auth must be "passthrough" or "key")"},
      {"reserved header",
       Route{.kind = "openai", .base_url = "u", .auth = "key", .headers = {{"Host", "h"}}},
       R"(route "oa": header "Host" is set by the gateway and cannot be configured)"},
      {"key with CR", Route{.kind = "openai", .base_url = "u", .auth = "key", .api_key = "k\r"},
       R"(route "oa": api_key contains a line break)"},
      {"key with LF", Route{.kind = "openai", .base_url = "u", .auth = "key", .api_key = "k\nx"},
       R"(route "oa": api_key contains a line break)"},
      {"key with CRLF",
       Route{.kind = "openai", .base_url = "u", .auth = "key", .api_key = "sk\r\nX-Evil: 1"},
       R"(route "oa": api_key contains a line break)"},
      {"key with NUL",
       Route{.kind = "openai", .base_url = "u", .auth = "key", .api_key = std::string("k\0x", 3)},
       R"(route "oa": api_key contains a control character)"},
  };
  std::string before = readFile(store->path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = store->UpsertRoute("oa", c.route);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.want);
    EXPECT_EQ(store->Get().routes.at("oa"), oa);
    EXPECT_EQ(readFile(store->path()), before);
  }
  // Replacing the active route with an OpenAI one would break the document.
  auto r = store->UpsertRoute("claude-sub", oa);
  ASSERT_FALSE(r.has_value());
  // Still the old kind: the change had been made in the copy, and the copy was dropped when
  // validation failed.
  EXPECT_EQ(store->Get().routes.at("claude-sub").kind, "anthropic");
}

TEST(ConfigStoreTest, DeleteRoute) {
  TempDir tmp;
  auto store = mustLoad(tmp.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->UpsertRoute("oa", Route{.kind = "openai", .base_url = "u", .auth = "key"})
                  .has_value());
  // Makes "oa" the default, so that the two protected routes are different ones and each refusal
  // can be told from the other.
  ASSERT_TRUE(store->SetDefaultOpenAIRoute("oa").has_value());

  auto active = store->DeleteRoute("claude-sub");
  ASSERT_FALSE(active.has_value());
  EXPECT_EQ(active.error().message, R"(cannot delete the active route "claude-sub")");
  auto def = store->DeleteRoute("oa");
  ASSERT_FALSE(def.has_value());
  EXPECT_EQ(def.error().message, R"(cannot delete "oa": it is the default OpenAI route)");

  // This route is neither active nor default, so nothing refers to it and it may go.
  ASSERT_TRUE(store->DeleteRoute("openrouter").has_value());
  EXPECT_EQ(store->Get().RouteNames(), (std::vector<std::string>{"claude-sub", "oa"}));
  EXPECT_EQ(onDisk(*store).RouteNames(), (std::vector<std::string>{"claude-sub", "oa"}));

  // An unknown name removes nothing, and the file is still rewritten.
  ASSERT_TRUE(fs::WriteFile(store->path(), "stale").has_value());
  ASSERT_TRUE(store->DeleteRoute("nope").has_value());
  EXPECT_EQ(onDisk(*store).RouteNames(), (std::vector<std::string>{"claude-sub", "oa"}));
}

// Two ways to be refused and one to succeed: a name that is not in routes, a route of the wrong
// protocol, and a route that speaks Anthropic Messages.
TEST(ConfigStoreTest, SetActiveRoute) {
  TempDir tmp;
  auto store = mustLoad(tmp.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->UpsertRoute("oa", Route{.kind = "openai", .base_url = "u", .auth = "key"})
                  .has_value());
  auto unknown = store->SetActiveRoute("nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, R"(unknown route "nope")");
  EXPECT_TRUE(unknown.error().Is(Code::kInvalid));
  auto openai = store->SetActiveRoute("oa");
  ASSERT_FALSE(openai.has_value());
  EXPECT_EQ(openai.error().message,
            R"(route "oa" speaks the OpenAI format; the active route serves Anthropic Messages )"
            R"(requests. Make it the default OpenAI route instead)");
  ASSERT_TRUE(store->SetActiveRoute("openrouter").has_value());
  EXPECT_EQ(store->Get().active_route, "openrouter");
  EXPECT_EQ(onDisk(*store).active_route, "openrouter");
}

TEST(ConfigStoreTest, SetDefaultOpenAIRoute) {
  TempDir tmp;
  auto store = mustLoad(tmp.path());
  ASSERT_TRUE(store);
  // The route exists but is of the wrong kind, so the refusal comes from validating the changed
  // document and not from a lookup.
  auto anthropic = store->SetDefaultOpenAIRoute("openrouter");
  ASSERT_FALSE(anthropic.has_value());
  EXPECT_EQ(anthropic.error().message,
            R"(default_openai_route "openrouter" speaks Anthropic Messages; OpenAI-format )"
            R"(requests need a route of kind "openai" (cross-protocol translation is not )"
            R"(supported))");
  EXPECT_EQ(store->Get().default_openai_route, "");
  ASSERT_TRUE(store->UpsertRoute("oa", Route{.kind = "openai", .base_url = "u", .auth = "key"})
                  .has_value());
  ASSERT_TRUE(store->SetDefaultOpenAIRoute("oa").has_value());
  EXPECT_NE(readFile(store->path()).find("\"default_openai_route\": \"oa\""), std::string::npos);
  // An empty name clears the default. The next check shows that the key then leaves the file
  // altogether and is not written as an empty string.
  ASSERT_TRUE(store->SetDefaultOpenAIRoute("").has_value());
  EXPECT_EQ(readFile(store->path()).find("default_openai_route"), std::string::npos);
}

TEST(ConfigStoreTest, SetRequireKeysAndSelector) {
  TempDir tmp;
  auto store = mustLoad(tmp.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->SetRequireKeys(true).has_value());
  EXPECT_TRUE(onDisk(*store).require_keys);
  ASSERT_TRUE(store->SetRequireKeys(false).has_value());
  // False is the default and is left out of the file, so turning the setting off removes its key.
  EXPECT_EQ(readFile(store->path()).find("require_keys"), std::string::npos);

  Selector s{.backend = "qox", .base_url = "", .token = "t", .token_env = "", .model = "m"};
  ASSERT_TRUE(store->SetSelector(s).has_value());  // unchecked
  EXPECT_EQ(store->Get().selector, s);
  // The empty base_url must come back empty too, not filled in from a preset or a default.
  EXPECT_EQ(onDisk(*store).selector, s);
}

TEST(ConfigStoreTest, FailedWriteKeepsTheChange) {
  TempDir tmp;
  std::string dir = tmp.path() + "/home";
  auto store = mustLoad(dir);
  ASSERT_TRUE(store);
  // The store has loaded by now; just its later saves are blocked.
  blockWrites(dir);
  auto r = store->SetRequireKeys(true);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().Is(Code::kInvalid)) << "a write failure is not a refusal";
  // The new value was published before the save was tried, so readers see it although the setter
  // returned an error.
  EXPECT_TRUE(store->Get().require_keys);
  auto s = store->SetSection("storage", R"({"bodies": "none"})");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(*store->Get().Section("storage"), R"({"bodies": "none"})");
  // Once writing works again, the next save carries every change.
  ASSERT_TRUE(fs::Remove(dir).has_value());
  ASSERT_TRUE(store->Save().has_value());
  Config disk = onDisk(*store);
  EXPECT_TRUE(disk.require_keys);
  EXPECT_NE(disk.Section("storage"), nullptr);
}

TEST(ConfigStoreTest, WritesNeverWidenTheFileMode) {
  TempDir tmp;
  std::string path = tmp.path() + "/config.json";
  ASSERT_TRUE(fs::WriteFile(path, "{}", 0644).has_value());
  // The mode given when a file is created is cut by the umask, so it is set again here to be
  // certain the test starts from 0644.
  ASSERT_TRUE(fs::Chmod(path, 0644).has_value());
  // A stale temporary file of an older writer, readable by all, must not become config.json.
  ASSERT_TRUE(fs::WriteFile(path + ".tmp", "stale", 0644).has_value());
  auto store = mustLoad(tmp.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->SetSelector(Selector{.backend = "b", .token = "secret"}).has_value());
  // Saving replaces the file with one of mode 0600 instead of keeping the wider mode it had.
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(onDisk(*store).selector.token, "secret");
  // The old temporary file is neither reused nor removed, so its mode and content cannot end up in
  // config.json.
  EXPECT_EQ(readFile(path + ".tmp"), "stale");
}

TEST(ConfigStoreTest, GetHandsOutCopies) {
  TempDir tmp;
  auto store = mustLoad(tmp.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->SetSection("router", "{}").has_value());
  // A full copy: the edits below touch routes, hosts and sections, and none of them may show in
  // the next Get.
  Config c = store->Get();
  c.routes.erase("openrouter");
  c.routes["claude-sub"].base_url = "changed";
  c.allowed_hosts.push_back("x");
  c.sections.clear();
  Config again = store->Get();
  EXPECT_EQ(again.routes.size(), 2u);
  EXPECT_EQ(again.routes.at("claude-sub").base_url, kAnthropicBaseURL);
  EXPECT_TRUE(again.allowed_hosts.empty());
  EXPECT_NE(again.Section("router"), nullptr);

  // A section read from a snapshot outlives later changes.
  RawSection raw = store->Snapshot()->Section("router");
  ASSERT_TRUE(store->SetSection("router", "[1]").has_value());
  EXPECT_EQ(*raw, "{}");
  EXPECT_EQ(*store->Snapshot()->Section("router"), "[1]");
}

// Two readers poll while two threads write different fields. Since each update starts from the
// latest document under the writers' lock, neither writer may undo the other's change.
TEST(ConfigStoreTest, ConcurrentGetDuringSetters) {
  TempDir tmp;
  auto store = mustLoad(tmp.path());
  ASSERT_TRUE(store);
  constexpr int kWrites = 100;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      // Kept per reader, because the order is checked within one thread's own sequence of reads.
      int last = 0;
      while (!done.load()) {
        Config c = store->Get();
        // No writer here touches the routes, so a count other than the two defaults would mean a
        // half-made document was seen.
        if (c.routes.size() != 2) ++bad;
        RawSection counter = c.Section("counter");
        // The section does not exist until the first write below, so early reads may find nothing.
        if (!counter) continue;
        // Changes are published in order and whole: the counter never goes back.
        int now = std::stoi(*counter);
        if (now < last) ++bad;
        last = now;
      }
    });
  }
  std::thread toggler([&] {
    for (int i = 0; i < kWrites; ++i) {
      if (!store->SetRequireKeys(i % 2 == 0).has_value()) ++bad;
    }
  });
  for (int i = 1; i <= kWrites; ++i) {
    ASSERT_TRUE(store->SetSection("counter", std::to_string(i)).has_value());
  }
  toggler.join();
  // Set after both writers have finished, so the readers overlap with the whole run of writes and
  // then stop.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  Config disk = onDisk(*store);
  ASSERT_NE(disk.Section("counter"), nullptr);
  // The final file must hold the last value, 100, even if the toggler was the last to save, as its
  // save carries the counter along.
  EXPECT_EQ(*disk.Section("counter"), std::to_string(kWrites));
  EXPECT_FALSE(disk.require_keys);  // the last toggle (i = 99) set false
  // With no write failing, memory and file end up equal.
  EXPECT_EQ(store->Get(), disk);
}

// Changes the environment of the whole process, so HOME is put back at the end. ZUVO_GATEWAY_HOME
// is left unset.
TEST(ConfigDirTest, Environment) {
  const char* saved_home = std::getenv("HOME");
  // Copied into a string at once, because the setenv calls below may change or free what getenv
  // pointed to.
  std::string home = saved_home ? saved_home : "";
  setenv("ZUVO_GATEWAY_HOME", "/data/zuvo/", 1);
  EXPECT_EQ(Dir(), "/data/zuvo/");  // as given
  // The directory keeps its final slash, yet joining the file name to it does not double the
  // slash.
  EXPECT_EQ(Path(), "/data/zuvo/config.json");
  setenv("ZUVO_GATEWAY_HOME", "", 1);  // empty counts as unset
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(Dir(), "/home/u/.zuvo-gateway");
  unsetenv("ZUVO_GATEWAY_HOME");
  setenv("HOME", "", 1);
  // With neither variable usable the result is relative, so it depends on the working directory.
  EXPECT_EQ(Dir(), ".zuvo-gateway");
  EXPECT_EQ(Path(), ".zuvo-gateway/config.json");
  if (saved_home) {
    setenv("HOME", home.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

}  // namespace
}  // namespace zuvo::config
