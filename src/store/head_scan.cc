// The quick reading of many record heads (the scans of retention and disk accounting). Each
// file costs one open, fstat, read and close: the first read takes the few hundred compressed
// bytes a head usually needs, the inflater and the buffers are kept from file to file, and the
// head is read off the text in the one form the encoder writes it. Anything else (another
// layout, damage, a head longer than the quick path looks at) goes to ReadHead from the start
// of the file, so every answer is ReadHead's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "store/record_file.h"

namespace zuvo::store::internal {
namespace {

// The deflate data is inflated raw (window 2^15) after the quick path has read the one gzip
// header the encoder writes: magic, deflate, no flags, then time, extra flags and system. The
// trailer's checksum is never reached, since reading stops at the head.
constexpr int kRawDeflate = -15;
constexpr size_t kGzipHeader = 10;
// Compressed bytes of the first read (a typical head and the block's code tables take a few
// hundred) and of later ones.
constexpr size_t kFirstRead = 1024;
constexpr size_t kMoreRead = 16384;
// Decompressed bytes of the first step (a typical head is under 200), doubled at each later
// one, and the most the quick path looks at. The inflater stops when its output is full, so
// small steps leave the detail undecompressed.
constexpr size_t kFirstOut = 256;
constexpr size_t kMaxOutStep = 4096;  // a long head is not overshot by more than this
constexpr size_t kQuickHeadMax = 64 << 10;
// Digits of the integers the quick path reads (so they fit in int64 unchecked).
constexpr size_t kMaxDigits = 18;

enum class Parse { kDone, kMore, kOther };

constexpr std::array<bool, 256> kIsHex = [] {
  std::array<bool, 256> t{};
  for (char c : std::string_view("0123456789abcdef")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

constexpr std::string_view kFirstMembers = R"({"format":2,"refs":[)";
constexpr std::string_view kLastMember = R"(,"raw_bytes":)";

// Reads `{"format":2,"refs":["<hex>",..],"ref_sizes":[<n>,..],"body_bytes":<n>,"raw_bytes":<n>`
// followed by `}` or by a member whose name is none of those (the head's end, as ReadHead sees
// it). kMore: the text ends before that is known; kOther: the text has another form.
class Canonical {
 public:
  Canonical(std::string_view s, Head* head) : s_(s), head_(head) {}

  Parse Run() {
    Parse p;
    if ((p = lit(kFirstMembers)) != Parse::kDone) return p;
    size_t n = 0;
    if ((p = list([&] { return hash(n++); })) != Parse::kDone) return p;
    head_->refs.resize(n);
    if ((p = lit(R"(,"ref_sizes":[)")) != Parse::kDone) return p;
    size_t m = 0;
    auto size = [&]() {
      int64_t v = 0;
      Parse q = number(&v);
      if (q == Parse::kDone) {
        if (m < head_->ref_sizes.size()) {
          head_->ref_sizes[m] = v;
        } else {
          head_->ref_sizes.push_back(v);
        }
        ++m;
      }
      return q;
    };
    if ((p = list(size)) != Parse::kDone) return p;
    head_->ref_sizes.resize(m);
    if ((p = lit(R"(,"body_bytes":)")) != Parse::kDone) return p;
    if ((p = number(&head_->body_bytes)) != Parse::kDone) return p;
    if ((p = lit(R"(,"raw_bytes":)")) != Parse::kDone) return p;
    if ((p = number(&head_->raw_bytes)) != Parse::kDone) return p;
    return end();
  }

 private:
  Parse lit(std::string_view x) {
    std::string_view rest = s_.substr(pos_);
    if (rest.size() < x.size()) return x.starts_with(rest) ? Parse::kMore : Parse::kOther;
    if (!rest.starts_with(x)) return Parse::kOther;
    pos_ += x.size();
    return Parse::kDone;
  }

  // Elements separated by commas up to `]` (the `[` already read).
  template <typename Element>
  Parse list(Element element) {
    if (pos_ >= s_.size()) return Parse::kMore;
    if (s_[pos_] == ']') {
      ++pos_;
      return Parse::kDone;
    }
    for (;;) {
      if (Parse p = element(); p != Parse::kDone) return p;
      if (pos_ >= s_.size()) return Parse::kMore;
      char c = s_[pos_++];
      if (c == ']') return Parse::kDone;
      if (c != ',') return Parse::kOther;
    }
  }

  // A string of lower-case hexadecimal digits, the n-th ref.
  Parse hash(size_t n) {
    if (Parse p = lit("\""); p != Parse::kDone) return p;
    const size_t start = pos_;
    const size_t quote = s_.find('"', start);
    const size_t end = quote == std::string_view::npos ? s_.size() : quote;
    bool hex = true;
    for (size_t i = start; i < end; ++i) hex &= kIsHex[static_cast<unsigned char>(s_[i])];
    if (!hex) return Parse::kOther;
    if (quote == std::string_view::npos) return Parse::kMore;
    std::string_view h = s_.substr(start, end - start);
    pos_ = end + 1;
    if (n < head_->refs.size()) {
      head_->refs[n].assign(h);  // keeps the string's room from the last file
    } else {
      head_->refs.emplace_back(h);
    }
    return Parse::kDone;
  }

  // A non-negative integer in plain form (no sign, fraction, exponent or leading zero).
  Parse number(int64_t* out) {
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    if (pos_ >= s_.size()) return Parse::kMore;  // more digits may follow
    size_t len = pos_ - start;
    if (len == 0 || len > kMaxDigits || (len > 1 && s_[start] == '0')) return Parse::kOther;
    char c = s_[pos_];
    if (c == '.' || c == 'e' || c == 'E') return Parse::kOther;
    int64_t v = 0;
    for (size_t i = start; i < pos_; ++i) v = v * 10 + (s_[i] - '0');
    *out = v;
    return Parse::kDone;
  }

  // `}`, or `,"name":` with a name that is not a head member.
  Parse end() {
    if (pos_ >= s_.size()) return Parse::kMore;
    if (s_[pos_] == '}') return Parse::kDone;
    if (Parse p = lit(",\""); p != Parse::kDone) return p;
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '\\' || c < 0x20) return Parse::kOther;
      ++pos_;
    }
    // The closing quote, the colon and the byte after it: ReadHead looks past the colon's
    // blanks before it decides, so it has read that far.
    if (pos_ + 2 >= s_.size()) return Parse::kMore;
    std::string_view name = s_.substr(start, pos_ - start);
    if (s_[pos_ + 1] != ':') return Parse::kOther;
    const char next = s_[pos_ + 2];
    if (next == ' ' || next == '\t' || next == '\n' || next == '\r') return Parse::kOther;
    for (std::string_view head_name : {"format", "refs", "ref_sizes", "body_bytes", "raw_bytes"}) {
      if (name == head_name) return Parse::kOther;
    }
    return Parse::kDone;
  }

  std::string_view s_;
  size_t pos_ = 0;
  Head* head_;
};

Result<fs::File> openForHead(int dir_fd, const std::string& name, const std::string& path,
                             struct stat* st) {
  // No access-time update: a scan of the whole log would otherwise dirty every inode. Left
  // non-blocking: a regular file reads the same, and the scan saves a call per file.
  const int flags = O_RDONLY | O_NONBLOCK;
  auto file = fs::OpenFileAt(dir_fd, name.c_str(), path, flags | O_NOATIME, 0, st);
  if (!file && file.error().Is(Code::kPermission)) {
    file = fs::OpenFileAt(dir_fd, name.c_str(), path, flags, 0, st);
  }
  return file;
}

}  // namespace

struct HeadScanner::State {
  z_stream z{};
  bool ready = false;
  std::string in;
  std::string out;
  ~State() {
    if (ready) inflateEnd(&z);
  }
};

HeadScanner::HeadScanner() : s_(std::make_unique<State>()) {}
HeadScanner::~HeadScanner() = default;

HeadScanner::Outcome HeadScanner::Read(const std::string& path, Head* head, FileFacts* facts,
                                       std::optional<Error>* err) {
  return Read(path, AT_FDCWD, path, head, facts, err);
}

HeadScanner::Outcome HeadScanner::Read(const std::string& path, int dir_fd, const std::string& name,
                                       Head* head, FileFacts* facts, std::optional<Error>* err) {
  err->reset();
  struct stat st {};
  auto file = openForHead(dir_fd < 0 ? AT_FDCWD : dir_fd, dir_fd < 0 ? path : name, path, &st);
  if (!file && !S_ISDIR(st.st_mode)) return Outcome::kUnopened;
  facts->size = static_cast<int64_t>(st.st_size);
  facts->mtime = fs::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) +
                               std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  if (!file) return Outcome::kDirectory;
  const int fd = file->get();
  if (quick(fd, head)) return Outcome::kHead;
  auto general = ReadHead(path);
  if (!general) {
    *err = std::move(general.error());
    return Outcome::kFailed;
  }
  *head = std::move(*general);
  return Outcome::kHead;
}

