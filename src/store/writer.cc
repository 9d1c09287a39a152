#include "store/writer.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "base/json.h"
#include "store/record_file.h"

namespace zuvo::store {
namespace {

// A string's own buffer; short ones live inside the object and cost nothing more.
size_t heap(const std::string& s) {
  static const size_t kInline = std::string().capacity();
  return s.capacity() > kInline ? s.capacity() + 1 : 0;
}
size_t heap(int64_t) { return 0; }

// A std::map node beside its value: the tree's links and colour.
constexpr size_t kMapNode = 32;

template <typename Map>
size_t mapBytes(const Map& m) {
  size_t n = 0;
  for (const auto& [k, v] : m) n += kMapNode + sizeof(k) + sizeof(v) + heap(k) + heap(v);
  return n;
}

size_t xrayBytes(const ir::Request& x) {
  size_t n =
      sizeof(x) + heap(x.model) + x.blocks.capacity() * sizeof(ir::Block) + mapBytes(x.by_kind);
  for (const ir::Block& b : x.blocks) {
    n += heap(b.key) + heap(b.kind) + heap(b.role) + heap(b.name) + heap(b.tool_use_id) +
         heap(b.preview) + b.labels.capacity() * sizeof(std::string);
    for (const auto& l : b.labels) n += heap(l);
  }
  return n;
}

}  // namespace

unsigned EncoderThreads() {
  return std::clamp(std::thread::hardware_concurrency() / kCoresPerEncoder, kMinEncoders,
                    kMaxEncoders);
}

size_t HeldBytes(const Detail& d) {
  size_t n = sizeof(Detail) + d.request_body.size() + heap(d.sent_body) + heap(d.response_body) +
             mapBytes(d.stage_details) + mapBytes(d.record.stages) +
             mapBytes(d.record.stage_errors) + heap(d.record.error) + heap(d.record.route_reason);
  if (d.request_headers) n += mapBytes(*d.request_headers);
  if (d.xray) n += xrayBytes(*d.xray);
  // A parse holds its values, and its text unless it adopted one of the bodies counted above.
  auto parse = [&](const std::shared_ptr<const json::Document>& doc) {
    if (!doc) return size_t{0};
    const std::string_view text = doc->Source();
    const bool body = !text.empty() &&
                      (text.data() == d.request_body.data() || text.data() == d.sent_body.data());
    return doc->ArenaBytes() + (body ? 0 : text.size());
  };
  n += parse(d.request_doc);
  if (d.sent_doc != d.request_doc) n += parse(d.sent_doc);
  return n;
}

Writer::Writer(RecordSink& sink, unsigned encoders, WriteQueueLimits limits, const Clock& clock)
    : sink_(sink), limits_(limits), clock_(clock) {
  encoders = std::max(encoders, 1u);
  for (unsigned i = 0; i < encoders; ++i) encoders_.emplace_back([this] { encoderLoop(); });
  appender_thread_ = std::thread([this] { appenderLoop(); });
}

Writer::~Writer() { Close(); }

size_t Writer::LineWeight(const Entry& e) {
  return sizeof(Entry) + heap(e.id) + heap(e.index_path) + heap(e.line);
}

// ---- The decisions ----

Writer::Entry* Writer::takeableLocked() const {
  if (queuedLocked() == 0) return nullptr;
  Entry* e = &atLocked(next_take_);
  // A later record of an id waits for the earlier one's file, so the later file is the one left.
  if (std::find(encoding_.begin(), encoding_.end(), e->id) != encoding_.end()) return nullptr;
  return e;
}

bool Writer::takeHandsOnLocked() const {
  // Enough work waits to be worth a wake-up: another encoder takes the next one meanwhile.
  return (queuedLocked() >= kHandOnBacklog || queued_bytes_ >= kHandOnBytes) &&
         takeableLocked() != nullptr;
}

bool Writer::appenderWantedLocked() const {
  return appender_ == Appender::kIdle && readyLocked() > 0;
}

bool Writer::groupDoneLocked() const {
  // Gathering is for the records being written behind the oldest: without them, or once a group
  // is full, or while someone waits for the lines, there is nothing to wait for.
  return stopping_ || flushes_ > 0 || unwritten_ == 0 || readyLocked() >= kIndexGroupLines;
}

bool Writer::wakeAppenderLocked() {
  // Once per wait: the appender takes everything ready when it runs, so a second notification
  // before it does would only cost a system call.
  if (appender_woken_) return false;
  if (!appenderWantedLocked() && !(appender_ == Appender::kGathering && groupDoneLocked())) {
    return false;
  }
  appender_woken_ = true;
  return true;
}

bool Writer::overdueLocked(Clock::MonotonicTime now) const {
  return unwritten_ > 0 && now - atLocked(unwritten_seq_).queued_at > limits_.age;
}

bool Writer::roomLocked(size_t bytes, Clock::MonotonicTime now) const {
  return unwritten_ < limits_.records && flight_.size() + appending_ < limits_.lines &&
         (held_bytes_ == 0 || held_bytes_ + bytes <= limits_.bytes) && !overdueLocked(now);
}

void Writer::advanceUnwrittenLocked() {
  while (unwritten_seq_ <= last_seq_ && atLocked(unwritten_seq_).done()) ++unwritten_seq_;
}

void Writer::checkLocked() const {
#ifndef NDEBUG
  assert(flight_.size() == last_seq_ + 1 - front_seq_);
  assert(front_seq_ <= unwritten_seq_ && unwritten_seq_ <= next_take_ &&
         next_take_ <= last_seq_ + 1);
  assert(indexed_seq_ + appending_ + 1 == front_seq_);
  size_t unwritten = 0, encoding = 0, held = appending_bytes_, queued_bytes = 0;
  for (uint64_t seq = front_seq_; seq <= last_seq_; ++seq) {
    const Entry& e = atLocked(seq);
    assert(seq >= unwritten_seq_ || e.done());
    assert(seq != unwritten_seq_ || !e.done());
    assert((seq >= next_take_) == (e.state == Entry::State::kQueued));
    unwritten += e.done() ? 0 : 1;
    encoding += e.state == Entry::State::kEncoding ? 1 : 0;
    queued_bytes += e.state == Entry::State::kQueued ? e.bytes : 0;
    held += e.bytes;
  }
  assert(unwritten == unwritten_);
  assert(encoding == encoding_.size());
  assert(queued_bytes == queued_bytes_);
  assert(held == held_bytes_);
  assert(pending_.size() <= unwritten_);
#endif
}

// ---- The callers ----

bool Writer::Enqueue(Detail* d, std::string index_path, const std::function<void()>& published) {
  auto e = std::make_unique<Entry>();
  e->bytes = HeldBytes(*d);
  e->id = d->record.id;
  e->detail = std::move(*d);
  e->index_path = std::move(index_path);
  std::unique_lock lock(mu_);
  Clock::MonotonicTime now;
  room_cv_.wait(lock, [&] {
    now = clock_.Monotonic();
    return stopping_ || roomLocked(e->bytes, now);
  });
  if (stopping_) {
    *d = std::move(e->detail);
    return false;
  }
  const uint64_t seq = ++last_seq_;
  pending_.insert_or_assign(e->id, seq);
  published();
  e->queued_at = now;
  ++unwritten_;
  held_bytes_ += e->bytes;
  queued_bytes_ += e->bytes;
  flight_.push_back(std::move(e));
  checkLocked();
  const bool wake = takeWakesEncoderLocked();
  // Room is handed on one waiter at a time: waking every blocked caller for each record costs
  // more than the record.
  const bool room = roomLocked(0, now);
  // Woken after the lock is let go, so neither waiter wakes only to wait for it.
  lock.unlock();
  if (wake) work_cv_.notify_one();
  if (room) room_cv_.notify_one();
  return true;
}

void Writer::WaitWritten(std::string_view id) {
  std::unique_lock lock(mu_);
  if (closed_ || pending_.find(id) == pending_.end()) return;
  // The look-out need not finish its pause.
  work_cv_.notify_all();
  written_cv_.wait(lock, [&] { return closed_ || pending_.find(id) == pending_.end(); });
}

void Writer::Flush() {
  std::unique_lock lock(mu_);
  const uint64_t target = last_seq_;
  if (closed_ || indexed_seq_ >= target) return;
  ++flushes_;
  // Neither the look-out's pause nor the appender's gathering is worth waiting for now.
  const bool lines = wakeAppenderLocked();
  lock.unlock();
  work_cv_.notify_all();
  if (lines) lines_cv_.notify_one();
  lock.lock();
  indexed_cv_.wait(lock, [&] { return closed_ || indexed_seq_ >= target; });
  --flushes_;
}

void Writer::Close() {
  // Serve may close from its signal thread while its main thread closes too; a second caller
  // waits here until the first has drained the queue.
  std::lock_guard closing(close_mu_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    stopping_ = true;
  }
  work_cv_.notify_all();
  lines_cv_.notify_all();
  room_cv_.notify_all();
  for (auto& t : encoders_) t.join();
  appender_thread_.join();
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  written_cv_.notify_all();
  indexed_cv_.notify_all();
}

// ---- The writer's threads ----

void Writer::encoderLoop() {
  internal::RecordEncoder enc;
  internal::EncodedRecord out;
  int idle_polls = kPollsBeforeSleep;  // asleep until the first record
  std::unique_lock lock(mu_);
  for (;;) {
    Entry* e = takeableLocked();
    if (!e) {
      if (stopping_ && queuedLocked() == 0) {
        // The others stop too once nothing is left to take.
        lock.unlock();
        work_cv_.notify_all();
        return;
      }
      if (!polling_ && idle_polls < kPollsBeforeSleep) {
        // The one look-out: while records keep coming, each look takes what queued since.
        polling_ = true;
        work_cv_.wait_for(lock, kEncoderPoll);
        polling_ = false;
        ++idle_polls;
      } else {
        work_cv_.wait(lock);
      }
      continue;
    }
    idle_polls = 0;
    const uint64_t seq = next_take_++;
    e->state = Entry::State::kEncoding;
    encoding_.push_back(e->id);
    queued_bytes_ -= e->bytes;
    checkLocked();
    const bool more = takeHandsOnLocked();
    lock.unlock();
    if (more) work_cv_.notify_one();

    Result<void> written = enc.Encode(e->detail, &out);
    if (written) written = sink_.WriteRecord(e->detail, out);
    if (written) {
      e->line = std::move(out.index_line);
    } else {
      sink_.RecordFailed(e->detail, written.error());
    }
    e->detail = Detail();  // its bodies and parses go now, outside the lock
    const size_t weight = LineWeight(*e);

    lock.lock();
    e->state = written ? Entry::State::kWritten : Entry::State::kFailed;
    std::erase(encoding_, std::string_view(e->id));
    if (auto it = pending_.find(e->id); it != pending_.end() && it->second == seq) {
      pending_.erase(it);
    }
    // From now on the record counts only by what it holds until its line is out.
    held_bytes_ = held_bytes_ - e->bytes + weight;
    e->bytes = weight;
    --unwritten_;
    if (seq == unwritten_seq_) advanceUnwrittenLocked();
    checkLocked();
    const bool lines = wakeAppenderLocked();
    const bool room = roomLocked(0, clock_.Monotonic());
    lock.unlock();
    written_cv_.notify_all();
    if (room) room_cv_.notify_one();
    if (lines) lines_cv_.notify_one();
    lock.lock();
  }
}

void Writer::appenderLoop() {
  std::vector<std::pair<std::string, std::string>> lines;  // index path, line
  std::unique_lock lock(mu_);
  for (;;) {
    appender_ = Appender::kIdle;
    appender_woken_ = false;
    lines_cv_.wait(lock, [&] { return readyLocked() > 0 || (stopping_ && flight_.empty()); });
    if (readyLocked() == 0) break;  // closing, and every line is out
    // The records being written behind the oldest join its group, for a moment.
    if (!groupDoneLocked()) {
      appender_ = Appender::kGathering;
      appender_woken_ = false;
      lines_cv_.wait_for(lock, kIndexGroupDelay, [&] { return groupDoneLocked(); });
    }
    appender_ = Appender::kAppending;
    lines.clear();
    for (size_t n = readyLocked(); n > 0; --n) {
      Entry& e = *flight_.front();
      if (e.state == Entry::State::kWritten) {
        lines.emplace_back(std::move(e.index_path), std::move(e.line));
      }
      ++appending_;
      appending_bytes_ += e.bytes;
      flight_.pop_front();
      ++front_seq_;
    }
    checkLocked();
    lock.unlock();
    append(&lines);
    lock.lock();
    indexed_seq_ += appending_;
    held_bytes_ -= appending_bytes_;
    appending_ = 0;
    appending_bytes_ = 0;
    checkLocked();
    const bool room = roomLocked(0, clock_.Monotonic());
    lock.unlock();
    indexed_cv_.notify_all();
    if (room) room_cv_.notify_one();
    lock.lock();
  }
}

void Writer::append(std::vector<std::pair<std::string, std::string>>* lines) {
  // Mostly one month; a group that spans a month boundary appends to each file in turn.
  std::vector<std::string> group;
  size_t i = 0;
  while (i < lines->size()) {
    const std::string& path = (*lines)[i].first;
    group.clear();
    size_t j = i;
    for (; j < lines->size() && (*lines)[j].first == path; ++j) {
      group.push_back(std::move((*lines)[j].second));
    }
    if (auto appended = sink_.AppendIndex(path, group); !appended) {
      sink_.IndexFailed(appended.error());
    }
    i = j;
  }
}

}  // namespace zuvo::store
