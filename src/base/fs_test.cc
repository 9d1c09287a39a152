/*
 * Exercises the zuvo::fs functions against a real file system: error texts and codes, atomic and
 * plain writes, appends, refusal of odd file kinds, listing, walking and removal, plus path
 * cleaning, $HOME lookup and line scanning. The file system tests share a fixture that makes a
 * scratch directory before the test body and removes it afterwards, so a test builds its own tree
 * there. Many tests are tables of cases run in a loop, and some of those build later rows on what
 * earlier rows left on disk. Several tests change process-wide state (umask, file size limit,
 * signal handling, HOME) and put it back, so they must not share the process with tests running at
 * the same moment.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "base/testing.h"

namespace zuvo::fs {
namespace {

// Sets the umask for one scope.
class ScopedUmask {
 public:
  // umask(2) sets the new mask and returns the previous one in the same call, which is the sole
  // way used here to read it. The mask belongs to the whole process, not to the thread.
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  // Scopes nest: locals are destroyed in reverse order, so a second ScopedUmask declared later in
  // a test first restores the mask set by the earlier one, which then restores the original.
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

class FsTest : public ::testing::Test {
 protected:
  // A fatal assertion here makes gtest skip the test body, so a test never runs with an empty
  // dir_.
  void SetUp() override {
    auto d = MkdirTemp("", "fs_test-");
    ASSERT_TRUE(d.has_value()) << d.error().message;
    dir_ = *d;
  }
  void TearDown() override { ASSERT_TRUE(RemoveAll(dir_).has_value()); }

  // Join cleans the result, so a trailing slash or "." in `rel` is gone before the tested function
  // sees it. A test that needs such a spelling has to append it to dir_ by hand.
  std::string path(std::string_view rel) const { return Join(dir_, rel); }

  // Uses lstat, so for a symbolic link the answer describes the link and not its target. The file
  // type bits are masked off, which lets callers compare with plain octal modes.
  static mode_t modeOf(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  // Lists leftovers by name prefix. It reports a failed listing with EXPECT and an early return,
  // because gtest's ASSERT macros need a function returning void.
  std::vector<std::string> tempFiles(const std::string& d) const {
    std::vector<std::string> out;
    auto list = ListDir(d);
    EXPECT_TRUE(list.has_value());
    if (!list) return out;
    for (const auto& e : *list) {
      // rfind with position 0 can match at index 0 alone, so this is a "starts with" test that
      // does not search the rest of the name.
      if (e.name.rfind(kTempPrefix, 0) == 0) out.push_back(e.name);
    }
    return out;
  }

  std::string dir_;
};

TEST_F(FsTest, ErrorsReadLikeGo) {
  ASSERT_TRUE(WriteFile(path("file"), "x").has_value());
  ASSERT_TRUE(MkdirAll(path("full/sub")).has_value());
  struct Case {
    const char* name;
    Result<void> result;
    std::string message;
    Code code;
  };
  // Reduces a Result of some value type to Result<void>, keeping the error as it is, so that
  // reads, stats and listings fit the same table column as operations without a value.
  auto drop = [](auto r) -> Result<void> {
    if (r) return {};
    return Fail(r.error());
  };
  // The operations run while this table is being initialised, top to bottom, and the loop below
  // merely compares. The files made above must therefore exist before this point. In the "mkdir
  // through a file" row the error names "file", the element that blocked the way, not the
  // requested "file/sub".
  const Case cases[] = {
      {"read missing", drop(ReadFile(path("nope"))),
       "open " + path("nope") + ": no such file or directory", Code::kNotFound},
      {"read a directory", drop(ReadFile(dir_)), "read " + dir_ + ": is a directory", Code::kIO},
      {"rename missing", Rename(path("a"), path("b")),
       "rename " + path("a") + " " + path("b") + ": no such file or directory", Code::kNotFound},
      {"mkdir through a file", MkdirAll(path("file/sub")),
       "mkdir " + path("file") + ": not a directory", Code::kIO},
      {"mkdir over a file", MkdirAll(path("file")), "mkdir " + path("file") + ": not a directory",
       Code::kIO},
      {"remove non-empty", Remove(path("full")), "remove " + path("full") + ": directory not empty",
       Code::kExists},
      {"remove missing", Remove(path("nope")),
       "remove " + path("nope") + ": no such file or directory", Code::kNotFound},
      {"stat missing", drop(Stat(path("nope"))),
       "stat " + path("nope") + ": no such file or directory", Code::kNotFound},
      {"list a file", drop(ListDir(path("file"))),
       "readdirent " + path("file") + ": not a directory", Code::kIO},
      {"chtimes missing", Chtimes(path("nope"), TimePoint(), TimePoint()),
       "chtimes " + path("nope") + ": no such file or directory", Code::kNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error().message, c.message);
    EXPECT_EQ(c.result.error().code, c.code);
  }
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EXDEV), "invalid cross-device link");
  // PathError takes errno as an argument, so codes that are awkward to provoke, such as a
  // permission failure when running as root, can be checked without a real failing call.
  EXPECT_EQ(PathError("open", "/x", EACCES).code, Code::kPermission);
  EXPECT_EQ(PathError("open", "/x", EEXIST).code, Code::kExists);
}

TEST_F(FsTest, AtomicWriteIsPrivateWhateverTheUmaskAndStaleFiles) {
  // With a mask of 0 the kernel removes no permission bits, so the 0600 and 0700 found below must
  // come from the modes the code asks for.
  ScopedUmask open_umask(0);
  const std::string target = path("a/b/state.json");
  // A stale temporary file left wide open by someone else must not be reused.
  ASSERT_TRUE(MkdirAll(path("a/b")).has_value());
  // The name carries the temporary prefix, so it resembles what an interrupted atomic write leaves
  // behind.
  const std::string stale = path("a/b/.tmp-stale");
  ASSERT_TRUE(WriteFile(stale, "old secret", 0666).has_value());
  ASSERT_TRUE(Chmod(stale, 0666).has_value());
  // An existing wider target is replaced by a 0600 file.
  ASSERT_TRUE(WriteFile(target, "before", 0666).has_value());
  ASSERT_TRUE(Chmod(target, 0666).has_value());

  ASSERT_TRUE(WriteFileAtomic(target, "{\"v\":1}").has_value());
  EXPECT_EQ(ReadFile(target).value(), "{\"v\":1}");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(ReadFile(stale).value(), "old secret");
  EXPECT_EQ(modeOf(stale), 0666u);
  // The stale file is the one prefixed name left: the write neither touched it nor left a
  // temporary file of its own.
  EXPECT_EQ(tempFiles(path("a/b")), std::vector<std::string>{".tmp-stale"});

  // Missing parents are created private.
  const std::string deep = path("x/y/z/file");
  ASSERT_TRUE(WriteFileAtomic(deep, "").has_value());
  EXPECT_EQ(modeOf(path("x")), 0700u);
  EXPECT_EQ(modeOf(path("x/y/z")), 0700u);
  EXPECT_EQ(modeOf(deep), 0600u);
  EXPECT_EQ(ReadFile(deep).value(), "");

  // Another mode is set exactly, a restrictive umask notwithstanding.
  ScopedUmask tight_umask(0077);
  // A mode passed just to open(2) would be cut by this mask: 0644 & ~0077 is 0600. Finding 0644
  // shows that the mode is set explicitly after creation.
  ASSERT_TRUE(WriteFileAtomic(path("pub"), "p", 0644).has_value());
  EXPECT_EQ(modeOf(path("pub")), 0644u);
}

TEST_F(FsTest, FailedAtomicWriteLeavesTargetIntactAndNoTempFile) {
  const std::string target = path("keys.json");
  ASSERT_TRUE(WriteFileAtomic(target, "old").has_value());

  // A write that fails part-way (file size limit) must not touch the target.
  struct sigaction ign {
  }, old_sa{};
  // Going over the file size limit raises SIGXFSZ, whose default action ends the process. Once it
  // is ignored, the write fails with EFBIG instead, which is the "file too large" expected below.
  // It has to be ignored before the limit is lowered.
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ign, &old_sa), 0);
  struct rlimit old_lim {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_lim), 0);
  struct rlimit lim = old_lim;
  // Only the soft limit is lowered, since an unprivileged process can raise that again up to the
  // hard limit. Of the 100000 bytes written below, 4096 fit and the rest is refused, so the
  // failure comes after real data has reached the temporary file.
  lim.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  // The result is kept and checked after the limit and the signal action are restored. An
  // assertion that left the test earlier would leave the whole process limited to 4096-byte files.
  auto r = WriteFileAtomic(target, std::string(100000, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &old_lim);
  ::sigaction(SIGXFSZ, &old_sa, nullptr);
  ASSERT_FALSE(r.has_value());
  // The error names the temporary file, not the target. Its digits are not predictable here, so
  // the comparison stops at the prefix.
  EXPECT_EQ(r.error().message.rfind("write " + path(".tmp-"), 0), 0u) << r.error().message;
  EXPECT_NE(r.error().message.find(": file too large"), std::string::npos) << r.error().message;
  EXPECT_EQ(ReadFile(target).value(), "old");
  EXPECT_TRUE(tempFiles(dir_).empty());

  // A rename that fails (the target is a non-empty directory) cleans up too.
  ASSERT_TRUE(MkdirAll(path("busy")).has_value());
  ASSERT_TRUE(WriteFile(path("busy/inside"), "").has_value());
  // The data is written in full this time and the last step fails, because rename(2) does not put
  // a regular file over a directory. The temporary file already exists by then and has to be
  // removed.
  auto r2 = WriteFileAtomic(path("busy"), "data");
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().message.rfind("rename " + path(".tmp-"), 0), 0u) << r2.error().message;
  EXPECT_TRUE(tempFiles(dir_).empty());
  EXPECT_TRUE(Exists(path("busy/inside")));

  // A parent that is a file: nothing is created.
  auto r3 = WriteFileAtomic(path("keys.json/sub"), "data");
  ASSERT_FALSE(r3.has_value());
  EXPECT_EQ(ReadFile(target).value(), "old");
}

// A record or blob name is usually new; the rest takes the long way with the same outcome.
TEST_F(FsTest, WriteNewFileAtomicWritesWholeFilesUnderNewAndExistingNames) {
  ScopedUmask open_umask(0);
  ASSERT_TRUE(WriteFile(path("elsewhere"), "kept").has_value());
  // `before` prepares the disk right before the row's own write, not when the table is built.
  struct Case {
    const char* name;
    std::string rel;
    std::function<void()> before;
  };
  // Row order matters: the first row creates folder "d", and the third and fourth put their files
  // into it without creating it.
  const Case cases[] = {
      {"new name", "d/new.gz", [&] { ASSERT_TRUE(MkdirAll(path("d")).has_value()); }},
      {"missing folders", "x/y/new.gz", [] {}},
      {"existing wider file", "d/old.gz",
       [&] {
         ASSERT_TRUE(WriteFile(path("d/old.gz"), "before", 0666).has_value());
         ASSERT_TRUE(Chmod(path("d/old.gz"), 0666).has_value());
       }},
      {"symbolic link is replaced, not followed", "d/link.gz",
       [&] { ASSERT_EQ(::symlink(path("elsewhere").c_str(), path("d/link.gz").c_str()), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    // The fill byte is the first letter of the case name (n, m, e, s), different in the four rows,
    // so content left from another row could not pass for this one's.
    const std::string data(5000, c.name[0]);
    ASSERT_TRUE(WriteNewFileAtomic(path(c.rel), data).has_value());
    EXPECT_EQ(ReadFile(path(c.rel)).value(), data);
    // modeOf does not follow links and Linux reports 0777 for a symbolic link, so in the link row
    // 0600 also proves that a regular file has taken the link's place.
    EXPECT_EQ(modeOf(path(c.rel)), 0600u);
    EXPECT_EQ(modeOf(Dir(path(c.rel))), 0700u);
    EXPECT_TRUE(tempFiles(Dir(path(c.rel))).empty());
  }
  EXPECT_EQ(ReadFile(path("elsewhere")).value(), "kept");

  // Another mode is set exactly, a restrictive umask notwithstanding.
  ScopedUmask tight_umask(0077);
  ASSERT_TRUE(WriteNewFileAtomic(path("d/pub"), "p", 0644).has_value());
  EXPECT_EQ(modeOf(path("d/pub")), 0644u);
}

// Linking the unnamed file may be refused to a process without privileges (before Linux 6.10):
// such a process writes its files all the same, the first time and every time after.
TEST_F(FsTest, WriteNewFileAtomicNeedsNoPrivilege) {
  // A folder of its own under the system's temporary one, which any user may reach.
  auto made = MkdirTemp("", "fs-nobody-");
  ASSERT_TRUE(made.has_value());
  const std::string dir = *made;
  // Root may link an unnamed file by its descriptor alone, so a run as root would not meet the
  // refusal this test is about. The writes then have to happen in a child that has given up root.
  const bool root = ::geteuid() == 0;
  if (root) {
    // MkdirTemp makes the directory 0700 and owned by root, so it must change hands before the
    // child drops its privileges, or the child could not enter it.
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  }
  // Answers with a bool instead of using gtest assertions: in the forked child a recorded failure
  // would stay in the child's memory, whereas a bool can travel back as an exit status.
  auto write = [&]() -> bool {
    for (const char* name : {"first.gz", "second.gz"}) {
      const std::string file = Join(dir, name);
      if (!WriteNewFileAtomic(file, name) || ReadFile(file).value_or("") != name) return false;
    }
    return tempFiles(dir).empty();
  };
  if (!root) {
    EXPECT_TRUE(write());
  } else {
    // Dropping root cannot be undone by the process that does it, so it happens in a child and the
    // tests that follow keep their rights.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The group goes first, because after setuid the process may no longer change its group. The
      // child then leaves through _exit, which skips exit handlers and does not flush the stdio
      // buffers copied from the parent.
      const bool dropped = ::setgid(65534) == 0 && ::setuid(65534) == 0;
      ::_exit(dropped && write() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first; a child
    // killed by a signal counts as a failure too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  (void)RemoveAll(dir);
}

TEST_F(FsTest, FailedWriteNewFileAtomicLeavesNoName) {
  // A write that fails part-way (file size limit): no name appears, no temporary file stays.
  struct sigaction ign {
  }, old_sa{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ign, &old_sa), 0);
  struct rlimit old_lim {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_lim), 0);
  struct rlimit lim = old_lim;
  // 4096 is well below the 100000 bytes written next, so the write breaks off while the file is
  // incomplete and must not have become visible under its name.
  lim.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  auto r = WriteNewFileAtomic(path("big.gz"), std::string(100000, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &old_lim);
  ::sigaction(SIGXFSZ, &old_sa, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find(": file too large"), std::string::npos) << r.error().message;
  EXPECT_FALSE(Exists(path("big.gz")));
  EXPECT_TRUE(tempFiles(dir_).empty());

  // The name taken by a non-empty directory, or a parent that is a file: an error, and nothing
  // changes.
  ASSERT_TRUE(MkdirAll(path("busy")).has_value());
  ASSERT_TRUE(WriteFile(path("busy/inside"), "").has_value());
  // The taken name rules out linking a new file there, and replacing it by rename fails as well,
  // since a non-empty directory stands in the way.
  EXPECT_FALSE(WriteNewFileAtomic(path("busy"), "data").has_value());
  EXPECT_TRUE(Exists(path("busy/inside")));
  ASSERT_TRUE(WriteFile(path("file"), "x").has_value());
  EXPECT_FALSE(WriteNewFileAtomic(path("file/sub"), "data").has_value());
  EXPECT_EQ(ReadFile(path("file")).value(), "x");
  EXPECT_TRUE(tempFiles(dir_).empty());
}

TEST_F(FsTest, ReadRegularFileReadsNothingButARegularFile) {
  ASSERT_TRUE(WriteFile(path("file"), "content").has_value());
  auto plain = ReadRegularFile(path("file"));
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  EXPECT_EQ(*plain, "content");
  // The content is seven bytes long, so a limit of three has to fail; the regular-file variant
  // keeps ReadFile's size rule.
  EXPECT_EQ(ReadRegularFile(path("file"), 3).error().code, Code::kTooLarge);

  // The link leads to a readable regular file, so the refusal below can be due to nothing but the
  // link itself.
  ASSERT_EQ(::symlink(path("file").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);  // would block an open that follows it
  ASSERT_TRUE(MkdirAll(path("dir")).has_value());
  ASSERT_TRUE(zuvo::testing::MakeOddFile(path("socket"), zuvo::testing::OddKind::kSocket));
  for (const char* name : {"link", "fifo", "dir", "socket"}) {
    SCOPED_TRACE(name);
    auto r = ReadRegularFile(path(name));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, Code::kNotFound);
    // The directory gets this text too, unlike with ReadFile, which reports "is a directory". A
    // caller that looks at the code alone sees a missing file in these four cases.
    EXPECT_EQ(r.error().message, "open " + path(name) + ": not a regular file");
  }
  auto missing = ReadRegularFile(path("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "open " + path("nope") + ": no such file or directory");
  EXPECT_EQ(missing.error().code, Code::kNotFound);
}

// A FIFO (with or without a process reading it), a socket, a device or a folder where a file
// belongs: every way of opening the name answers at once, nothing is written into the pipe, and
// the name keeps what it held. A folder keeps the texts it always had.
TEST_F(FsTest, EveryOpenRefusesWhatIsNoRegularFile) {
  using zuvo::testing::OddKind;
  using Op = std::function<Result<void>(const std::string&)>;
  auto drop = [](auto r) -> Result<void> {
    if (r) return {};
    return Fail(r.error());
  };
  // `reads` picks the text expected for a folder: an operation that reads fails as "read", one
  // that writes as "open".
  struct OpCase {
    const char* name;
    bool reads;
    Op op;
  };
  // The operations are stored as functions, not as results as in ErrorsReadLikeGo, because they
  // run again for each kind of file below.
  const OpCase ops[] = {
      {"ReadFile", true, [&](const std::string& p) { return drop(ReadFile(p)); }},
      {"ReadFile with a limit", true, [&](const std::string& p) { return drop(ReadFile(p, 10)); }},
      {"FileReader", true, [&](const std::string& p) { return drop(FileReader::Open(p)); }},
      {"LineReader", true, [&](const std::string& p) { return drop(LineReader::Open(p)); }},
      {"OpenFile to read", true, [&](const std::string& p) { return drop(OpenFile(p, O_RDONLY)); }},
      {"WriteFile", false, [](const std::string& p) { return WriteFile(p, "x"); }},
      {"AppendLine", false, [](const std::string& p) { return AppendLine(p, "x"); }},
      {"AppendLines", false,
       [](const std::string& p) {
         return AppendLines(p, {"x", "y"});
       }},
      {"OpenFile to write", false,
       [&](const std::string& p) { return drop(OpenFile(p, O_WRONLY)); }},
      {"OpenFile to lock and append", false,
       [&](const std::string& p) { return drop(OpenFile(p, O_RDWR | O_APPEND | O_CREAT)); }},
  };
  // `with_reader` matters for the writing operations. A non-blocking open for writing fails by
  // itself on a FIFO nobody reads, but succeeds once a reader exists, and then the refusal has to
  // come from examining what was opened.
  struct Kind {
    const char* name;
    OddKind kind;
    bool with_reader;
  };
  const Kind kinds[] = {{"fifo", OddKind::kFifo, false},
                        {"fifo with a reader", OddKind::kFifo, true},
                        {"socket", OddKind::kSocket, false},
                        {"link to a device", OddKind::kDevice, false},
                        {"folder", OddKind::kDir, false}};
  for (const Kind& k : kinds) {
    // `k` is a reference into the array, so the pointer difference is its index: the names run
    // from "odd-0" to "odd-4". Iterating by value would break this.
    const std::string p = path(std::string("odd-") + std::to_string(&k - kinds));
    ASSERT_TRUE(zuvo::testing::MakeOddFile(p, k.kind)) << k.name;
    int reader = -1;
    if (k.with_reader) {
      // Opening a FIFO for reading normally waits for a writer; O_NONBLOCK makes it return at
      // once. The descriptor stays open through the operations, so bytes written by one of them
      // would still be in the pipe for the check at the end.
      reader = ::open(p.c_str(), O_RDONLY | O_NONBLOCK);
      ASSERT_GE(reader, 0);
    }
    for (const OpCase& o : ops) {
      SCOPED_TRACE(std::string(k.name) + ", " + o.name);
      // A default Result<void> means success, so an operation that left `r` unset would fail the
      // assertion below instead of passing unnoticed.
      Result<void> r;
      EXPECT_TRUE(zuvo::testing::ReturnsWithoutPeer(p, [&] { r = o.op(p); }));
      ASSERT_FALSE(r.has_value());
      if (k.kind == OddKind::kDir) {
        EXPECT_EQ(r.error().message, (o.reads ? "read " : "open ") + p + ": is a directory");
        EXPECT_EQ(r.error().code, Code::kIO);
      } else {
        EXPECT_EQ(r.error().message, "open " + p + ": not a regular file");
      }
      EXPECT_TRUE(NotRegular(r.error()));
      EXPECT_TRUE(zuvo::testing::IsOddFile(p, k.kind));
    }
    if (reader >= 0) {
      char c;
      // On an empty pipe read gives 0 when no writer is left, or -1 when one still has it open. A
      // result of 1 would mean that an operation wrote before it refused.
      EXPECT_LE(::read(reader, &c, 1), 0) << "bytes went into the pipe";
      ::close(reader);
    }
  }
}

// A regular file opened through the same door reads and writes as usual, blocking; links are
// followed unless the caller says otherwise; a missing file is open(2)'s own error.
TEST_F(FsTest, OpenFileHandsBackARegularFileAsAskedFor) {
  struct stat st;
  auto f = OpenFile(path("plain"), O_RDWR | O_CREAT, kFileMode, &st);
  ASSERT_TRUE(f.has_value()) << f.error().message;
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The open itself is made non-blocking to avoid hanging, so this checks that the flag was
  // cleared again before the descriptor was handed back.
  EXPECT_EQ(::fcntl(f->get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(::fcntl(f->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  auto appending = OpenFile(path("plain"), O_WRONLY | O_APPEND);
  ASSERT_TRUE(appending.has_value());
  // Masking both bits and comparing with O_APPEND checks two things at once: the append flag
  // survived the change of flags, and O_NONBLOCK is gone.
  EXPECT_EQ(::fcntl(appending->get(), F_GETFL) & (O_APPEND | O_NONBLOCK), O_APPEND);
  auto asked = OpenFile(path("plain"), O_RDONLY | O_NONBLOCK);
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(::fcntl(asked->get(), F_GETFL) & O_NONBLOCK, O_NONBLOCK);

  auto missing = OpenFile(path("nope"), O_RDONLY);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "open " + path("nope") + ": no such file or directory");
  EXPECT_EQ(missing.error().code, Code::kNotFound);
  // An absent name is not an odd file, so callers can tell "nothing there" from "something else
  // there".
  EXPECT_FALSE(NotRegular(missing.error()));

  ASSERT_EQ(::symlink(path("plain").c_str(), path("link").c_str()), 0);
  EXPECT_TRUE(OpenFile(path("link"), O_RDONLY).has_value());
  auto link = OpenFile(path("link"), O_RDONLY | O_NOFOLLOW);
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().message, "open " + path("link") + ": not a regular file");
  EXPECT_TRUE(NotRegular(link.error()));

  // A file the open creates is not looked at twice, and is no less a file.
  auto fresh = OpenFile(path("new"), O_WRONLY | O_CREAT | O_EXCL, kFileMode, &st);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// Two writers of one new name (a blob two records share): both succeed and the file is whole.
TEST_F(FsTest, WriteNewFileAtomicRacesForOneName) {
  // The two contents have equal length and differ in every byte, so a file mixed from both writers
  // would equal neither of them.
  const std::string a(200000, 'a'), b(200000, 'b');
  // Each round uses a name not seen before. In round 0 the folder "race" is missing as well, so
  // both writers also compete to create it.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string target = path("race/" + std::to_string(round));
    Result<void> ra, rb;
    std::thread t([&] { ra = WriteNewFileAtomic(target, a); });
    rb = WriteNewFileAtomic(target, b);
    // `ra` belongs to the other thread until it has been joined; reading it earlier would be a
    // data race.
    t.join();
    EXPECT_TRUE(ra.has_value());
    EXPECT_TRUE(rb.has_value());
    auto got = ReadFile(target);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got == a || *got == b);
  }
  EXPECT_TRUE(tempFiles(path("race")).empty());
}

TEST_F(FsTest, MkdirAllCreatesPrivateDirectories) {
  ScopedUmask open_umask(0);
  auto scratch = MkdirTemp(dir_, "home-");
  ASSERT_TRUE(scratch.has_value());
  EXPECT_EQ(Base(*scratch).rfind("home-", 0), 0u);
  EXPECT_EQ(modeOf(*scratch), 0700u);
  // The same prefix in the same directory gives a different name, so two scratch homes cannot
  // collide.
  EXPECT_NE(MkdirTemp(dir_, "home-").value(), *scratch);
  ASSERT_TRUE(MkdirAll(path("p/q/r/")).has_value());
  for (const char* d : {"p", "p/q", "p/q/r"}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(modeOf(path(d)), 0700u);
  }
  EXPECT_TRUE(MkdirAll(path("p/q")).has_value()) << "existing directories are fine";
  EXPECT_TRUE(MkdirAll(path("p//q/./r")).has_value());
}

TEST_F(FsTest, WriteFileTruncatesAndKeepsExistingMode) {
  ScopedUmask open_umask(0);
  const std::string f = path("state");
  ASSERT_TRUE(WriteFile(f, "long content").has_value());
  EXPECT_EQ(modeOf(f), 0600u);
  // 0640 differs from the 0600 default, so the last check can tell a kept mode from one set anew
  // by the second write.
  ASSERT_TRUE(Chmod(f, 0640).has_value());
  // The new content is shorter on purpose. Without truncation, "short" over "long content" would
  // read back as "shortcontent".
  ASSERT_TRUE(WriteFile(f, "short").has_value());
  EXPECT_EQ(ReadFile(f).value(), "short");
  EXPECT_EQ(modeOf(f), 0640u);
}

TEST_F(FsTest, ReadFileHonoursTheLimit) {
  const std::string f = path("blob");
  ASSERT_TRUE(WriteFile(f, std::string(1000, 'b')).has_value());
  // The limit is inclusive: 1000 bytes pass a limit of 1000, and 999 is the first limit that
  // fails.
  EXPECT_EQ(ReadFile(f, 1000).value().size(), 1000u);
  auto over = ReadFile(f, 999);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().code, Code::kTooLarge);
  // Zero is a real limit and not a way to switch it off, which is what the negative kNoLimit does.
  // With 0, just the empty file below can be read.
  EXPECT_EQ(ReadFile(f, 0).error().code, Code::kTooLarge);
  ASSERT_TRUE(WriteFile(f, "").has_value());
  EXPECT_EQ(ReadFile(f, 0).value(), "");
}

TEST_F(FsTest, AppendLineRepairsATornLastLine) {
  ScopedUmask open_umask(0);
  const std::string f = path("index.jsonl");
  struct Case {
    const char* name;
    std::string before;  // nullopt-like: "<none>" means no file
    std::string after;
  };
  // In the torn rows the damaged text stays as a line of its own: {"b": is ended by an added line
  // feed and the new record starts on the next line. The rows that are empty or already end in a
  // line feed get no extra one.
  const Case cases[] = {
      {"new file", "<none>", "{\"c\":3}\n"},
      {"empty file", "", "{\"c\":3}\n"},
      {"whole lines", "{\"a\":1}\n", "{\"a\":1}\n{\"c\":3}\n"},
      {"torn line", "{\"a\":1}\n{\"b\":", "{\"a\":1}\n{\"b\":\n{\"c\":3}\n"},
      {"torn first line", "{\"b", "{\"b\n{\"c\":3}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one file name, so the previous row's file goes first. In the first round
    // there is none, which RemoveAll accepts.
    ASSERT_TRUE(RemoveAll(f).has_value());
    if (c.before != "<none>") {
      ASSERT_TRUE(WriteFile(f, c.before).has_value());
    }
    ASSERT_TRUE(AppendLine(f, "{\"c\":3}").has_value());
    EXPECT_EQ(ReadFile(f).value(), c.after);
  }
  EXPECT_EQ(modeOf(f), 0600u);
  ASSERT_TRUE(WriteFile(f, "x").has_value());
  // The file holds "x" without a line feed, so one is put before the batch, giving
  // "x\none\ntwo\n". The empty batch that follows adds nothing, not even a blank line.
  ASSERT_TRUE(AppendLines(f, {"one", "two"}).has_value());
  ASSERT_TRUE(AppendLines(f, {}).has_value());
  EXPECT_EQ(ReadFile(f).value(), "x\none\ntwo\n");
  // Appending creates a missing file but not its missing folders, unlike the atomic writes.
  auto bad = AppendLine(path("no/such/dir/f"), "x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, Code::kNotFound);
}

TEST_F(FsTest, ConcurrentAppendsGiveWholeLines) {
  const std::string f = path("events.jsonl");
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  // Lines of varying length, so interleaved or torn writes would show.
  auto lineFor = [](int t, int i) {
    // The padding length depends on both numbers and its letter on the thread: t=1, i=2 gives (131
    // + 34) % 700 = 165 times "b". Both numbers are also in the text, so no two lines are equal.
    return "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + ",\"p\":\"" +
           std::string(static_cast<size_t>((t * 131 + i * 17) % 700), static_cast<char>('a' + t)) +
           "\"}";
  };
  std::set<std::string> want;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) want.insert(lineFor(t, i));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while threads run. The other captures
    // are references to locals that outlive the threads, which are joined before the function goes
    // on.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) EXPECT_TRUE(AppendLine(f, lineFor(t, i)).has_value());
    });
  }
  for (auto& th : threads) th.join();
  // Padding is at most 699 bytes, so whole lines stay far below 4096. Two lines run together would
  // also fit and be returned, and would then show up as a mismatch.
  auto lr = LineReader::Open(f, {.max_line = 4096});
  ASSERT_TRUE(lr.has_value());
  // A multiset keeps duplicates, so a line written twice changes the count instead of vanishing.
  std::multiset<std::string> got;
  std::string_view line;
  while (lr->Next(&line).value()) got.emplace(line);
  EXPECT_EQ(got.size(), want.size());
  // Both containers sort their strings the same way, so the comparison does not depend on the
  // order in which the threads got to write.
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end()));
}

// A source that hands out at most `step` bytes per read.
class TrickleReader : public http::Reader {
 public:
  TrickleReader(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // At the end the third term is 0, so Read returns 0, the end-of-stream signal. pos_ grows by
    // no more than what is left, so the unsigned subtraction cannot wrap.
    size_t k = std::min({n, step_, data_.size() - pos_});
    data_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

TEST(LineReaderTest, ScansLinesLikeBufioScanner) {
  using Lines = std::vector<std::string>;
  // 200 KiB is more than three of the reader's 64 KiB read chunks, so this line has to be skipped,
  // or put together, across several reads.
  const std::string huge(200 * 1024, 'h');
  struct Case {
    const char* name;
    std::string input;
    size_t max_line;
    Lines want;
    size_t skipped;
  };
  // With max_line 8 the line feed counts: "1234567\n" is 8 bytes and fits, "12345678\n" is 9 and
  // is skipped. A last line without a line feed is bounded as well: seven bytes pass, ten do not.
  // Skipped lines leave no gap in `want`; they show in the count alone.
  const Case cases[] = {
      {"empty", "", 64, {}, 0},
      {"crlf", "a\r\nb\n", 64, {"a", "b"}, 0},
      {"no final LF", "a\nlast", 64, {"a", "last"}, 0},
      {"final CR", "a\r", 64, {"a"}, 0},
      {"only one CR dropped", "x\r\r\n", 64, {"x\r"}, 0},
      {"inner CR kept", "a\rb\n", 64, {"a\rb"}, 0},
      {"blank lines", "\n\n", 64, {"", ""}, 0},
      {"fits exactly", "1234567\n", 8, {"1234567"}, 0},
      {"one byte over", "12345678\nok\n", 8, {"ok"}, 1},
      {"over-long skipped", "short\n0123456789abcdef\nnext\n", 8, {"short", "next"}, 1},
      {"over-long last line", "ok\n0123456789", 8, {"ok"}, 1},
      {"final line fits", "ok\n1234567", 8, {"ok", "1234567"}, 0},
      {"two over-long in a row", "aaaaaaaaaa\nbbbbbbbbbbbb\nc", 8, {"c"}, 2},
      {"huge line across reads", "first\n" + huge + "\nafter\n", 64 * 1024, {"first", "after"}, 1},
      {"huge line fits big limit", "first\n" + huge + "\n", 1 << 20, {"first", huge}, 0},
  };
  for (const auto& c : cases) {
    // Step 1 puts a read boundary between any two bytes, including between a "\r" and its "\n"; 3
    // shifts the boundaries, and 1 MiB lets the reader get as much as it asks for.
    for (size_t step : {size_t{1}, size_t{3}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
      TrickleReader src(c.input, step);
      LineReader lr(src, {.max_line = c.max_line});
      Lines got;
      std::string_view line;
      while (true) {
        auto more = lr.Next(&line);
        ASSERT_TRUE(more.has_value()) << more.error().message;
        if (!*more) break;
        // The view is valid only until the next call to Next, so the line is copied into a string
        // here.
        got.emplace_back(line);
      }
      EXPECT_EQ(got, c.want);
      EXPECT_EQ(lr.skipped(), c.skipped);
      EXPECT_FALSE(lr.Next(&line).value()) << "stays at the end";
    }
  }
}

TEST(LineReaderTest, StopModeFailsAtTheOverLongLine) {
  TrickleReader src("good\n0123456789\nnever\n", 4);
  LineReader lr(src, {.max_line = 8, .on_long = LineReader::OnLongLine::kStop});
  std::string_view line;
  ASSERT_TRUE(lr.Next(&line).value());
  EXPECT_EQ(line, "good");
  // The second call repeats the same error: the reader stays failed and does not move on to
  // "never".
  for (int i = 0; i < 2; ++i) {
    auto r = lr.Next(&line);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, Code::kTooLarge);
    EXPECT_EQ(r.error().message, "bufio.Scanner: token too long");
  }
}

TEST_F(FsTest, LineReaderOpensFiles) {
  ASSERT_TRUE(WriteFile(path("l"), "one\r\ntwo").has_value());
  auto lr = LineReader::Open(path("l"));
  ASSERT_TRUE(lr.has_value());
  // A default move hands over the owned file and copies the raw source pointer. Moving a
  // unique_ptr leaves the object's address unchanged, so a pointer to the owned file stays good in
  // the new reader.
  LineReader moved = std::move(*lr);
  std::string_view line;
  ASSERT_TRUE(moved.Next(&line).value());
  EXPECT_EQ(line, "one");
  ASSERT_TRUE(moved.Next(&line).value());
  EXPECT_EQ(line, "two");
  EXPECT_FALSE(moved.Next(&line).value());
  auto missing = LineReader::Open(path("none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, Code::kNotFound);
}

TEST(PathTest, CleanLikeGo) {
  // In the row ending in "mno", "abc" and "def" cancel two "..", the third has nothing left to
  // remove and stays, "ghi" and "jkl" cancel two more and the last stays too: "../../mno". In a
  // rooted path a surplus ".." is dropped instead, so "/../abc" is "/abc".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"./", "."},
      {"../", ".."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"abc//", "abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {".hidden/..x/...", ".hidden/..x/..."},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Clean(in), want);
    // Cleaning a clean path must change nothing, since paths pass through Clean repeatedly, for
    // instance when the result of one Join goes into another.
    EXPECT_EQ(Clean(Clean(in)), want) << "idempotent";
  }
}

TEST(PathTest, JoinDirBase) {
  EXPECT_EQ(Join("a", "b"), "a/b");
  EXPECT_EQ(Join("a", ""), "a");
  EXPECT_EQ(Join("", "b"), "b");
  EXPECT_EQ(Join("/", "a"), "/a");
  EXPECT_EQ(Join("/", ""), "/");
  EXPECT_EQ(Join("a/", "b"), "a/b");
  // With nothing to join the result is "", not the "." that Clean gives for an empty path.
  EXPECT_EQ(Join("", ""), "");
  // Cleaning happens after joining, so a later element can climb out of an earlier one: "a/../b"
  // becomes "b".
  EXPECT_EQ(Join("a", "../b"), "b");
  EXPECT_EQ(Join("/home/u", ".zuvo-gateway", "config.json"), "/home/u/.zuvo-gateway/config.json");
  EXPECT_EQ(Join(std::string("x"), std::string_view("y"), "z"), "x/y/z");

  // Dir cuts after the last slash before it cleans. For "x/" the last element is therefore empty
  // and "x" remains, and "a/../b" leaves "a/..", which cleans to ".".
  const std::pair<const char*, const char*> dirs[] = {
      {"", "."},          {".", "."},        {"/.", "/"},   {"/", "/"},
      {"////", "/"},      {"/foo", "/"},     {"x/", "x"},   {"abc", "."},
      {"abc/def", "abc"}, {"a/b/.x", "a/b"}, {"a//b", "a"}, {"a/../b", "."},
  };
  for (const auto& [in, want] : dirs) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Dir(in), want);
  }
  // Base drops trailing slashes first, so "x/" gives "x" here as well as in Dir. It does not
  // resolve dots: "/." gives ".".
  const std::pair<const char*, const char*> bases[] = {
      {"", "."},   {".", "."},     {"/.", "."},        {"/", "/"},       {"////", "/"},
      {"x/", "x"}, {"abc", "abc"}, {"abc/def", "def"}, {"a/b/.x", ".x"}, {"a//", "a"},
  };
  for (const auto& [in, want] : bases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Base(in), want);
  }
}

TEST(EnvTest, HomeDirIsHomeOnly) {
  // Kept as an optional, so that a HOME that was unset at the start can be unset again at the end
  // instead of being left empty.
  auto old = LookupEnv("HOME");
  ::setenv("HOME", "", 1);
  auto none = HomeDir();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "$HOME is not defined");
  ::unsetenv("HOME");
  EXPECT_FALSE(HomeDir().has_value());
  // LookupEnv can tell an unset variable from an empty one; Getenv gives "" for both.
  EXPECT_FALSE(LookupEnv("HOME").has_value());
  EXPECT_EQ(Getenv("HOME"), "");
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(HomeDir().value(), "/home/someone");
  if (old) {
    ::setenv("HOME", old->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

TEST_F(FsTest, StatAndChtimesKeepNanoseconds) {
  const std::string f = path("blob.gz");
  ASSERT_TRUE(WriteFile(f, "12345").has_value());
  // The last digits are not zero, so a time rounded to micro- or milliseconds on the way would not
  // compare equal. The access time differs, so swapping the two arguments would show as well.
  const TimePoint mtime{std::chrono::nanoseconds(1700000000123456789LL)};
  const TimePoint atime{std::chrono::nanoseconds(1600000000000000001LL)};
  ASSERT_TRUE(Chtimes(f, atime, mtime).has_value());
  auto st = Stat(f);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->mtime, mtime);
  EXPECT_EQ(st->size, 5);
  EXPECT_EQ(st->name, "blob.gz");
  EXPECT_TRUE(st->is_regular());
  EXPECT_EQ(st->mode, 0600u);
  EXPECT_TRUE(Stat(dir_)->is_dir());
  // Before 1970 works too.
  const TimePoint old{std::chrono::nanoseconds(-1500000000LL)};
  ASSERT_TRUE(Chtimes(f, old, old).has_value());
  EXPECT_EQ(Stat(f)->mtime, old);

  // The target is relative and is resolved from the link's own directory, so it works whatever the
  // working directory is.
  ASSERT_EQ(::symlink("blob.gz", path("link").c_str()), 0);
  EXPECT_TRUE(Stat(path("link"))->is_regular());
  EXPECT_EQ(Lstat(path("link"))->type, FileType::kSymlink);
  EXPECT_TRUE(Exists(path("link")));
  EXPECT_FALSE(Exists(path("nothing")));
}

TEST_F(FsTest, ListDirSortsByName) {
  for (const char* n : {"b", "a.txt", "C", "a"}) ASSERT_TRUE(WriteFile(path(n), "").has_value());
  ASSERT_TRUE(MkdirAll(path("d")).has_value());
  ASSERT_EQ(::symlink("d", path("e").c_str()), 0);
  auto list = ListDir(dir_);
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> names;
  for (const auto& e : *list) names.push_back(e.name);
  // Bytewise order puts upper case before lower case, hence "C" first, and a name before a longer
  // one it begins, hence "a" before "a.txt".
  EXPECT_EQ(names, (std::vector<std::string>{"C", "a", "a.txt", "b", "d", "e"}));
  EXPECT_EQ((*list)[0].type, FileType::kRegular);
  EXPECT_TRUE((*list)[4].is_dir());
  // "e" points to the folder "d" but is reported as a link, so a caller descending into
  // directories by this type does not follow it.
  EXPECT_EQ((*list)[5].type, FileType::kSymlink);
}

TEST_F(FsTest, WalkVisitsInOrderAndHonoursSteps) {
  // WriteFileAtomic is used because it creates the missing folders on the way; WriteFile would
  // fail here.
  for (const char* f : {"r/b/2", "r/b/1", "r/a", "r/c/x/deep", "r/skip/hidden"}) {
    ASSERT_TRUE(WriteFileAtomic(path(f), "abc").has_value());
  }
  // The link leads back to a folder above the walked root, so a walk that followed links would go
  // round in circles.
  ASSERT_EQ(::symlink(dir_.c_str(), path("r/loop").c_str()), 0);
  std::vector<std::string> seen;
  int64_t bytes = 0;
  auto r = Walk(path("r"), [&](const std::string& p, const FileInfo& info) {
    seen.push_back(p.substr(dir_.size() + 1));
    if (!info.is_dir()) bytes += info.size;
    // The path is recorded before this answer is given, so "r/skip" itself appears in the list
    // while "r/skip/hidden" does not.
    return info.name == "skip" ? WalkStep::kSkipDir : WalkStep::kContinue;
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"r", "r/a", "r/b", "r/b/1", "r/b/2", "r/c", "r/c/x",
                                            "r/c/x/deep", "r/loop", "r/skip"}));
  // Four files of three bytes are visited: a, b/1, b/2 and c/x/deep. The size of a symbolic link
  // is the length of its target text, here dir_.
  EXPECT_EQ(bytes, 4 * 3 + static_cast<int64_t>(dir_.size()));  // the link's own size
  seen.clear();
  ASSERT_TRUE(Walk(path("r"), [&](const std::string& p, const FileInfo&) {
                seen.push_back(p);
                // The size is read after the push, so the third visit stops the walk and no fourth
                // path is recorded.
                return seen.size() == 3 ? WalkStep::kStop : WalkStep::kContinue;
              }).has_value());
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(
      Walk(path("none"), [](const std::string&, const FileInfo&) { return WalkStep::kContinue; })
          .error()
          .code,
      Code::kNotFound);
}

TEST_F(FsTest, RemoveAllNeverFollowsLinks) {
  ASSERT_TRUE(WriteFile(path("outside"), "keep").has_value());
  ASSERT_TRUE(MkdirAll(path("outdir")).has_value());
  ASSERT_TRUE(WriteFile(path("outdir/f"), "keep").has_value());
  ASSERT_TRUE(WriteFileAtomic(path("t/a/b/c"), "x").has_value());
  // One link to a file and one to a folder, at different depths. Removing the tree must delete the
  // links themselves and leave both targets alone.
  ASSERT_EQ(::symlink(path("outside").c_str(), path("t/a/l1").c_str()), 0);
  ASSERT_EQ(::symlink(path("outdir").c_str(), path("t/l2").c_str()), 0);
  ASSERT_TRUE(RemoveAll(path("t")).has_value());
  EXPECT_FALSE(Exists(path("t")));
  EXPECT_EQ(ReadFile(path("outside")).value(), "keep");
  EXPECT_EQ(ReadFile(path("outdir/f")).value(), "keep");
  EXPECT_TRUE(RemoveAll(path("t")).has_value()) << "missing is fine";
  EXPECT_TRUE(RemoveAll(path("outside")).has_value());
  EXPECT_FALSE(Exists(path("outside")));
  // Written by concatenation because path() would clean the final "." away. RemoveAll refuses such
  // a path, and the next line checks that the folder's content is still there.
  EXPECT_FALSE(RemoveAll(dir_ + "/outdir/.").has_value());
  EXPECT_TRUE(Exists(path("outdir/f")));
  // The file has to go before its folder, since Remove takes a directory only when it is empty.
  ASSERT_TRUE(Remove(path("outdir/f")).has_value());
  ASSERT_TRUE(Remove(path("outdir")).has_value());
}

}  // namespace
}  // namespace zuvo::fs