bool HeadScanner::quick(int fd, Head* head) {
  State& s = *s_;
  if (!s.ready) {
    if (inflateInit2(&s.z, kRawDeflate) != Z_OK) return false;
    s.ready = true;
  } else if (inflateReset(&s.z) != Z_OK) {
    return false;
  }
  s.in.resize(kMoreRead);
  s.z.avail_in = 0;
  size_t out_len = 0;
  size_t last = std::string_view::npos;  // where kLastMember begins
  size_t searched = 0;                   // kLastMember does not begin before this
  bool eof = false;
  bool first = true;
  for (;;) {
    if (s.z.avail_in == 0 && !eof) {
      ssize_t n = ::read(fd, s.in.data(), first ? kFirstRead : kMoreRead);
      if (n < 0) return false;
      eof = n == 0;
      size_t skip = 0;
      if (first) {
        const auto* b = reinterpret_cast<const unsigned char*>(s.in.data());
        if (static_cast<size_t>(n) < kGzipHeader || b[0] != 0x1f || b[1] != 0x8b || b[2] != 8 ||
            b[3] != 0) {
          return false;
        }
        skip = kGzipHeader;
        first = false;
      }
      s.z.next_in = reinterpret_cast<Bytef*>(s.in.data() + skip);
      s.z.avail_in = static_cast<uInt>(static_cast<size_t>(n) - skip);
    }
    const size_t step = std::clamp(out_len, kFirstOut, kMaxOutStep);
    if (s.out.size() < out_len + step) s.out.resize(out_len + step);
    s.z.next_out = reinterpret_cast<Bytef*>(s.out.data() + out_len);
    s.z.avail_out = static_cast<uInt>(step);
    const int rc = inflate(&s.z, Z_NO_FLUSH);
    const size_t produced = step - s.z.avail_out;
    out_len += produced;
    if (produced > 0) {
      // The text is read through once its last head member has come (before, in the encoder's
      // layout, it can only end in kMore), so a long refs list is not read again at every step.
      std::string_view text(s.out.data(), out_len);
      if (last == std::string_view::npos) {
        last = text.find(kLastMember, searched);
        searched = out_len > kLastMember.size() ? out_len - kLastMember.size() : 0;
      }
      if (last != std::string_view::npos ||
          !text.starts_with(kFirstMembers.substr(0, std::min(text.size(), kFirstMembers.size())))) {
        Parse p = Canonical(text, head).Run();
        if (p == Parse::kDone) return true;
        if (p == Parse::kOther) return false;
      }
    }
    if (rc == Z_STREAM_END || (rc != Z_OK && rc != Z_BUF_ERROR)) return false;
    if (rc == Z_BUF_ERROR && s.z.avail_in == 0 && eof) return false;  // cut short
    if (out_len >= kQuickHeadMax) return false;
  }
}

}  // namespace zuvo::store::internal
