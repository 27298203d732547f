// The events on their way to the web views: which view listens to which
// name, one bounded queue per view, and one batch in flight per view.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "appshell/config.hpp"

namespace appshell::detail {

using ViewId = std::uint64_t;

// One queued entry: an event as its delivery text, or the place where
// events were lost.
struct QueuedEvent {
  std::uint64_t seq = 0;
  std::string text;        // ["name",payload]
  std::uint64_t lost = 0;  // > 0: a loss marker for this many events
  const std::string* name = nullptr;  // droppable events: their name
};

// What a view is handed in one delivery.
struct Batch {
  ViewId view = 0;
  std::uint64_t generation = 0;  // of the view's document
  std::vector<QueuedEvent> events;
};

// Lines for the log about views that fell behind.
using Notes = std::vector<std::string>;

class EventHub {
 public:
  explicit EventHub(EventSettings settings);

  // Views come and go on the main thread; a new document in a view starts
  // with no listeners and an empty queue. `label` names it in the log.
  void open(ViewId view, const std::string& label);
  // Both note what is still untold about the view's queue.
  void close(ViewId view, Notes& notes);
  // Returns the document's generation.
  std::uint64_t new_document(ViewId view, Notes& notes);

  // Any thread.
  void listen(ViewId view, const std::string& name);
  void unlisten(ViewId view, const std::string& name);
  bool listening(const std::string& name) const;
  bool listening(ViewId view, const std::string& name) const;

  // Queues `text` (["name",payload]) for every view that listens to `name`.
  // True when the caller must schedule a pump: a target view is idle and no
  // pump is pending. What was dropped or lost is told in `notes`, at most
  // once per report interval and view.
  bool push(const std::string& name, std::string text, Notes& notes);
  // The same for view `only` alone, when it listens to `name`.
  bool push_to(ViewId only, const std::string& name, std::string text, Notes& notes);

  // Main thread: takes one batch for every idle view that has something
  // queued and marks those views busy; clears the pending pump.
  std::vector<Batch> take_ready(Notes& notes);
  // Main thread: the view ran the batch of `generation`; true when the view
  // has more waiting (take_ready gives it).
  bool done(ViewId view, std::uint64_t generation);

  bool droppable(const std::string& name) const;
  const EventSettings& settings() const { return settings_; }

  // For tests and benchmarks.
  std::size_t queued(ViewId view) const;
  std::size_t queued_bytes(ViewId view) const;
  bool busy(ViewId view) const;

 private:
  using Clock = std::chrono::steady_clock;

  struct Queue {
    std::set<std::string> names;
    std::uint64_t generation = 0;
    bool busy = false;
    // Two lanes in one order (by seq): droppable entries can be evicted
    // from their own lane without a scan.
    std::deque<QueuedEvent> kept;
    std::deque<QueuedEvent> droppable;
    std::size_t bytes = 0;
    std::string label;
    std::uint64_t lost = 0;  // events refused since the last marker
    std::optional<Clock::time_point> last_loss_report;
    // Not logged yet.
    std::uint64_t lost_untold = 0;
    std::map<std::string, std::uint64_t> dropped;
    std::optional<Clock::time_point> last_note;

    std::size_t size() const { return kept.size() + droppable.size(); }
  };

  Clock::time_point clock_now() const;
  bool push_where(const std::optional<ViewId>& only, const std::string& name, std::string text, Notes& notes);
  bool fits(const Queue& queue, std::size_t bytes) const;
  bool loss_report_due(const Queue& queue, Clock::time_point now) const;
  void place_loss_marker(Queue& queue, Clock::time_point now);
  // Notes what the queue dropped and lost: when `now` is a report interval
  // past the last note, or at once when `always`.
  void note(Queue& queue, Clock::time_point now, bool always, Notes& notes) const;
  static std::size_t cost(const QueuedEvent& entry);
  void forget_names(const Queue& queue);

  EventSettings settings_;
  std::set<std::string> droppable_names_;
  mutable std::mutex mutex_;
  std::unordered_map<ViewId, Queue> views_;
  std::unordered_map<std::string, int> listening_views_;  // name -> views listening
  std::uint64_t next_seq_ = 1;
  bool pump_pending_ = false;
};

}  // namespace appshell::detail
