// Editing the agents' JSON settings files with an undo state, and the lenient reader of the
// reports.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/time.h"
#include "config/config.h"
#include "setup/internal.h"

namespace zuvo::setup::internal {
namespace {

// Backup names tried before giving up (the existence test may keep failing, e.g. in an
// unreadable folder).
constexpr int kMaxBackupTries = 10000;
// Links followed when resolving the file to replace.
constexpr int kMaxLinks = 40;
// Bytes asked for per read; the buffer grows by this much before each call and is cut back to what
// arrived.
constexpr size_t kReadChunk = 64 * 1024;

// The four blanks that JSON itself allows. Form feeds, vertical tabs and byte order marks count as
// data, so a file holding one is not taken for empty.
bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// True for the empty string too, so a zero-byte settings file is handled like one with only
// blanks.
bool allSpace(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return isJSONSpace(c); });
}

// One-line text of a value, used both to store it in the state and to compare it later, so both
// uses must share these options. An empty result stands for "no value" in KeyState.
std::string compact(json::Value v) {
  auto text = json::Write(v, {.escape_html = false});
  return text ? *text : std::string();
}

std::string dataDir(const Options& opts) {
  return opts.data_dir.empty() ? config::Dir() : opts.data_dir;
}

// Best effort: the result is dropped, so a state file that cannot be deleted does not turn a
// finished undo into an error.
void removeState(const Options& opts, std::string_view agent) {
  (void)fs::Remove(StatePath(opts, agent));
}

// The file a replacement writes: `file` itself, or the end of its chain of symbolic links, so
// a linked dotfile keeps its link.
Result<std::string> resolveLinks(const std::string& file) {
  std::string path = file;
  for (int i = 0; i < kMaxLinks; ++i) {
    // A failed Lstat also ends the walk: the last link may point at a file that does not exist
    // yet, and that name is then the one to create. WriteKeepMode looks at the result again and
    // reports errors other than "not found".
    auto info = fs::Lstat(path);
    if (!info || info->type != fs::FileType::kSymlink) return path;
    char buf[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n < 0) return tl::unexpected(fs::PathError("readlink", path, errno));
    // readlink does not terminate the buffer, so the length has to come from its result.
    std::string target(buf, static_cast<size_t>(n));
    // A relative target counts from the folder of the link, not from the working directory:
    // "../dotfiles/x" in /h/.claude/settings.json is joined to /h/.claude.
    path = target.starts_with('/') ? target : fs::Join(fs::Dir(path), target);
  }
  // Still on a link after kMaxLinks steps, as with two links pointing at each other. The error
  // names the path the caller gave, not the link where the walk stopped.
  return tl::unexpected(fs::PathError("open", file, ELOOP));
}

tl::unexpected<Error> notRegular(const std::string& path) {
  return Failf(Code::kInvalid, "{} is not a regular file, refusing to touch it", path);
}

