// Decision calls through the real binary: a client call logged with its decisions, a mirrored
// call and its comparison, an outcome, the statistics, the audit list and an export; and the
// mirror log when something else than a file, or a file changed in place, lies at its name.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/http/http_server.h"
#include "base/json/json.h"
#include "base/time.h"
#include "support/eventually.h"
#include "support/gateway_process.h"
#include "support/result_assertions.h"

namespace zuvo::testing {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;

// Two questions of different types, so that one call yields both an agreeing and a disagreeing
// comparison. The pieces join into one body without line breaks, which the backend must receive
// byte for byte.
constexpr char kQuestion[] =
    R"({"model":"qox-1","state":{"goal":"fix it","block":"npm ok"},)"
    R"("questions":{"keep":{"type":"noul","instructions":"needed?"},)"
    R"("tone":{"type":"choice","instructions":"tone?","criteria":{"calm":"c","loud":"l"}}}})";

// A loopback decision backend answering every call with `reply`, recording what it got.
class DecisionBackend {
 public:
  explicit DecisionBackend(std::string reply) : reply_(std::move(reply)) {
    // Port 0 lets the system pick a free port, which url() then reads back. The handler captures
    // this, so the object has to stay where it was built for as long as the server runs.
    auto s = http::Server::Listen("127.0.0.1:0", [this](http::ResponseWriter& w, http::Request& r) {
      {
        // The handler runs on the server's side while the test thread reads the records, so both
        // take the lock. It is released before the reply is written.
        std::lock_guard lock(mu_);
        targets_.push_back(r.target);
        headers_.push_back(r.header);
        // A body that cannot be read is recorded as empty rather than skipped, so the three
        // vectors stay equally long and index i means the same call in each.
        bodies_.push_back(r.ReadBody(-1).value_or(""));
      }
      w.header().Set("Content-Type", "application/json");
      w.header().Set("X-Zuvo-Forward-Ms", "4.5");
      (void)w.Write(reply_);
    });
    EXPECT_TRUE(s) << s.error().message;
    server_ = std::move(*s);
    server_->Start();
  }
  std::string url() const { return "http://" + server_->Addr(); }
  size_t calls() const {
    std::lock_guard lock(mu_);
    return targets_.size();
  }
  http::Header header(size_t i) const {
    // at() throws when call i has not arrived, so a test checks calls() first.
    std::lock_guard lock(mu_);
    return headers_.at(i);
  }
  std::string body(size_t i) const {
    std::lock_guard lock(mu_);
    return bodies_.at(i);
  }

 private:
  const std::string reply_;
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  std::vector<http::Header> headers_;
  std::vector<std::string> bodies_;
  // Declared last and so destroyed first: the server goes away before the lock and the vectors its
  // handler uses.
  std::unique_ptr<http::Server> server_;
};

// A file that is missing or cannot be read gives an empty string, so a caller can poll for it
// before it exists.
std::string ReadOr(const std::string& path) { return fs::ReadFile(path).value_or(""); }

// Every index line of the request log.
std::string IndexText(const GatewayProcess& gw) {
  std::string out;
  auto entries = fs::ListDir(gw.home());
  if (!entries) return out;
  for (const fs::DirEntry& e : *entries) {
    // The log has one index file per month, and joining them all spares the caller from knowing
    // which month a record fell in.
    if (e.name.starts_with("index-")) out += ReadOr(fs::Join(gw.home(), e.name));
  }
  return out;
}

// The selector "qox" at `primary`, and every decision call mirrored to "local" at `second`.
std::string mirroredConfig(const DecisionBackend& primary, const DecisionBackend& second) {
  // A sample rate of 1 mirrors every call that qualifies, which makes the counts below exact. The
  // two backends get different tokens, so a recorded Authorization header shows whose credentials
  // were sent.
  return R"({"listen":"127.0.0.1:4777","selector":{"backend":"qox","base_url":")" + primary.url() +
         R"(","token":"sel-secret","model":"qox-1"},"sections":{)"
         R"("resilience":{"openrouter_catalog":false},)"
         R"("decisions":{"backends":{"local":{"base_url":")" +
         second.url() +
         R"(","auth":"key","token":"local-secret"}},"mirror":{"backend":"local",)"
         R"("sample_rate":1}}}})";
}

