#include "store/writer.h"

#include <algorithm>
#include <utility>

#include "base/check.h"
#include "base/gzip.h"
#include "base/memory.h"
#include "store/record_file.h"

namespace zuvo::store {

unsigned EncoderThreads() {
  return std::clamp(std::thread::hardware_concurrency() / kCoresPerEncoder, kMinEncoders,
                    kMaxEncoders);
}

void WriteRate::Add(size_t cost, std::chrono::nanoseconds took) {
  const double sample = static_cast<double>(took.count()) / static_cast<double>(cost);
  ns_per_byte_ = timed_ ? ns_per_byte_ + (sample - ns_per_byte_) * kWriteRateWeight : sample;
  timed_ = true;
}

std::chrono::nanoseconds WriteRate::Expected(size_t cost) const {
  return std::chrono::nanoseconds(static_cast<int64_t>(ns_per_byte_ * static_cast<double>(cost)));
}

Writer::Writer(RecordSink& sink, unsigned encoders, WriteQueueLimits limits, const Clock& clock)
    : sink_(sink), limits_(limits), clock_(clock) {
  encoders = std::max(encoders, 1u);
  for (unsigned i = 0; i < encoders; ++i) encoder_state_.push_back(std::make_unique<Encoder>());
  for (auto& self : encoder_state_) {
    encoders_.emplace_back([this, e = self.get()] { encoderLoop(*e); });
  }
  appender_thread_ = std::thread([this] { appenderLoop(); });
}

Writer::~Writer() { Close(); }

size_t Writer::LineWeight(const Entry& e) {
  using memory::HeapBytes;
  return sizeof(Entry) + HeapBytes(e.id) + HeapBytes(e.index_path) + HeapBytes(e.line);
}

// ---- The decisions ----

Writer::Entry* Writer::takeableLocked() const {
  if (untakenLocked() == 0) return nullptr;
  Entry* e = &atLocked(next_take_);
  // A later record of an id waits for the earlier one's file, so the later file is the one left.
  const auto same = [e](const Entry* x) { return x->id == e->id; };
  if (std::find_if(encoding_.begin(), encoding_.end(), same) != encoding_.end()) return nullptr;
  return e;
}

size_t Writer::comingBackLocked(Clock::MonotonicTime now) const {
  // While someone waits for the records, one held up by a write is not worth the risk.
  const bool waited_for = flushes_ > 0 || written_waiters_ > 0;
  size_t n = 0;
  for (const auto& enc : encoder_state_) {
    if (enc->asleep) continue;
    if (enc->current == nullptr) {
      ++n;  // woken, or looking for its next record
    } else if (!waited_for && enc->current->bytes < kHandOnBytes &&
               now - enc->began < kEncoderStall) {
      ++n;
    }
  }
  return n;
}

Writer::Encoder* Writer::encoderToWakeLocked(Clock::MonotonicTime now) {
  auto sleeping = std::find_if(encoder_state_.begin(), encoder_state_.end(),
                               [](const auto& enc) { return enc->asleep; });
  if (sleeping == encoder_state_.end() || takeableLocked() == nullptr) return nullptr;
  // An awake encoder takes what queued meanwhile when it comes back; a wake-up costs more than
  // that wait, unless the records pile up or callers wait for room.
  const size_t covered = kRecordsPerAwakeEncoder * comingBackLocked(now);
  if (untakenLocked() <= covered && roomLocked(0, now)) return nullptr;
  (*sleeping)->asleep = false;
  return sleeping->get();
}

bool Writer::appenderWantedLocked() const {
  return appender_ == Appender::kIdle && readyLocked() > 0;
}

bool Writer::groupDoneLocked() const {
  // Gathering is for the records being written behind the oldest: without them, or once a group
  // is full, or while someone waits for the lines, there is nothing to wait for.
  return stopping_ || flushes_ > 0 || unwritten_ == 0 || readyLocked() >= kIndexGroupLines;
}

bool Writer::appendsHereLocked() const {
  return appender_ == Appender::kIdle && !appender_woken_ && readyLocked() > 0 && groupDoneLocked();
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

std::chrono::nanoseconds Writer::expectedLocked(size_t cost, Clock::MonotonicTime now) const {
  auto expected = rate_.Expected(cost);
  // A record at an encoder that has taken longer than the rate says (a disk that slowed down or
  // stopped, the first records of a run) tells the rate before its write ends.
  if (encoding_.empty()) return expected;
  const auto unshared = (now - shared_until_) / static_cast<int64_t>(encoding_.size());
  for (const Entry* e : encoding_) {
    const double so_far = static_cast<double>((e->took + unshared).count()) *
                          static_cast<double>(cost) / static_cast<double>(e->cost);
    expected = std::max(expected, std::chrono::nanoseconds(static_cast<int64_t>(so_far)));
  }
  return expected;
}

bool Writer::inTimeLocked(Clock::MonotonicTime now) const {
  // Only the records ahead count: a huge record's own time would keep it out for as long as
  // small ones keep coming, and behind it the next callers wait until it is taken.
  const size_t waiting = untakenLocked();
  if (waiting == 0) return true;
  return expectedLocked(queued_bytes_ + waiting * kRecordCostBytes, now) <= limits_.time;
}

bool Writer::roomLocked(size_t bytes, Clock::MonotonicTime now) const {
  // The records at the encoders are past waiting: they hold back nobody.
  return unwritten_ < limits_.records && flight_.size() + appending_ < limits_.lines &&
         (untakenLocked() == 0 || held_bytes_ - encoding_bytes_ + bytes <= limits_.bytes) &&
         inTimeLocked(now);
}

void Writer::shareTimeLocked(Clock::MonotonicTime now) {
  // Records written at once share the disk: each is timed by its share, so the rate is the
  // writer's whatever the number of encoders on it.
  if (!encoding_.empty()) {
    const auto share = (now - shared_until_) / static_cast<int64_t>(encoding_.size());
    for (Entry* e : encoding_) e->took += share;
  }
  shared_until_ = now;
}

void Writer::advanceUnwrittenLocked() {
  while (unwritten_seq_ <= last_seq_ && atLocked(unwritten_seq_).done()) ++unwritten_seq_;
}

// Each check walks the whole queue, so it is compiled only where the checks are on.
void Writer::checkLocked() const {
#if ZUVO_CHECKS_ENABLED
  ZUVO_CHECK(flight_.size() == last_seq_ + 1 - front_seq_);
  ZUVO_CHECK(front_seq_ <= unwritten_seq_ && unwritten_seq_ <= next_take_ &&
             next_take_ <= last_seq_ + 1);
  ZUVO_CHECK(indexed_seq_ + appending_ + 1 == front_seq_);
  size_t unwritten = 0, encoding = 0, held = appending_bytes_, queued_bytes = 0, encoding_bytes = 0;
  for (uint64_t seq = front_seq_; seq <= last_seq_; ++seq) {
    const Entry& e = atLocked(seq);
    ZUVO_CHECK(seq >= unwritten_seq_ || e.done());
    ZUVO_CHECK(seq != unwritten_seq_ || !e.done());
    ZUVO_CHECK((seq >= next_take_) == (e.state == Entry::State::kQueued));
    unwritten += e.done() ? 0 : 1;
    encoding += e.state == Entry::State::kEncoding ? 1 : 0;
    queued_bytes += e.state == Entry::State::kQueued ? e.bytes : 0;
    encoding_bytes += e.state == Entry::State::kEncoding ? e.bytes : 0;
    held += e.bytes;
  }
  ZUVO_CHECK(unwritten == unwritten_);
  ZUVO_CHECK(encoding == encoding_.size());
  for (const auto& enc : encoder_state_) {
    ZUVO_CHECK(enc->current == nullptr || enc->current->state == Entry::State::kEncoding);
  }
  ZUVO_CHECK(queued_bytes == queued_bytes_);
  ZUVO_CHECK(encoding_bytes == encoding_bytes_);
  for (const Entry* e : encoding_) ZUVO_CHECK(e->state == Entry::State::kEncoding);
  ZUVO_CHECK(held == held_bytes_);
  ZUVO_CHECK(pending_.size() <= unwritten_);
#endif
}

// ---- The callers ----

bool Writer::Enqueue(Detail&& d, size_t weight, std::string index_path,
                     const std::function<void()>& published, SaveOptions&& options) {
  return enqueue(std::move(d), weight, std::move(index_path), published, std::move(options),
                 true) == Queued::kQueued;
}

Writer::Queued Writer::TryEnqueue(Detail&& d, size_t weight, std::string index_path,
                                  const std::function<void()>& published, SaveOptions&& options) {
  return enqueue(std::move(d), weight, std::move(index_path), published, std::move(options), false);
}

Writer::Queued Writer::enqueue(Detail&& d, size_t weight, std::string index_path,
                               const std::function<void()>& published, SaveOptions&& options,
                               bool wait) {
  auto e = std::make_unique<Entry>();
  e->bytes = weight;
  e->cost = weight + kRecordCostBytes;
  e->id = d.record.id;
  e->detail = std::move(d);
  e->options = std::move(options);
  e->index_path = std::move(index_path);
  MutexLock lock(mu_);
  Clock::MonotonicTime now;
  // A caller held back looks at the encoders again: one stalled at its record since the last
  // take (a disk or a purge holding it up) no longer answers for the records behind it, which
  // a sleeping encoder then takes. Nothing else would look before the stall ends.
  auto wakeBehindStall = [&]() REQUIRES(mu_) {
    if (Encoder* wake = encoderToWakeLocked(now)) wake->cv.NotifyOne();
  };
  if (wait) {
    room_cv_.Wait(mu_, [&]() REQUIRES(mu_) {
      now = clock_.Monotonic();
      if (stopping_ || roomLocked(e->bytes, now)) return true;
      wakeBehindStall();
      return false;
    });
  } else {
    now = clock_.Monotonic();
  }
  if (stopping_ || (!wait && !roomLocked(e->bytes, now))) {
    const Queued refused = stopping_ ? Queued::kClosed : Queued::kFull;
    if (!stopping_) wakeBehindStall();
    lock.Unlock();
    d = std::move(e->detail);
    options = std::move(e->options);
    return refused;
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
  Encoder* wake = encoderToWakeLocked(now);
  // Room is handed on one waiter at a time: waking every blocked caller for each record costs
  // more than the record.
  const bool room = roomLocked(0, now);
  // Woken after the lock is let go, so neither waiter wakes only to wait for it.
  lock.Unlock();
  if (wake) wake->cv.NotifyOne();
  if (room) room_cv_.NotifyOne();
  return Queued::kQueued;
}

void Writer::WaitWritten(std::string_view id) {
  MutexLock lock(mu_);
  if (closed_ || pending_.find(id) == pending_.end()) return;
  ++written_waiters_;
  if (Encoder* wake = encoderToWakeLocked(clock_.Monotonic())) wake->cv.NotifyOne();
  written_cv_.Wait(mu_,
                   [&]() REQUIRES(mu_) { return closed_ || pending_.find(id) == pending_.end(); });
  --written_waiters_;
}

void Writer::Flush() {
  MutexLock lock(mu_);
  const uint64_t target = last_seq_;
  if (closed_ || indexed_seq_ >= target) return;
  ++flushes_;
  // The appender's gathering is not worth waiting for now.
  const bool lines = wakeAppenderLocked();
  Encoder* wake = encoderToWakeLocked(clock_.Monotonic());
  lock.Unlock();
  if (wake) wake->cv.NotifyOne();
  if (lines) lines_cv_.NotifyOne();
  lock.Lock();
  indexed_cv_.Wait(mu_, [&]() REQUIRES(mu_) { return closed_ || indexed_seq_ >= target; });
  --flushes_;
}

void Writer::Close() {
  // Serve may close from its signal thread while its main thread closes too; a second caller
  // waits here until the first has drained the queue.
  MutexLock closing(close_mu_);
  {
    MutexLock lock(mu_);
    if (closed_) return;
    stopping_ = true;
    for (auto& enc : encoder_state_) enc->asleep = false;
  }
  for (auto& enc : encoder_state_) enc->cv.NotifyOne();
  lines_cv_.NotifyAll();
  room_cv_.NotifyAll();
  for (auto& t : encoders_) t.join();
  appender_thread_.join();
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  written_cv_.NotifyAll();
  indexed_cv_.NotifyAll();
}

// ---- The writer's threads ----

Writer::EncoderCounts Writer::Encoders() const {
  MutexLock lock(mu_);
  EncoderCounts counts{.wakeups = wakeups_};
  for (const auto& enc : encoder_state_) {
    counts.asleep += enc->asleep ? 1 : 0;
    counts.room += enc->room;
  }
  return counts;
}

void Writer::sleepLocked(Encoder& self) {
  self.asleep = true;
  while (self.asleep) self.cv.Wait(mu_);
  ++wakeups_;
}

bool Writer::sleepLocked(Encoder& self, std::chrono::milliseconds most) {
  self.asleep = true;
  while (self.asleep) {
    // A spurious wake-up starts the wait again: the room goes back a little later.
    if (!self.cv.WaitFor(mu_, most) && self.asleep) {
      // Nobody woke it: it wakes itself, counted as no wake-up.
      self.asleep = false;
      return false;
    }
  }
  ++wakeups_;
  return true;
}

void Writer::beginLocked(Encoder& self, Entry* e, Clock::MonotonicTime now) {
  shareTimeLocked(now);
  e->state = Entry::State::kEncoding;
  encoding_.push_back(e);
  queued_bytes_ -= e->bytes;
  encoding_bytes_ += e->bytes;
  self.current = e;
  self.began = now;
}

void Writer::finishLocked(Encoder& self, Entry* e, uint64_t seq, bool written, size_t weight,
                          Clock::MonotonicTime now) {
  shareTimeLocked(now);
  rate_.Add(e->cost, e->took);
  e->state = written ? Entry::State::kWritten : Entry::State::kFailed;
  std::erase(encoding_, e);
  encoding_bytes_ -= e->bytes;
  if (auto it = pending_.find(e->id); it != pending_.end() && it->second == seq) {
    pending_.erase(it);
  }
  // From now on the record counts only by what it holds until its line is out.
  held_bytes_ = held_bytes_ - e->bytes + weight;
  e->bytes = weight;
  --unwritten_;
  if (seq == unwritten_seq_) advanceUnwrittenLocked();
  self.current = nullptr;
}

void Writer::encoderLoop(Encoder& self) {
  internal::RecordEncoder enc;
  internal::EncodedRecord out;
  std::vector<std::pair<std::string, std::string>> here;  // lines it appends itself
  MutexLock lock(mu_);
  for (;;) {
    Entry* e = takeableLocked();
    if (!e) {
      if (stopping_ && untakenLocked() == 0) {
        // The others stop too once nothing is left to take.
        for (auto& other : encoder_state_) other->asleep = false;
        lock.Unlock();
        for (auto& other : encoder_state_) other->cv.NotifyOne();
        return;
      }
      if (!enc.Holds(out, internal::kEncoderIdleKeepBytes)) {
        sleepLocked(self);
      } else if (!sleepLocked(self, kEncoderIdleRelease)) {
        lock.Unlock();
        enc.Release(&out, internal::kEncoderIdleKeepBytes);
        gzip::ReleaseThreadCompressors();
        const size_t room = enc.BufferBytes(out);
        lock.Lock();
        self.room = room;
      }
      continue;
    }
    const uint64_t seq = next_take_++;
    const Clock::MonotonicTime taken = clock_.Monotonic();
    beginLocked(self, e, taken);
    checkLocked();
    // A heavy record keeps this encoder away: the records behind it may want another one.
    Encoder* more = encoderToWakeLocked(taken);
    // A taken record no longer waits: a caller may take its place.
    const bool made_room = roomLocked(0, taken);
    lock.Unlock();
    if (more) more->cv.NotifyOne();
    if (made_room) room_cv_.NotifyOne();

    Result<void> written = enc.Encode(e->detail, &out);
    if (written) written = sink_.WriteRecord(e->detail, out);
    if (written) {
      e->line = std::move(out.index_line);
    } else {
      sink_.RecordFailed(e->detail, e->options, written.error());
    }
    if (e->options.on_saved) (*e->options.on_saved)(written ? nullptr : &written.error());
    e->detail = Detail();  // its bodies and parses go now, outside the lock
    e->options = SaveOptions();
    enc.Release(&out);  // and so does the room a huge record needed
    const size_t weight = LineWeight(*e);
    const size_t held = enc.BufferBytes(out);

    lock.Lock();
    self.room = held;
    const Clock::MonotonicTime now = clock_.Monotonic();
    finishLocked(self, e, seq, written.has_value(), weight, now);
    checkLocked();
    const bool appends = appendsHereLocked();
    if (appends) {
      appender_ = Appender::kEncoderAppends;
      takeReadyLocked(&here);
      lock.Unlock();
      written_cv_.NotifyAll();
      append(&here);
      lock.Lock();
      appendedLocked();
      appender_ = Appender::kIdle;
    }
    // Lines that became ready meanwhile are the appender's; so is the end of a Close that
    // found it waiting while this encoder appended.
    const bool lines = wakeAppenderLocked() || (appends && stopping_);
    const bool room = roomLocked(0, clock_.Monotonic());
    lock.Unlock();
    if (appends) {
      indexed_cv_.NotifyAll();
    } else {
      written_cv_.NotifyAll();
    }
    if (room) room_cv_.NotifyOne();
    if (lines) lines_cv_.NotifyOne();
    lock.Lock();
  }
}

void Writer::appenderLoop() {
  std::vector<std::pair<std::string, std::string>> lines;  // index path, line
  MutexLock lock(mu_);
  for (;;) {
    // After its own append; at its start an encoder may be appending in its place already.
    if (appender_ == Appender::kAppending) appender_ = Appender::kIdle;
    appender_woken_ = false;
    // Not while an encoder appends in its place: lines go out in order, one append at a time.
    lines_cv_.Wait(mu_, [&]() REQUIRES(mu_) {
      return appender_ != Appender::kEncoderAppends &&
             (readyLocked() > 0 || (stopping_ && flight_.empty()));
    });
    if (readyLocked() == 0) break;  // closing, and every line is out
    // The records being written behind the oldest join its group, for a moment.
    if (!groupDoneLocked()) {
      appender_ = Appender::kGathering;
      appender_woken_ = false;
      lines_cv_.WaitFor(mu_, kIndexGroupDelay, [&]() REQUIRES(mu_) { return groupDoneLocked(); });
    }
    appender_ = Appender::kAppending;
    takeReadyLocked(&lines);
    lock.Unlock();
    append(&lines);
    lock.Lock();
    appendedLocked();
    const bool room = roomLocked(0, clock_.Monotonic());
    lock.Unlock();
    indexed_cv_.NotifyAll();
    if (room) room_cv_.NotifyOne();
    lock.Lock();
  }
}

void Writer::takeReadyLocked(std::vector<std::pair<std::string, std::string>>* lines) {
  lines->clear();
  for (size_t n = readyLocked(); n > 0; --n) {
    Entry& e = *flight_.front();
    if (e.state == Entry::State::kWritten) {
      lines->emplace_back(std::move(e.index_path), std::move(e.line));
    }
    ++appending_;
    appending_bytes_ += e.bytes;
    flight_.pop_front();
    ++front_seq_;
  }
  checkLocked();
}

void Writer::appendedLocked() {
  indexed_seq_ += appending_;
  held_bytes_ -= appending_bytes_;
  appending_ = 0;
  appending_bytes_ = 0;
  checkLocked();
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