// Writes until nothing is left, since write may take only part of the bytes; each round drops the
// part that was taken.
Result<void> writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // Interrupted before a byte was written, so the same range is tried again.
      if (errno == EINTR) continue;
      return tl::unexpected(fs::PathError("write", path, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Whether the arrays and objects of the valid JSON `text` nest deeper than `limit`.
bool nestedDeeper(std::string_view text, int limit) {
  // The root container counts as one level: {"a":[1]} reaches depth 2. The count relies on
  // balanced brackets and closed strings, which is why callers parse first.
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string and expose the
        // brackets behind it.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The limit itself is allowed: with 100, the hundredth open bracket passes and the next one
      // is refused.
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// A JSON decode of `text` into a value of a Go map type.
Result<json::Document> decodeObject(std::string_view text) {
  // A null root passes as well as an object; ReadLenient then turns it into an empty object.
  auto doc = ParseAgentJSON(text);
  if (!doc) return tl::unexpected(doc.error());
  json::Value root = doc->Root();
  if (!root.IsObject() && !root.IsNull()) {
    return Failf(Code::kInvalid, "json: cannot unmarshal {} into Go value of type map[string]any",
                 json::KindName(root.kind()));
  }
  return doc;
}

// An array of names instead of one joined string, so a name that contains a space or a dot still
// reads back as a single step.
void writePath(json::Writer& w, const KeyPath& path) {
  w.BeginArray();
  for (const std::string& p : path) w.String(p);
  w.EndArray();
}

// Null gives an empty path, while anything else that is not an array of strings fails the decoding
// of the whole state.
Result<KeyPath> decodePath(json::Value v) {
  KeyPath out;
  if (v.IsNull()) return out;
  if (!v.IsArray()) return Fail(Code::kInvalid, "json: cannot unmarshal into path");
  for (json::Value item : v.Items()) {
    if (!item.IsString()) return Fail(Code::kInvalid, "json: cannot unmarshal into path");
    out.emplace_back(item.Str());
  }
  return out;
}

Result<EditState> decodeState(std::string_view text) {
  // The values picked out below refer into this document, which ends with the function. Whatever
  // goes into the result is therefore turned into strings first.
  ZUVO_ASSIGN_OR_RETURN(json::Document doc, json::Parse(text));
  EditState s;
  json::Value keys, created;
  json::ObjectDecoder d(doc.Root());
  d.Field("file", &s.file)
      .Field("file_existed", &s.file_existed)
      .Field("backup", &s.backup)
      .Field("written_sha256", &s.written_sha256)
      .Field("keys", &keys)
      .Field("created", &created)
      .Field("time", &s.time);
  ZUVO_TRY(d.Finish());
  if (!keys.IsNull() && !keys.IsArray()) {
    return Fail(Code::kInvalid, "json: cannot unmarshal into keys");
  }
  for (json::Value k : keys.Items()) {
    KeyState ks;
    json::Value path, previous, written;
    json::ObjectDecoder kd(k);
    kd.Field("path", &path)
        .Field("existed", &ks.existed)
        .Field("previous", &previous)
        .Field("written", &written);
    ZUVO_TRY(kd.Finish());
    ZUVO_ASSIGN_OR_RETURN(ks.path, decodePath(path));
    // Presence decides: an absent member leaves the text empty, and EncodeState leaves out empty
    // texts in turn, so a round trip keeps the difference.
    if (previous.Exists()) ks.previous = compact(previous);
    if (written.Exists()) ks.written = compact(written);
    s.keys.push_back(std::move(ks));
  }
  if (!created.IsNull() && !created.IsArray()) {
    return Fail(Code::kInvalid, "json: cannot unmarshal into created");
  }
  for (json::Value c : created.Items()) {
    ZUVO_ASSIGN_OR_RETURN(KeyPath p, decodePath(c));
    s.created.push_back(std::move(p));
  }
  return s;
}

// Whether `v` is setup's own value for `ks`: it points at the gateway now, or it is exactly
// what setup wrote (the gateway may have moved since).
bool ours(json::Value v, const KeyState& ks, const GatewayTest& gateway) {
  if (gateway(v)) return true;
  // An entry without written text, such as the blank one ApplyJSON passes for a path it has no
  // record of, can only match through the gateway test.
  return !ks.written.empty() && compact(v) == ks.written;
}

}  // namespace

// Form used in error messages, e.g. [env ANTHROPIC_BASE_URL]. It cannot be split back into names,
// so the state stores paths through writePath instead.
std::string PathText(const KeyPath& path) {
  std::string out = "[";
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += ' ';
    out += path[i];
  }
  out += "]";
  return out;
}

// Reads a whole regular file, following symbolic links. Settings files, backups and state files
// all come through here, so each gets the same type check and the same kNotFound for a file that
// is not there.
Result<std::string> ReadAgentFile(const std::string& path) {
  // Non-blocking open: a FIFO without a writer would otherwise hold the caller for good.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(fs::PathError("open", path, errno));
  struct Closer {
    // Closes the descriptor on each of the returns below, errors included.
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  // Asks the open descriptor and not the path, so the type checked belongs to the very file that
  // is read.
  if (::fstat(fd, &st) != 0) return tl::unexpected(fs::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return notRegular(path);
  // Non-blocking mode was needed for the open alone; the reads go back to ordinary blocking
  // behaviour.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return tl::unexpected(fs::PathError("fcntl", path, errno));
  }
  std::string out;
  // The size is only a hint to save reallocations. The loop runs until read returns 0, so a file
  // that grows or shrinks meanwhile is still taken to its end.
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  for (;;) {
    const size_t old = out.size();
    out.resize(old + kReadChunk);
    ssize_t n = ::read(fd, out.data() + old, kReadChunk);
    // A failed read returns -1, which counts as zero bytes here, so a retry after EINTR continues
    // from the same length.
    out.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(fs::PathError("read", path, errno));
    }
    if (n == 0) return out;
  }
}

Result<json::Document> ParseAgentJSON(std::string_view text) {
  // Parsing comes first because nestedDeeper can only count brackets in valid JSON.
  auto doc = json::Parse(text);
  if (!doc) return doc;
  if (nestedDeeper(text, kMaxAgentFileDepth)) {
    return Failf(Code::kInvalid, "values nested deeper than {}", kMaxAgentFileDepth);
  }
  return doc;
}

// The strict reader for files about to be rewritten: it refuses whatever a rewrite would lose,
// such as comments or trailing data. The raw bytes are kept beside the document, for the backup
// and for the hash comparison. A missing file and a blank one both give an empty object, but only
// the first sets `missing`.
Result<JSONFile> ReadJSONObject(const std::string& path) {
  JSONFile f;
  auto bytes = ReadAgentFile(path);
  if (!bytes) {
    if (bytes.error().Is(Code::kNotFound)) {
      f.missing = true;
      f.doc.Root().SetObject();
      return f;
    }
    return tl::unexpected(bytes.error());
  }
  f.bytes = std::move(*bytes);
  if (allSpace(f.bytes)) {
    f.doc.Root().SetObject();
    return f;
  }
  size_t consumed = 0;
  // Stops after the first value and reports where it ended, so that trailing data gets its own
  // message instead of a general syntax error.
  auto doc = json::ParseFirst(f.bytes, &consumed);
  if (!doc) {
    return Failf(Code::kInvalid,
                 "{} is not valid JSON (comments are not supported), refusing to touch it: {}",
                 path, doc.error().message);
  }
  // Valid JSON, so its own refusal: measured on what the parser took.
  if (nestedDeeper(std::string_view(f.bytes).substr(0, consumed), kMaxAgentFileDepth)) {
    return Failf(Code::kInvalid, "{}: values nested deeper than {}, refusing to touch it", path,
                 kMaxAgentFileDepth);
  }
  json::Value root = doc->Root();
  if (!root.IsObject() && !root.IsNull()) {
    return Failf(Code::kInvalid,
                 "{} is not valid JSON (comments are not supported), refusing to touch it: json: "
                 "cannot unmarshal {} into Go value of type map[string]any",
                 path, json::KindName(root.kind()));
  }
  // For "{}}" the parser takes two bytes, and the brace that is left over is refused here.
  if (!allSpace(std::string_view(f.bytes).substr(consumed))) {
    return Failf(Code::kInvalid, "{} has trailing data after the JSON object, refusing to touch it",
                 path);
  }
  if (root.IsNull()) {
    return Failf(Code::kInvalid, "{} does not hold a JSON object, refusing to touch it", path);
  }
  f.doc = std::move(*doc);
  return f;
}

// Encodes the whole object anew: members sorted, two-space indent, a newline at the end. The
// user's own layout is not kept, which is why undo prefers the backup's bytes when nothing has
// changed since setup. Numbers keep their spelling, e.g. 1.50.
std::string EncodeJSON(json::Value object) {
  auto text = json::Write(object, {.escape_html = false, .indent = 2, .sort_keys = true});
  return (text ? *text : std::string("{}")) + "\n";
}

// Fingerprint stored as written_sha256; UndoJSON compares it with the present bytes to learn
// whether the file is still exactly what setup wrote.
std::string Sha(std::string_view bytes) { return crypto::Sha256Hex(bytes); }

// Walks down one name at a time. A missing name, or a step through something that is not an
// object, gives a value whose Exists() is false; an empty path gives `object` itself.
json::Value Lookup(json::Value object, const KeyPath& path) {
  json::Value cur = object;
  for (const std::string& name : path) {
    if (!cur.IsObject()) return json::Value();
    cur = cur.Find(name);
    if (!cur.Exists()) return cur;
  }
  return cur;
}

// Puts `value` at `path`, making the objects missing on the way, and returns their paths outermost
// first: [a b c] in {} creates [a] and [a b]. Below a created object nothing exists yet, so a
// refusal can only come before the first creation, with the tree still unchanged.
Result<std::vector<KeyPath>> Set(json::Value object, const KeyPath& path, json::Value value) {
  std::vector<KeyPath> created;
  json::Value cur = object;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    json::Value next = cur.Find(path[i]);
    KeyPath upto(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    if (!next.Exists()) {
      next = cur.Set(path[i]);
      next.SetObject();
      created.push_back(upto);
    } else if (!next.IsObject()) {
      // A member on the way that holds, say, a string is refused instead of replaced, since
      // replacing it would drop the user's value.
      return Failf(Code::kInvalid, "{} is not an object", PathText(upto));
    }
    cur = next;
  }
  if (path.empty()) return Fail(Code::kInvalid, "[] is not an object");
  // Unlike the names before it, the last one is overwritten whatever type it held; ApplyJSON
  // records the old value beforehand.
  cur.Set(path.back()).Assign(value);
  return created;
}

// Does nothing for an empty path or when the parent is missing or not an object, so the root
// itself cannot be removed.
void Del(json::Value object, const KeyPath& path) {
  if (path.empty()) return;
  json::Value parent =
      path.size() == 1 ? object : Lookup(object, KeyPath(path.begin(), path.end() - 1));
  if (parent.IsObject()) parent.Remove(path.back());
}

// Builds file.zuvo-backup-<local time>, and adds -1, -2 and so on while the name is taken, as when
// two setups fall in the same second. Only a test: the name can be taken before the caller uses
// it.
Result<std::string> BackupName(const std::string& file, const Clock& clock) {
  const std::string base =
      file + ".zuvo-backup-" + FormatTime(clock.Now().Local(), "20060102-150405");
  for (int i = 0; i < kMaxBackupTries; ++i) {
    std::string name = i == 0 ? base : base + "-" + std::to_string(i);
    struct stat st;
    // lstat, so that a dangling link also counts as taken. Failures other than ENOENT prove
    // nothing about the name and move on to the next one.
    if (::lstat(name.c_str(), &st) != 0 && errno == ENOENT) return name;
  }
  return Failf(Code::kIO, "{}: no free backup name", file);
}

// Saves the bytes the caller has already read instead of copying the file again, so the backup
// matches what the edit was computed from. Returns the name used.
Result<std::string> WriteBackup(const std::string& file, std::string_view bytes,
                                const Clock& clock) {
  for (int i = 0; i < kMaxBackupTries; ++i) {
    ZUVO_ASSIGN_OR_RETURN(std::string name, BackupName(file, clock));
    // Exclusive create: a name taken between the test and here is never overwritten.
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      // Someone took the name after the test; the next round asks BackupName again, which now
      // steps past it.
      if (errno == EEXIST) continue;
      return tl::unexpected(fs::PathError("open", name, errno));
    }
    auto wrote = writeAll(fd, bytes, name);
    ::fchmod(fd, 0600);
    // close can still report a failed write, so its result counts, though an earlier error takes
    // precedence.
    if (::close(fd) != 0 && wrote) wrote = tl::unexpected(fs::PathError("close", name, errno));
    if (!wrote) return tl::unexpected(wrote.error());
    return name;
  }
  return Failf(Code::kIO, "{}: no free backup name", file);
}

