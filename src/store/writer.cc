#include "store/writer.h"

#include <algorithm>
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

Writer::Writer(RecordSink& sink, unsigned encoders, WriteQueueLimits limits)
    : sink_(sink), limits_(limits) {
  encoders = std::max(encoders, 1u);
  for (unsigned i = 0; i < encoders; ++i) encoders_.emplace_back([this] { encoderLoop(); });
  appender_ = std::thread([this] { appenderLoop(); });
}

Writer::~Writer() { Close(); }

bool Writer::roomLocked(size_t bytes) const {
  return flight_.size() + appending_ < limits_.records &&
         (held_bytes_ == 0 || held_bytes_ + bytes <= limits_.bytes);
}

bool Writer::Enqueue(Detail* d, std::string index_path, const std::function<void()>& published) {
  auto e = std::make_unique<Entry>();
  e->bytes = HeldBytes(*d);
  e->id = d->record.id;
  e->detail = std::move(*d);
  e->index_path = std::move(index_path);
  std::unique_lock lock(mu_);
  room_cv_.wait(lock, [&] { return stopping_ || roomLocked(e->bytes); });
  if (stopping_) {
    *d = std::move(e->detail);
    return false;
  }
  const uint64_t seq = ++last_seq_;
  pending_.insert_or_assign(e->id, seq);
  published();
  flight_.push_back(std::move(e));
  ++unwritten_;
  held_bytes_ += flight_.back()->bytes;
  queued_bytes_ += flight_.back()->bytes;
  // An encoder on the look-out finds the record by itself.
  const bool wake = !polling_;
  // Room is handed on one waiter at a time: waking every blocked caller for each record costs
  // more than the record.
  const bool room = roomLocked(0);
  // Woken after the lock is let go, so neither waiter wakes only to wait for it.
  lock.unlock();
  if (wake) work_cv_.notify_one();
  if (room) room_cv_.notify_one();
  return true;
}

Writer::Entry* Writer::takeableLocked() const {
  if (queuedLocked() == 0) return nullptr;
  Entry* e = flight_[static_cast<size_t>(next_take_ - front_seq_)].get();
  // A later record of an id waits for the earlier one's file, so the later file is the one left.
  if (std::find(encoding_.begin(), encoding_.end(), e->id) != encoding_.end()) return nullptr;
  return e;
}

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
    // Enough work waits to be worth a wake-up: another encoder takes the next one meanwhile.
    const bool more = (queuedLocked() >= kHandOnBacklog || queued_bytes_ >= kHandOnBytes) &&
                      takeableLocked() != nullptr;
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

    lock.lock();
    e->state = written ? Entry::State::kWritten : Entry::State::kFailed;
    std::erase(encoding_, std::string_view(e->id));
    if (auto it = pending_.find(e->id); it != pending_.end() && it->second == seq) {
      pending_.erase(it);
    }
    held_bytes_ -= e->bytes;
    --unwritten_;
    // The appender is woken once for a group: when the last record is written, when the oldest
    // is and no other waits to be taken (the others are being written: it waits for them a
    // moment), or at a full group. Not for every oldest record while more are queued: those
    // join the group for nothing.
    const size_t pos = static_cast<size_t>(seq - front_seq_);
    const bool lines =
        unwritten_ == 0 || (pos == 0 && queuedLocked() == 0) || pos + 1 == kIndexGroupLines;
    // The record's bytes are let go here, its place among the records only once it is indexed:
    // while the records are what is full, freed bytes help no waiting caller.
    const bool room = flight_.size() + appending_ < limits_.records;
    lock.unlock();
    written_cv_.notify_all();
    if (room) room_cv_.notify_one();
    if (lines) lines_cv_.notify_one();
    lock.lock();
  }
}

bool Writer::doneLocked(size_t n) const {
  if (flight_.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    Entry::State s = flight_[i]->state;
    if (s != Entry::State::kWritten && s != Entry::State::kFailed) return false;
  }
  return true;
}

void Writer::appenderLoop() {
  std::vector<std::pair<std::string, std::string>> lines;  // index path, line
  std::unique_lock lock(mu_);
  for (;;) {
    lines_cv_.wait(lock, [&] { return doneLocked(1) || (stopping_ && flight_.empty()); });
    if (flight_.empty()) break;
    // Records still being written join the group, for a moment.
    if (!stopping_ && unwritten_ > 0 && !doneLocked(kIndexGroupLines)) {
      lines_cv_.wait_for(lock, kIndexGroupDelay, [&] {
        return stopping_ || unwritten_ == 0 || doneLocked(kIndexGroupLines);
      });
    }
    lines.clear();
    while (!flight_.empty() && doneLocked(1)) {
      Entry& e = *flight_.front();
      if (e.state == Entry::State::kWritten) {
        lines.emplace_back(std::move(e.index_path), std::move(e.line));
      }
      flight_.pop_front();
      ++front_seq_;
      ++appending_;
    }
    const uint64_t upto = front_seq_ - 1;
    lock.unlock();
    append(&lines);
    lock.lock();
    indexed_seq_ = upto;
    appending_ = 0;
    lock.unlock();
    indexed_cv_.notify_all();
    room_cv_.notify_one();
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

void Writer::WaitWritten(std::string_view id) const {
  std::unique_lock lock(mu_);
  if (closed_ || pending_.find(id) == pending_.end()) return;
  // The look-out need not finish its pause.
  work_cv_.notify_all();
  written_cv_.wait(lock, [&] { return closed_ || pending_.find(id) == pending_.end(); });
}

void Writer::Flush() const {
  std::unique_lock lock(mu_);
  const uint64_t target = last_seq_;
  if (closed_ || indexed_seq_ >= target) return;
  work_cv_.notify_all();
  indexed_cv_.wait(lock, [&] { return closed_ || indexed_seq_ >= target; });
}

void Writer::Close() {
  // Serve may close from its signal thread while its main thread closes too.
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
  appender_.join();
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  written_cv_.notify_all();
  indexed_cv_.notify_all();
}

}  // namespace zuvo::store
