// What became of the records handed on to be sent: the words that pass between the
// scrapers' record sink and the producer, which know nothing else of each other.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace florim {

enum class Produced {
  queued,     // librdkafka took it; exactly one delivery report will follow
  refused,    // librdkafka refused it for a reason other than a full queue
  abandoned,  // the local queue was full and the producer has given up (a fatal
              // error is pending): the rest of the page must not be sent
  stopped,    // the program is stopping: the rest of the page must not be sent
};

// An allocator whose vectors grow without writing the new elements: record bytes are
// written in place right after they are made room for, so zero-filling them first
// would write every byte twice.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using RecordBytes = std::vector<char, UninitializedAllocator<char>>;

// Records handed on together, in the order of their page, and what became of each: a
// scraper adds records, whoever sends them settles them in order. A run is reused from
// one to the next, so once it has held the largest run of a page it takes every later
// one without touching the heap.
class RecordRun {
 public:
  // A run is handed on once it holds this many records or bytes: enough that a call
  // into librdkafka and a look at its reports cost little per record, few enough that
  // a stop or a full queue is seen within a fraction of a millisecond of work.
  static constexpr std::size_t kRecords = 512;
  static constexpr std::size_t kBytes = 128 << 10;

  // Room for the next record, at most `bound` bytes, to be written in place: then
  // addWritten adds it. The pointer is valid until the next call; a record not added
  // leaves nothing behind.
  char* prepare(std::size_t bound) {
    const std::size_t at = bytesUsed();
    bytes_.resize(at + bound);
    return bytes_.data() + at;
  }
  // Adds the record written from the last prepare up to `end`; `line` is the caller's,
  // kept beside it.
  void addWritten(const char* end, std::size_t line) {
    bytes_.resize(static_cast<std::size_t>(end - bytes_.data()));
    entries_.push_back({bytes_.size(), line, Produced::queued});
  }
  // Adds a copy of `record`.
  void add(std::string_view record, std::size_t line) {
    char* at = prepare(record.size());
    if (!record.empty()) std::memcpy(at, record.data(), record.size());
    addWritten(at + record.size(), line);
  }
  bool full() const { return entries_.size() >= kRecords || bytesUsed() >= kBytes; }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  // Record i, until its bytes are handed over.
  std::string_view record(std::size_t i) const {
    return {bytes_.data() + begin(i), recordSize(i)};
  }
  std::size_t recordSize(std::size_t i) const { return entries_[i].end - begin(i); }

  // Hands the records' bytes to a sender that keeps them until they are delivered, and
  // takes the memory of `spare` in their place: record() ends here, and the records'
  // sizes, lines and outcomes stay. The bytes keep their address.
  void handOverBytes(RecordBytes& spare) {
    bytes_.resize(bytesUsed());
    bytes_.swap(spare);
    bytes_.clear();
  }
  std::size_t line(std::size_t i) const { return entries_[i].line; }

  // Settles the next record: records are settled in order, each once, and the run ends
  // at the first that ends the page (abandoned or stopped).
  void settle(Produced outcome) { entries_[settled_++].outcome = outcome; }
  void refuse(std::string why) {
    refusals_.emplace_back(settled_, std::move(why));
    settle(Produced::refused);
  }
  std::size_t settled() const { return settled_; }
  Produced outcome(std::size_t i) const { return entries_[i].outcome; }
  // Why record i was refused, when it was.
  std::string_view refusal(std::size_t i) const {
    for (const auto& [at, why] : refusals_)
      if (at == i) return why;
    return {};
  }

  std::size_t capacity() const { return bytes_.capacity(); }

  // Empty again, keeping the memory for the next run.
  void clear() {
    bytes_.clear();
    entries_.clear();
    refusals_.clear();
    settled_ = 0;
  }
  // Gives the memory back to the heap.
  void release() {
    RecordBytes().swap(bytes_);
    std::vector<Entry>().swap(entries_);
    std::vector<std::pair<std::size_t, std::string>>().swap(refusals_);
    settled_ = 0;
  }

 private:
  struct Entry {
    std::size_t end;  // of its bytes
    std::size_t line;
    Produced outcome;
  };
  // The bytes of the records added: a prepared record beyond them is not one yet.
  std::size_t bytesUsed() const { return entries_.empty() ? 0 : entries_.back().end; }
  std::size_t begin(std::size_t i) const { return i == 0 ? 0 : entries_[i - 1].end; }

  RecordBytes bytes_;
  std::vector<Entry> entries_;
  std::vector<std::pair<std::size_t, std::string>> refusals_;  // by record index
  std::size_t settled_ = 0;
};

}  // namespace florim