// Replaces the contents through a temporary file and a rename, so a reader sees the old file or
// the new one and never half of it. An existing file keeps its permission bits, and a new one gets
// 0600.
Result<void> WriteKeepMode(const std::string& file, std::string_view bytes) {
  ZUVO_ASSIGN_OR_RETURN(std::string target, resolveLinks(file));
  mode_t mode = 0600;
  if (auto info = fs::Lstat(target)) {
    // Renaming over a device, FIFO or folder would replace it with a plain file.
    if (!info->is_regular()) return notRegular(file);
    mode = info->mode & 0777;
  } else if (!info.error().Is(Code::kNotFound)) {
    return tl::unexpected(info.error());
  }
  // Placed beside the resolved target, because a rename cannot cross file systems. A leftover of
  // an interrupted run is unlinked first; the exclusive create would fail on it.
  const std::string tmp = target + ".zuvo-tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return tl::unexpected(fs::PathError("open", tmp, errno));
  auto wrote = writeAll(fd, bytes, tmp);
  // Set before the rename, so the file never stands under its final name with the wrong mode.
  // fchmod is also not subject to the umask, unlike the mode passed to open.
  if (wrote && ::fchmod(fd, mode) != 0) wrote = tl::unexpected(fs::PathError("chmod", tmp, errno));
  if (::close(fd) != 0 && wrote) wrote = tl::unexpected(fs::PathError("close", tmp, errno));
  if (!wrote) {
    ::unlink(tmp.c_str());
    return wrote;
  }
  auto renamed = fs::Rename(tmp, target);
  if (!renamed) ::unlink(tmp.c_str());
  return renamed;
}

