#include "audio/engine/retired_object.hpp"

#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>
#include <thread>

#include "core/log/log.hpp"
#include "stand_ins.hpp"

namespace kv::audio {
namespace {

// Observable stand-in objects: a MeasurementIo pointer into static storage
// whose "destroy" only counts, so leaking one leaks no memory.
std::atomic<int> destroyed{0};
// Only the address is used: it must be non-null for the owner to call its deleter, and nothing
// reads it as a MeasurementIo. Several owners may therefore hold the same address at once.
alignas(16) unsigned char fake_storage[16];

Owned<MeasurementIo> counted() {
  return Owned<MeasurementIo>(reinterpret_cast<MeasurementIo*>(fake_storage),
                              OwnedDeleter<MeasurementIo>{[](MeasurementIo*) noexcept { ++destroyed; }});
}

// Index 24 is the variant's own alternative for MeasurementIo, so these objects do not travel as
// the generic owned kind.
RetiredObject counted_object() { return RetiredObject(std::in_place_index<24>, counted()); }

// Captures what the audio logger writes while it lives.
struct CollectorLogCapture {
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  // The pattern keeps just level and message, which lets a test match "error audio GC queue ..."
  // without a timestamp. The logger's sink list is not locked, so a capture must be created before
  // the collector thread starts and outlive it.
  CollectorLogCapture() {
    sink->set_pattern("%l %v");
    core::logger(core::LogTarget::Audio).sinks().push_back(sink);
  }
  ~CollectorLogCapture() {
    auto& sinks = core::logger(core::LogTarget::Audio).sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
  }
  std::string str() const {
    std::string all;
    for (const std::string& line : sink->last_formatted()) all += line;
    return all;
  }
  // The collector logs right after it destroyed an object; wait for it.
  std::string wait_for(const std::string& needle) const {
    // On a timeout the text captured so far is returned, so a missing line fails the caller's
    // expectation instead of hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string all = str();
    while (all.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      all = str();
    }
    return all;
  }
};

int count_of(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

TEST(Collector, FullChannelLeaksCountsAndNeverDrops) {
  destroyed = 0;
  CollectorChannel ch = new_collector_channel(2);
  retire_to_gc_rt(ch.link, counted_object());
  retire_to_gc_rt(ch.link, counted_object());
  retire_to_gc_rt(ch.link, counted_object());  // no room: leaked, not dropped
  EXPECT_EQ(ch.link.gc_overflow_count->load(), 1U);
  EXPECT_EQ(destroyed.load(), 0);
  // Each received object is a temporary of the loop condition and is destroyed before the next
  // receive.
  while (ch.receiver.try_recv()) {
  }
  EXPECT_EQ(destroyed.load(), 2);  // only the two that were sent
}

// A null link means there is no channel, so the object is destroyed on the calling thread before
// the call returns.
TEST(Collector, WithoutACollectorObjectsAreDroppedInPlace) {
  destroyed = 0;
  retire_or_drop_rt(nullptr, counted_object());
  EXPECT_EQ(destroyed.load(), 1);
  retire_string_rt(nullptr, std::string(100, 'x'));  // freed here without complaint
}

TEST(Collector, OwnedObjectsWithoutAKindOfTheirOwnTravelAsTheGenericKind) {
  using testing::heap_stand_in;
  using testing::stand_ins_destroyed;
  CollectorChannel ch = new_collector_channel(8);
  stand_ins_destroyed = 0;
  retire_owned_rt(&ch.link, heap_stand_in<AuditionRequest>());
  retire_owned_rt(&ch.link, heap_stand_in<MeasurementIo>());  // has kind 24
  // An empty owner sends nothing, which is why the third receive below finds the channel empty.
  retire_owned_rt(&ch.link, Owned<AuditionRequest>{});        // nothing to retire
  auto first = ch.receiver.try_recv();
  auto second = ch.receiver.try_recv();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(ch.receiver.try_recv());
  EXPECT_EQ(first->index(), kRetiredOwned);
  EXPECT_TRUE(std::get<kRetiredOwned>(*first).holds_object());
  EXPECT_EQ(second->index(), 24U);
  EXPECT_EQ(stand_ins_destroyed.load(), 0);
  // Moving the record moves ownership; each object is destroyed once, by
  // the deleter it was made with.
  RetiredObject moved = std::move(*first);
  // Overwriting the result destroys the moved-from record it held. The count stays 0 because
  // ownership went to the other record.
  first = std::unexpected(core::TryRecvError::Empty);
  EXPECT_EQ(stand_ins_destroyed.load(), 0);
  { RetiredObject doomed = std::move(moved); }
  EXPECT_EQ(stand_ins_destroyed.load(), 1);
  second = std::unexpected(core::TryRecvError::Empty);
  EXPECT_EQ(stand_ins_destroyed.load(), 2);
}

// What decides is the buffer a string holds, not its length: an empty string with 200 reserved
// bytes must go to the collector, while "track-1" fits inline and is not sent.
TEST(Collector, TextsAreRetiredOnlyWhenTheyOwnHeapMemory) {
  struct Case {
    const char* name;
    std::string text;
    bool heap;
  };
  std::string reserved;
  reserved.reserve(200);
  std::string shrunk(300, 'x');
  shrunk.clear();  // keeps its buffer
  std::vector<Case> cases;
  cases.push_back({"empty", std::string(), false});
  cases.push_back({"short inline id", std::string("track-1"), false});
  cases.push_back({"empty with reserved capacity", std::move(reserved), true});
  cases.push_back({"cleared long text", std::move(shrunk), true});
  cases.push_back({"long id", std::string(100, 'x'), true});
  CollectorChannel ch = new_collector_channel(8);
  for (Case& c : cases) {
    // This must come before the retirement, which moves the text away.
    EXPECT_EQ(owns_heap_memory(c.text), c.heap) << c.name;
    retire_string_rt(&ch.link, std::move(c.text));
    auto got = ch.receiver.try_recv();
    EXPECT_EQ(got.has_value(), c.heap) << c.name;
    if (got) {
      EXPECT_EQ(got->index(), kRetiredText) << c.name;
    }
  }
  EXPECT_EQ(ch.link.gc_overflow_count->load(), 0U);
}

TEST(Collector, ReportsOverflowsAfterTheNextRetirement) {
  destroyed = 0;
  CollectorLogCapture log;
  CollectorChannel ch = new_collector_channel(1);
  CollectorLink link = ch.link;
  // Leaves the local link as the only sender; a second one in the channel object would keep the
  // thread running and block the join.
  ch.link = CollectorLink{};
  // Fill the one slot, then overflow three times before the thread runs.
  retire_to_gc_rt(link, counted_object());
  for (int i = 0; i < 3; ++i) retire_to_gc_rt(link, counted_object());
  // The counter already stands at 3 when the thread starts, so its first retirement yields one
  // line for all three.
  std::thread gc(audio_gc_thread, std::move(ch.receiver), link.gc_overflow_count);
  const std::string first = log.wait_for("overflowed");
  EXPECT_EQ(count_of(first,
                     "error audio GC queue overflowed 3 time(s); RT safety was preserved but retired "
                     "objects were leaked"),
            1)
      << first;
  // Two more overflows are reported only once another object arrives.
  link.gc_overflow_count->fetch_add(2);
  // Gives the thread time to log wrongly: a raised counter alone must not wake it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(count_of(log.str(), "overflowed"), 1);
  retire_to_gc_rt(link, counted_object());
  // The line says 2 and not 5, so the first report took its 3 off the counter.
  const std::string all = log.wait_for("overflowed 2 time(s)");
  link = CollectorLink{};  // last sender gone: the thread ends
  gc.join();
  EXPECT_EQ(count_of(all, "audio GC queue overflowed"), 2) << all;
  EXPECT_EQ(count_of(all, "overflowed 2 time(s)"), 1) << all;
  // The first object and the last one; the three that overflowed in between were leaked and never
  // reach their deleter.
  EXPECT_EQ(destroyed.load(), 2);
}

TEST(Collector, QueuedObjectsAreDestroyedBeforeTheThreadEnds) {
  destroyed = 0;
  CollectorLogCapture log;
  CollectorChannel ch = new_collector_channel(8);
  for (int i = 0; i < 5; ++i) retire_to_gc_rt(ch.link, counted_object());
  // The counter is copied before the link is reset, since the link is what gives access to it.
  auto counter = ch.link.gc_overflow_count;
  ch.link = CollectorLink{};
  // Runs on the test's own thread, so it would never return if a sender were still alive.
  audio_gc_thread(std::move(ch.receiver), counter);  // returns once drained
  EXPECT_EQ(destroyed.load(), 5);
  EXPECT_EQ(count_of(log.str(), "overflowed"), 0);  // no overflow, no line
}

}  // namespace
}  // namespace kv::audio