// Follows one call through every place it shows up. The steps build on each other: the request id
// from the first answer finds its record, mirror line and outcome, and the totals of 1 hold only
// because nothing else has been called yet.
TEST(DecisionsE2ETest, ClientCallMirrorOutcomeStatsAndExport) {
  // The two replies agree on "tone" (calm) and differ on "keep", where 0.9 reads as yes and 0.2 as
  // no. That gives the "compared":2,"agreed":1 expected below.
  DecisionBackend primary(
      R"({"model":"qox-1","answers":{"keep":{"noul":0.9},"tone":{"choice":"calm",)"
      R"("confidence":0.6}},)"
      R"("usage":{"input_tokens":30,"output_tokens":3}})");
  DecisionBackend second(
      R"({"model":"local-1","answers":{"keep":{"noul":0.2},"tone":{"choice":"calm"}}})");
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  ZUVO_ASSERT_OK(gw->WriteConfig(mirroredConfig(primary, second)));
  ZUVO_ASSERT_OK(gw->Start());
  // Start alone does not show that the routes are up; the test waits for this line of output
  // before its first call.
  ASSERT_TRUE(gw->WaitForOutput("Quillmark /v1/quillmark", milliseconds(5000)));

  http::Header h;
  h.Set("Content-Type", "application/json");
  h.Set("Authorization", "Bearer client-own");
  h.Set("Session-Id", "s-1");
  ZUVO_ASSERT_OK_AND_ASSIGN(auto call, Call("POST", gw->Url("/v1/quillmark"), h, kQuestion));
  ASSERT_EQ(call.status, 200) << call.body;
  EXPECT_THAT(call.body, HasSubstr(R"("model":"qox-1")"));
  EXPECT_EQ(call.header.Get("X-Zuvo-Route"), "economy");
  const std::string id = call.header.Get("X-Zuvo-Request-Id");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(primary.calls(), 1u);
  // The client's own bearer token is replaced by the selector's, while the body is passed on
  // unchanged.
  EXPECT_EQ(primary.header(0).Get("Authorization"), "Bearer sel-secret");
  EXPECT_EQ(primary.body(0), kQuestion);

  // The logged record, through the administration API and as its index line. The detail is
  // readable at once; the line follows once the writer has appended it.
  ZUVO_ASSERT_OK_AND_ASSIGN(auto detail, Call("GET", gw->Url("/api/requests/" + id)));
  ASSERT_EQ(detail.status, 200) << detail.body;
  EXPECT_THAT(detail.body, HasSubstr(R"("protocol":"quillmark")"));
  EXPECT_THAT(detail.body, HasSubstr(R"("conversation_id":"cx-s-1")"));
  EXPECT_THAT(detail.body, HasSubstr(R"("decisions":{"backend":"economy","source":"client")"));
  EXPECT_THAT(detail.body, Not(HasSubstr("client-own")));
  std::string index;
  // The text is read again on each try and kept outside the lambda, so a timeout prints the last
  // state seen.
  ASSERT_TRUE(Eventually([&] {
    index = IndexText(*gw);
    return index.find(R"("id":")" + id) != std::string::npos;
  })) << index;
  EXPECT_THAT(index, HasSubstr(R"("id":")" + id));
  EXPECT_THAT(index, HasSubstr(R"({"id":"keep","type":"noul","answer":"yes","noul":0.9,)"
                               R"("confidence":0.9,"top_prob":0.9})"));

  // The mirror: after the answer, with its own token, and its comparison on disk.
  const std::string mirror_file = fs::Join(gw->home(), "decisions", "mirror.jsonl");
  ASSERT_TRUE(Eventually([&] { return !ReadOr(mirror_file).empty(); })) << gw->Stderr();
  // The line holds the mirror's answer, so once it is on disk the second backend has been called,
  // and the count needs no polling of its own.
  ASSERT_EQ(second.calls(), 1u);
  EXPECT_EQ(second.header(0).Get("Authorization"), "Bearer local-secret");
  EXPECT_EQ(second.header(0).Get("User-Agent"), "zuvo-gateway-mirror");
  std::string mirror_line = ReadOr(mirror_file);
  EXPECT_THAT(mirror_line, HasSubstr(R"("request_id":")" + id));
  EXPECT_THAT(mirror_line, HasSubstr(R"("backend":"local","model":"local-1","status":200)"));
  EXPECT_THAT(mirror_line, HasSubstr(R"("compared":2,"agreed":1})"));

  // An outcome, scored and on disk.
  ZUVO_ASSERT_OK_AND_ASSIGN(auto outcome, Call("POST", gw->Url("/api/decisions/" + id + "/outcome"),
                                               {}, R"({"question":"keep","outcome":false})"));
  ASSERT_EQ(outcome.status, 200) << outcome.body;
  EXPECT_THAT(outcome.body, HasSubstr(R"("outcome":false,"outcome_time":")"));
  // The gateway answered yes and the outcome is false, so the answer is matched to its question
  // and scored as wrong.
  EXPECT_THAT(outcome.body, HasSubstr(R"("correct":false,"matched":true)"));
  // Read without polling: the outcome has to be on disk by the time the request is answered.
  EXPECT_THAT(ReadOr(fs::Join(gw->home(), "decisions", "outcomes.jsonl")),
              HasSubstr(R"({"request_id":")" + id + R"(","question":"keep","outcome":false,)"));

  // The audit and the statistics.
  ZUVO_ASSERT_OK_AND_ASSIGN(auto list, Call("GET", gw->Url("/api/decisions?outcome=with")));
  ASSERT_EQ(list.status, 200);
  EXPECT_THAT(list.body, HasSubstr(R"("total":1)"));
  EXPECT_THAT(list.body, HasSubstr(R"("mirror":{"request_id":")" + id));
  ZUVO_ASSERT_OK_AND_ASSIGN(auto stats, Call("GET", gw->Url("/api/decisions/stats")));
  ASSERT_EQ(stats.status, 200);
  EXPECT_THAT(stats.body, HasSubstr(R"("total":{"requests":1,"errors":0,"error_rate":0,)"));
  EXPECT_THAT(stats.body, HasSubstr(R"("keep":{"count":1,"types":{"noul":1},"answers":{"yes":1})"));
  // One outcome, answered wrongly with confidence 0.9: accuracy is 0 / 1 = 0, and the calibration
  // error is the gap between the two, 0.9 - 0 = 0.9.
  EXPECT_THAT(stats.body, HasSubstr(R"("outcomes":1,"correct":0,"accuracy":0,"ece":0.9,)"));
  // One agreement in two compared questions gives 1 / 2 = 0.5.
  EXPECT_THAT(stats.body, HasSubstr(R"("mirror":{"calls":1,"errors":0,"compared":2,"agreed":1,)"
                                    R"("agreement_rate":0.5,)"));

  // The export.
  ZUVO_ASSERT_OK_AND_ASSIGN(auto csv, Call("GET", gw->Url("/api/decisions/export")));
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.header.Get("Content-Type"), "text/csv; charset=utf-8");
  // The row ends with the outcome, its score, the mirror's backend and answer, and whether the two
  // agree. "tone" got no outcome, so those two fields stay empty in its row instead of reading
  // false.
  EXPECT_THAT(csv.body, HasSubstr("keep,noul,yes,,,0.9,0.9,0.9,false,false,local,no,false\n"));
  EXPECT_THAT(csv.body, HasSubstr("tone,choice,calm,calm,,,0.6,,,,local,calm,true\n"));

  // A failing backend: relayed, logged as an error, never mirrored.
  ZUVO_ASSERT_OK_AND_ASSIGN(
      auto bad,
      Call("PUT", gw->Url("/api/decisions/settings"), {},
           R"({"backends":{"dead":{"base_url":"http://127.0.0.1:1"}},)"
           R"("default_backend":"dead","mirror":{"backend":"economy","sample_rate":1}})"));
  ASSERT_EQ(bad.status, 200) << bad.body;
  // The new settings apply without a restart. The default backend now points at a port where no
  // server is expected, so the call fails upstream and the client gets 502.
  ZUVO_ASSERT_OK_AND_ASSIGN(auto dead, Call("POST", gw->Url("/v1/decisions"), h, kQuestion));
  EXPECT_EQ(dead.status, 502);
  EXPECT_THAT(dead.body, HasSubstr("zuvo-gateway: upstream: "));
  ZUVO_ASSERT_OK_AND_ASSIGN(auto errors, Call("GET", gw->Url("/api/decisions?status=error")));
  EXPECT_THAT(errors.body, HasSubstr(R"("total":1)"));
  // The mirror target is now "economy", which is the primary backend, so mirroring the failed call
  // would have raised this count to 2.
  EXPECT_EQ(primary.calls(), 1u);
  // The gateway is stopped before its error output is searched, so a sanitizer report printed on
  // exit is seen as well.
  gw->Stop();
  EXPECT_THAT(gw->Stderr(), Not(HasSubstr("Sanitizer")));
}

// This time yesterday, to the second: the request log keeps the summaries of calls from then.
Time yesterday() {
  // Whole seconds since the epoch, less 24 * 3600. On the first day of a month this falls in the
  // month before, so the tests name the index file after this time and not after today.
  return Time::Unix(std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count() -
                    24 * 3600);
}

// More mirrored calls on disk than the gateway ever held in memory: the statistics and the export
// show every one, and a call mirrored afterwards is still shown after a restart.
TEST(DecisionsE2ETest, EveryMirrorRecordIsShownAcrossRestarts) {
  DecisionBackend primary(R"({"model":"qox-1","answers":{"keep":{"noul":0.9}}})");
  DecisionBackend second(R"({"model":"local-1","answers":{"keep":{"noul":0.2}}})");
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  ZUVO_ASSERT_OK(gw->WriteConfig(mirroredConfig(primary, second)));
  // Yesterday's calls: the request log keeps their summaries.
  const Time start = yesterday();
  // Each record is one call with one question on which the two backends differ, so the expected
  // totals are 5400 calls, 5400 compared and 0 agreed.
  const int n = 5400;
  std::string index, mirrors;
  for (int i = 0; i < n; ++i) {
    // The number is padded to 16 hex digits, so ids are unique, equally long and sort in the order
    // of i: 255 ends in 00000000000000ff. The mirror line repeats the id, which is what joins it
    // to its index line.
    const std::string id = fmt::format("{}-{:016x}", FormatIDTimeUTC(start), i);
    // fmt reads a doubled brace as a literal one, so the closing run of four ends the decisions
    // object and then the record.
    index += fmt::format(R"({{"id":"{}","time":"{}","method":"POST","path":"/v1/quillmark",)"
                         R"("protocol":"quillmark","status":200,"duration_ms":10,)"
                         R"("decisions":{{"backend":"economy","source":"client","state_bytes":0,)"
                         R"("questions":[{{"id":"keep","type":"noul","answer":"yes","noul":0.9,)"
                         R"("confidence":0.9}}]}}}})"
                         "\n",
                         id, FormatRFC3339Nano(start.Add(int64_t{i} * 1000)));
    mirrors += fmt::format(
        R"({{"request_id":"{}","time":"{}","backend":"local",)"
        R"("model":"local-1","status":200,"duration_ms":5,"primary_backend":"economy",)"
        R"("primary_model":"qox-1","primary_duration_ms":10,"questions":[{{"id":"keep",)"
        R"("answer":"no","primary_answer":"yes","agree":false}}],"compared":1,"agreed":0}})"
        "\n",
        id, FormatRFC3339Nano(start.Add(int64_t{i} * 1000).In(3600)));
  }
  // Both files are written before the gateway starts, so it finds them as the remains of an
  // earlier run. The layout "2006-01" stands for year and month.
  ZUVO_ASSERT_OK(gw->WriteHomeFile("index-" + FormatTime(start, "2006-01") + ".jsonl", index));
  ZUVO_ASSERT_OK(gw->WriteHomeFile("decisions/mirror.jsonl", mirrors));
  ZUVO_ASSERT_OK(gw->Start());
  // Every failure gives an empty string instead of ending the test, so the lambda can be polled.
  // The cut of 80 characters has to be longer than the text compared with it, which is 61
  // characters for the first check.
  auto mirrorCalls = [&]() -> std::string {
    auto stats = Call("GET", gw->Url("/api/decisions/stats"));
    if (!stats || stats->status != 200) return "";
    auto at = stats->body.find(R"("mirror":{"calls":)");
    return at == std::string::npos ? "" : stats->body.substr(at, 80);
  };
  EXPECT_THAT(
      mirrorCalls(),
      ::testing::StartsWith(R"("mirror":{"calls":5400,"errors":0,"compared":5400,"agreed":0,)"));
  ZUVO_ASSERT_OK_AND_ASSIGN(auto jsonl, Call("GET", gw->Url("/api/decisions/export?format=jsonl")));
  size_t shown = 0;
  // The step past each match keeps find from returning the same position forever.
  for (size_t at = 0; (at = jsonl.body.find(R"("mirror":{"request_id")", at)) != std::string::npos;
       ++at) {
    ++shown;
  }
  EXPECT_EQ(shown, static_cast<size_t>(n));

  http::Header h;
  h.Set("Content-Type", "application/json");
  ZUVO_ASSERT_OK_AND_ASSIGN(auto call, Call("POST", gw->Url("/v1/quillmark"), h, kQuestion));
  ASSERT_EQ(call.status, 200) << call.body;
  const std::string id = call.header.Get("X-Zuvo-Request-Id");
  // The mirrored call runs after the client has its answer, so the count rises from 5400 to 5401
  // only some time later. Each try makes the gateway answer statistics over all the records, hence
  // the longer limit.
  ASSERT_TRUE(Eventually([&] { return mirrorCalls().starts_with(R"("mirror":{"calls":5401,)"); },
                         milliseconds(30000)))
      << mirrorCalls();
  // The restart discards what the process held in memory. Getting 5401 again shows that the new
  // record was saved, and that neither it nor the old ones are counted twice.
  gw->Stop();
  ZUVO_ASSERT_OK(gw->Start());
  EXPECT_THAT(mirrorCalls(), ::testing::StartsWith(R"("mirror":{"calls":5401,"errors":0,)"));
  ZUVO_ASSERT_OK_AND_ASSIGN(auto list, Call("GET", gw->Url("/api/decisions?limit=1")));
  // The seeded calls are a day old, so the one made above is the newest and comes first.
  EXPECT_THAT(list.body, HasSubstr(R"({"items":[{"request_id":")" + id));
  EXPECT_THAT(list.body, HasSubstr(R"("mirror":{"request_id":")" + id + R"(","time":")"));
  EXPECT_THAT(list.body, HasSubstr(R"(","backend":"local","model":"local-1","status":200,)"));
  gw->Stop();
  EXPECT_THAT(gw->Stderr(), Not(HasSubstr("Sanitizer")));
}

// A FIFO at the mirror log's name: the mirrored call's save fails at once and is logged, the
// decisions routes keep answering, and once the FIFO is gone the next mirrored call is saved.
TEST(DecisionsE2ETest, AFifoAtTheMirrorLogHangsNothing) {
  // Opening a FIFO normally blocks until the other end is opened too, and nothing here ever opens
  // it. A gateway that opened the name like an ordinary file would hang, and the waits below would
  // fail.
  DecisionBackend primary(R"({"model":"qox-1","answers":{"keep":{"noul":0.9}}})");
  DecisionBackend second(R"({"model":"local-1","answers":{"keep":{"noul":0.2}}})");
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  ZUVO_ASSERT_OK(gw->WriteConfig(mirroredConfig(primary, second)));
  const std::string fifo = fs::Join(gw->home(), "decisions", "mirror.jsonl");
  // The gateway has not run in this home yet, so the folder has to be made before the FIFO can be
  // put in it.
  ZUVO_ASSERT_OK(fs::MkdirAll(fs::Dir(fifo)));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ZUVO_ASSERT_OK(gw->Start());

  http::Header h;
  h.Set("Content-Type", "application/json");
  ZUVO_ASSERT_OK_AND_ASSIGN(auto call, Call("POST", gw->Url("/v1/quillmark"), h, kQuestion));
  ASSERT_EQ(call.status, 200) << call.body;
  // The client's answer does not wait for the mirror, so the test waits for the logged failure;
  // the statistics below count on the failed save having happened.
  ASSERT_TRUE(gw->WaitForOutput("decisions: mirror: open " + fifo + ": not a regular file",
                                kEventuallyTimeout))
      << gw->Stderr();
  for (const char* route : {"/api/decisions", "/api/decisions/export", "/api/decisions/stats"}) {
    SCOPED_TRACE(route);
    ZUVO_ASSERT_OK_AND_ASSIGN(auto res, Call("GET", gw->Url(route)));
    EXPECT_EQ(res.status, 200) << res.body;
  }
  ZUVO_ASSERT_OK_AND_ASSIGN(auto stats, Call("GET", gw->Url("/api/decisions/stats")));
  // The mirrored call was made but not stored, so it counts as a failed save and not as a call.
  EXPECT_THAT(stats.body, HasSubstr(R"("mirror":{"calls":0,)"));
  EXPECT_THAT(stats.body, HasSubstr(R"("save_failed":1)"));
  // This is a separate message: the one waited for above has "mirror:" after "decisions:" and does
  // not contain this text.
  EXPECT_THAT(gw->Stderr(), HasSubstr("decisions: open " + fifo + ": not a regular file"));
  struct stat st {};
  // lstat looks at the name itself. The gateway must leave the FIFO in place and not swap it for a
  // file of its own.
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // The gateway keeps running, so the next save has to try the name afresh and create the file.
  ASSERT_EQ(::unlink(fifo.c_str()), 0);
  ZUVO_ASSERT_OK_AND_ASSIGN(auto again, Call("POST", gw->Url("/v1/quillmark"), h, kQuestion));
  ASSERT_EQ(again.status, 200) << again.body;
  const std::string id = again.header.Get("X-Zuvo-Request-Id");
  ASSERT_TRUE(Eventually([&] {
    return ReadOr(fifo).find(R"("request_id":")" + id) != std::string::npos;
  })) << gw->Stderr();
  ZUVO_ASSERT_OK_AND_ASSIGN(auto after, Call("GET", gw->Url("/api/decisions/stats")));
  // Only the second call is counted; the record that could not be saved is not written later.
  EXPECT_THAT(after.body, HasSubstr(R"("mirror":{"calls":1,)"));
  gw->Stop();
  EXPECT_THAT(gw->Stderr(), Not(HasSubstr("Sanitizer")));
}

// The mirror log rewritten in place, its inode, its length and its last line feed unchanged but
// its lines in another order: the first statistics after it already show every record.
TEST(DecisionsE2ETest, AMirrorLogRewrittenInPlaceIsShownWhole) {
  DecisionBackend primary(R"({"model":"qox-1","answers":{"keep":{"noul":0.9}}})");
  DecisionBackend second(R"({"model":"local-1","answers":{"keep":{"noul":0.2}}})");
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  ZUVO_ASSERT_OK(gw->WriteConfig(mirroredConfig(primary, second)));
  const Time start = yesterday();
  // The duration written in each mirror line is i + 1, so at most 9 lines keep it to one digit; a
  // tenth would be a byte longer. The mirror lines also share one time, so its text cannot differ
  // in length either.
  const int n = 8;
  std::string index;
  std::vector<std::string> lines;
  for (int i = 0; i < n; ++i) {
    const std::string id = fmt::format("{}-{:016x}", FormatIDTimeUTC(start), i);
    index += fmt::format(R"({{"id":"{}","time":"{}","method":"POST","path":"/v1/quillmark",)"
                         R"("protocol":"quillmark","status":200,"duration_ms":10,)"
                         R"("decisions":{{"backend":"economy","source":"client","state_bytes":0,)"
                         R"("questions":[{{"id":"keep","type":"noul","answer":"yes","noul":0.9,)"
                         R"("confidence":0.9}}]}}}})"
                         "\n",
                         id, FormatRFC3339Nano(start.Add(int64_t{i} * 1000)));
    // Every line as long as the others, so the rewrite keeps the file's length.
    lines.push_back(fmt::format(
        R"({{"request_id":"{}","time":"{}","backend":"local",)"
        R"("model":"local-1","status":200,"duration_ms":{},"primary_backend":"economy",)"
        R"("primary_model":"qox-1","primary_duration_ms":10,"questions":[{{"id":"keep",)"
        R"("answer":"no","primary_answer":"yes","agree":false}}],"compared":1,"agreed":0}})"
        "\n",
        id, FormatRFC3339Nano(start.In(3600)), i + 1));
  }
  std::string mirrors;
  for (const std::string& l : lines) mirrors += l;
  ZUVO_ASSERT_OK(gw->WriteHomeFile("index-" + FormatTime(start, "2006-01") + ".jsonl", index));
  ZUVO_ASSERT_OK(gw->WriteHomeFile("decisions/mirror.jsonl", mirrors));
  ZUVO_ASSERT_OK(gw->Start());
  // The cut of 60 characters leaves room for the 55 compared below.
  auto mirrorStats = [&]() -> std::string {
    auto stats = Call("GET", gw->Url("/api/decisions/stats"));
    if (!stats || stats->status != 200) return "";
    auto at = stats->body.find(R"("mirror":{"calls":)");
    return at == std::string::npos ? "" : stats->body.substr(at, 60);
  };
  const std::string whole = R"("mirror":{"calls":8,"errors":0,"compared":8,"agreed":0,)";
  // This first request makes the gateway read the log in its original order, so whatever it
  // remembers of the file is in place before the rewrite.
  EXPECT_THAT(mirrorStats(), ::testing::StartsWith(whole));

  std::string permuted;
  // Whole lines are reversed: the file now begins with the record of i = 7 and ends with that of i
  // = 0. Every line ends in a line feed, so the last byte stays the same.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) permuted += *it;
  ASSERT_EQ(permuted.size(), mirrors.size());
  const std::string path = fs::Join(gw->home(), "decisions", "mirror.jsonl");
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // Opened without O_TRUNC, so the file is overwritten where it lies and its length never drops.
  // Writing a new file and renaming it would change the inode, which is the easy case.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, permuted.data(), permuted.size(), 0),
            static_cast<ssize_t>(permuted.size()));
  ::close(fd);
  struct stat now {};
  ASSERT_EQ(::stat(path.c_str(), &now), 0);
  // These check the test's own setup: neither inode nor size gives the rewrite away, so the
  // gateway has to notice it some other way.
  ASSERT_EQ(now.st_ino, before.st_ino);
  ASSERT_EQ(now.st_size, before.st_size);

  // Asked once and not polled: the first answer after the rewrite must count 8, with no record
  // lost or counted twice.
  EXPECT_THAT(mirrorStats(), ::testing::StartsWith(whole));
  ZUVO_ASSERT_OK_AND_ASSIGN(auto list, Call("GET", gw->Url("/api/decisions?limit=1")));
  // The newest call must still be joined to its own mirror record, although that record now lies
  // elsewhere in the file.
  EXPECT_THAT(list.body, HasSubstr(R"("mirror":{"request_id":")"));
  gw->Stop();
  EXPECT_THAT(gw->Stderr(), Not(HasSubstr("Sanitizer")));
}

}  // namespace
}  // namespace zuvo::testing