// Turns JSON with comments and trailing commas into plain JSON by copying all but those. It checks
// nothing else; a malformed input is left for the parser to report. An unclosed block comment
// drops the rest of the text.
std::string StripJSONC(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        // Copies the escaped character along with its backslash, so \" does not end the string and
        // a // after it stays text.
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      size_t nl = text.find('\n', i + 2);
      if (nl == std::string_view::npos) break;
      out += '\n';
      // The loop's own ++i then steps past the newline already written.
      i = nl;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) break;
      // Points at the closing slash; the loop's ++i moves past it.
      i = end + 1;
    } else if (c == ']' || c == '}') {
      size_t j = out.size();
      while (j > 0 && isJSONSpace(out[j - 1])) --j;
      if (j > 0 && out[j - 1] == ',') out.erase(j - 1, 1);
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

// Reader for reports, which never write the file, so it accepts more than ReadJSONObject and
// returns problems inside the result. A missing file has `exists` false and no error; an
// unreadable or undecodable one has `exists` true, an error and no document.
LenientFile ReadLenient(const std::string& path) {
  LenientFile f;
  auto bytes = ReadAgentFile(path);
  if (!bytes) {
    if (bytes.error().Is(Code::kNotFound)) return f;
    f.exists = true;
    f.error = bytes.error();
    return f;
  }
  f.exists = true;
  if (text::TrimSpace(*bytes).empty()) {
    f.doc.emplace();
    f.doc->Root().SetObject();
    return f;
  }
  auto doc = decodeObject(StripJSONC(*bytes));
  if (!doc) {
    f.error = doc.error();
    return f;
  }
  if (doc->Root().IsNull()) doc->Root().SetObject();
  f.doc = std::move(*doc);
  return f;
}

// One state per agent and not per settings file, so callers must compare the `file` stored in it
// before relying on the rest.
std::string StatePath(const Options& opts, std::string_view agent) {
  return fs::Join(dataDir(opts), "agents", std::string(agent) + ".json");
}

// An absent state is a normal empty result, while an unreadable or broken one is an error.
// ApplyJSON and UndoJSON both stop on that error before they write anything.
Result<std::optional<EditState>> LoadState(const Options& opts, std::string_view agent) {
  const std::string path = StatePath(opts, agent);
  auto bytes = ReadAgentFile(path);
  if (!bytes) {
    if (bytes.error().Is(Code::kNotFound)) return std::optional<EditState>();
    return tl::unexpected(bytes.error());
  }
  auto state = decodeState(*bytes);
  if (!state) return tl::unexpected(state.error().Wrap(path));
  return std::optional<EditState>(std::move(*state));
}

// Counterpart of decodeState, and the two must change together. Empty backup, previous, written
// and created are left out, and come back empty on decoding.
std::string EncodeState(const EditState& s) {
  std::string out;
  json::Writer w(&out, {.indent = 2});
  w.BeginObject();
  w.Key("file");
  w.String(s.file);
  w.Key("file_existed");
  w.Bool(s.file_existed);
  if (!s.backup.empty()) {
    w.Key("backup");
    w.String(s.backup);
  }
  w.Key("written_sha256");
  w.String(s.written_sha256);
  w.Key("keys");
  w.BeginArray();
  for (const KeyState& k : s.keys) {
    w.BeginObject();
    w.Key("path");
    writePath(w, k.path);
    w.Key("existed");
    w.Bool(k.existed);
    if (!k.previous.empty()) {
      w.Key("previous");
      // The text is already JSON from compact(), quotes included, so it goes in as it is; String
      // would quote it a second time.
      w.Raw(k.previous);
    }
    if (!k.written.empty()) {
      w.Key("written");
      w.Raw(k.written);
    }
    w.EndObject();
  }
  w.EndArray();
  if (!s.created.empty()) {
    w.Key("created");
    w.BeginArray();
    for (const KeyPath& p : s.created) writePath(w, p);
    w.EndArray();
  }
  w.Key("time");
  w.String(s.time);
  w.EndObject();
  out += "\n";
  return out;
}

Result<void> SaveState(const Options& opts, std::string_view agent, const EditState& state) {
  const std::string path = StatePath(opts, agent);
  ZUVO_TRY(fs::MkdirAll(fs::Dir(path), fs::kDirMode));
  // Through a temporary file and a rename: a torn state would block setup and undo alike.
  return fs::WriteFileAtomic(path, EncodeState(state), fs::kFileMode);
}

Result<void> ApplyJSON(const Options& opts, std::string_view agent, const std::string& file,
                       const std::vector<JSONEdit>& edits, const GatewayTest& gateway) {
  // Both files are read and the edits computed in memory before anything is written, so each
  // refusal up to the encoding leaves the disk as it was.
  ZUVO_ASSIGN_OR_RETURN(JSONFile f, ReadJSONObject(file));
  ZUVO_ASSIGN_OR_RETURN(std::optional<EditState> old, LoadState(opts, agent));
  json::Value root = f.doc.Root();

  // Continue the old state only over setup's own earlier edit of this same file.
  bool cont = false;
  if (old && old->file == file) {
    for (const JSONEdit& e : edits) {
      json::Value v = Lookup(root, e.path);
      // An absent member says nothing about who edited the file last.
      if (!v.Exists()) continue;
      auto it = std::find_if(old->keys.begin(), old->keys.end(),
                             [&](const KeyState& k) { return k.path == e.path; });
      KeyState none;
      // One member still holding setup's value is enough. After a move from port 4777 to 5000 the
      // old address fails the gateway test but equals the stored written text, so the edit
      // continues the old state.
      if (ours(v, it != old->keys.end() ? *it : none, gateway)) cont = true;
    }
  }

  EditState s;
  s.file = file;
  s.file_existed = !f.missing;
  s.time = FormatRFC3339Nano(opts.clock->Now().Local());
  if (cont) {
    // These describe the file before the first setup. Taking them from the present file would make
    // undo return to the result of an earlier setup.
    s.file_existed = old->file_existed;
    s.backup = old->backup;
    s.created = old->created;
  }
  json::Document values;
  for (const JSONEdit& e : edits) {
    KeyState ks;
    auto it = cont ? std::find_if(old->keys.begin(), old->keys.end(),
                                  [&](const KeyState& k) { return k.path == e.path; })
                   : std::vector<KeyState>::iterator();
    if (cont && it != old->keys.end()) {
      // Keeps `existed` and `previous` from the first setup; only `written` is replaced below.
      ks = *it;
    } else {
      // First edit of this path: what it holds now is the original to give back, even while other
      // paths continue an old state.
      ks.path = e.path;
      json::Value v = Lookup(root, e.path);
      if (v.Exists()) {
        ks.existed = true;
        ks.previous = compact(v);
      }
    }
    json::Value nv = values.Root();
    nv.SetString(e.value);
    ks.written = compact(nv);
    s.keys.push_back(ks);
    auto created = Set(root, e.path, nv);
    if (!created) {
      return Failf(Code::kInvalid, "{}: {}, refusing to touch it", file, created.error().message);
    }
    // Added to the list carried over, so a path can be in it twice if the user deleted the object
    // between two setups. Undo copes, as the second lookup finds nothing to remove.
    for (KeyPath& p : *created) s.created.push_back(std::move(p));
  }
  const std::string bytes = EncodeJSON(root);
  if (f.missing) {
    ZUVO_TRY(fs::MkdirAll(fs::Dir(file), fs::kDirMode));
  } else {
    // Each run over an existing file makes a backup, but the state keeps naming the first, which
    // holds the contents from before setup.
    ZUVO_ASSIGN_OR_RETURN(std::string backup, WriteBackup(file, f.bytes, *opts.clock));
    if (s.backup.empty()) s.backup = backup;
  }
  s.written_sha256 = Sha(bytes);
  // Saved before the settings file, so an edited file is not left without its undo record. If the
  // last write fails, the hash does not match the file and undo goes member by member.
  ZUVO_TRY(SaveState(opts, agent, s));
  return WriteKeepMode(file, bytes);
}

// Takes back setup's edit by the most exact way still open: the whole file if it is untouched
// since setup, else the recorded members one by one, else, without a state for this file, the
// members of `paths` that point at the gateway. Returns the message to show.
Result<std::string> UndoJSON(const Options& opts, std::string_view agent, const std::string& file,
                             const std::vector<KeyPath>& paths, const GatewayTest& gateway) {
  ZUVO_ASSIGN_OR_RETURN(std::optional<EditState> state, LoadState(opts, agent));
  const bool had_state_file = state.has_value();
  if (state && state->file != file) state.reset();
  ZUVO_ASSIGN_OR_RETURN(JSONFile f, ReadJSONObject(file));
  json::Value root = f.doc.Root();

  // A state still holding a value from before setup that undo did not put back is kept, so
  // the original is never lost.
  auto keepOrRemove = [&](const std::vector<KeyState>& unrestored) -> Result<void> {
    if (state && !unrestored.empty()) {
      EditState rest = *state;
      rest.keys = unrestored;
      // An empty hash matches no file, so a later undo cannot take the whole-file way with this
      // reduced state.
      rest.written_sha256.clear();
      return SaveState(opts, agent, rest);
    }
    if (had_state_file) removeState(opts, agent);
    return {};
  };

  if (f.missing) {
    if (state) {
      std::vector<KeyState> kept;
      for (const KeyState& k : state->keys) {
        // Entries without an earlier value have nothing to give back.
        if (k.existed) kept.push_back(k);
      }
      // The user removed the file; with originals worth keeping, the state stays.
      if (kept.empty()) removeState(opts, agent);
    }
    return std::string(kUndoNothing);
  }

  // The file is byte for byte what setup wrote, so the backup can replace it whole, with the
  // user's layout, and no later change is lost.
  if (state && Sha(f.bytes) == state->written_sha256) {
    if (!state->file_existed) {
      // Setup created the end of the link chain; that goes, and a linked dotfile keeps its link.
      ZUVO_ASSIGN_OR_RETURN(std::string created, resolveLinks(file));
      ZUVO_TRY(fs::Remove(created));
      removeState(opts, agent);
      return std::string(kUndoRemovedFile);
    }
    // If the backup cannot be read, control falls through to the member-wise undo below.
    if (auto original = ReadAgentFile(state->backup); original) {
      ZUVO_TRY(WriteKeepMode(file, *original));
      removeState(opts, agent);
      return std::string(kUndoRestoredOriginal);
    }
  }

  bool changed = false;
  std::vector<KeyState> unrestored;
  if (state) {
    for (const KeyState& k : state->keys) {
      json::Value v = Lookup(root, k.path);
      // The user has since set a value of their own, which stays; an original recorded for it goes
      // back into the state. An absent member passes this test, so an original the user deleted is
      // put back.
      if (v.Exists() && !ours(v, k, gateway)) {
        if (k.existed) unrestored.push_back(k);
        continue;
      }
      if (k.existed) {
        auto prev = json::Parse(k.previous);
        if (!prev) continue;
        if (Set(root, k.path, prev->Root())) changed = true;
      } else if (v.Exists()) {
        Del(root, k.path);
        changed = true;
      }
    }
    std::vector<KeyPath> created = state->created;
    // Deepest first: with [a] and [a b] both created, a is empty only after b is gone.
    std::stable_sort(created.begin(), created.end(),
                     [](const KeyPath& a, const KeyPath& b) { return a.size() > b.size(); });
    for (const KeyPath& p : created) {
      json::Value v = Lookup(root, p);
      // An object the user has put something into stays.
      if (v.IsObject() && v.empty()) {
        Del(root, p);
        changed = true;
      }
    }
  } else {
    for (const KeyPath& p : paths) {
      json::Value v = Lookup(root, p);
      if (!v.Exists() || !gateway(v)) continue;
      Del(root, p);
      changed = true;
      // From the direct parent up to the outermost object, stopping at the first that is not
      // empty: [a b X] tries [a b], then [a]. n never reaches 0, so the root stays.
      for (size_t n = p.size() - 1; n >= 1; --n) {
        KeyPath parent(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n));
        json::Value pv = Lookup(root, parent);
        if (!pv.IsObject() || !pv.empty()) break;
        Del(root, parent);
      }
    }
  }

  if (changed) {
    const std::string bytes = EncodeJSON(root);
    // The present contents are backed up before undo rewrites them, and the state goes last, so a
    // failed write leaves it in place for another try.
    ZUVO_TRY(WriteBackup(file, f.bytes, *opts.clock));
    ZUVO_TRY(WriteKeepMode(file, bytes));
    ZUVO_TRY(keepOrRemove(unrestored));
    return std::string(state ? kUndoRestoredPrevious : kUndoRemovedOverride);
  }
  ZUVO_TRY(keepOrRemove(unrestored));
  return std::string(kUndoUnchanged);
}

}  // namespace zuvo::setup::internal
