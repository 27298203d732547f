#include "core/event_hub.hpp"

#include <algorithm>
#include <utility>

namespace appshell::detail {

EventHub::EventHub(EventSettings settings) : settings_(std::move(settings)) {
  droppable_names_.insert(settings_.droppable.begin(), settings_.droppable.end());
  // A limit of 0 would keep take_ready from ever taking an event, so the queues would only fill
  // up.
  settings_.max_batch_events = std::max<std::size_t>(settings_.max_batch_events, 1);
}

EventHub::Clock::time_point EventHub::clock_now() const { return settings_.clock ? settings_.clock() : Clock::now(); }

std::size_t EventHub::cost(const QueuedEvent& entry) {
  // The text and what a queue entry costs around it.
  return entry.text.size() + sizeof(QueuedEvent);
}

bool EventHub::fits(const Queue& queue, std::size_t bytes) const {
  // With a limit of 1000 bytes and 900 in use, an entry of 100 still fits and one of 101 does not.
  return queue.size() < settings_.max_queued_events && queue.bytes + bytes <= settings_.max_queued_bytes;
}

bool EventHub::droppable(const std::string& name) const { return droppable_names_.contains(name); }

void EventHub::forget_names(const Queue& queue) {
  for (const auto& name : queue.names) {
    // A count that reaches 0 is erased, because listening(name) only tests whether the key is
    // there.
    if (auto it = listening_views_.find(name); it != listening_views_.end() && --it->second == 0) {
      listening_views_.erase(it);
    }
  }
}

void EventHub::open(ViewId view, const std::string& label) {
  std::lock_guard lock(mutex_);
  // A view that is already open keeps its queue and listeners; only the label is replaced.
  views_.try_emplace(view).first->second.label = label;
}

void EventHub::close(ViewId view, Notes& notes) {
  std::lock_guard lock(mutex_);
  auto it = views_.find(view);
  if (it == views_.end()) {
    return;
  }
  note(it->second, clock_now(), true, notes);
  forget_names(it->second);
  views_.erase(it);
}

std::uint64_t EventHub::new_document(ViewId view, Notes& notes) {
  std::lock_guard lock(mutex_);
  auto it = views_.find(view);
  if (it == views_.end()) {
    return 0;
  }
  Queue& queue = it->second;
  note(queue, clock_now(), true, notes);
  forget_names(queue);
  const std::uint64_t generation = queue.generation + 1;
  std::string label = std::move(queue.label);
  queue = Queue{};
  queue.generation = generation;
  queue.label = std::move(label);
  return generation;
}

void EventHub::listen(ViewId view, const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = views_.find(view);
  // A view counts once per name however often it listens, so a single unlisten undoes it.
  if (it != views_.end() && it->second.names.insert(name).second) {
    ++listening_views_[name];
  }
}

void EventHub::unlisten(ViewId view, const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = views_.find(view);
  if (it == views_.end() || it->second.names.erase(name) == 0) {
    return;
  }
  if (auto count = listening_views_.find(name); count != listening_views_.end() && --count->second == 0) {
    listening_views_.erase(count);
  }
}

bool EventHub::listening(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return listening_views_.contains(name);
}

bool EventHub::listening(ViewId view, const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = views_.find(view);
  return it != views_.end() && it->second.names.contains(name);
}

void EventHub::place_loss_marker(Queue& queue, Clock::time_point now) {
  QueuedEvent marker;
  // In push the marker takes its number before the event that follows, so the page learns of the
  // gap first.
  marker.seq = next_seq_++;
  marker.lost = std::exchange(queue.lost, 0);
  queue.bytes += cost(marker);
  queue.kept.push_back(std::move(marker));
  queue.last_loss_report = now;
}

bool EventHub::loss_report_due(const Queue& queue, Clock::time_point now) const {
  // Rate-limited while the page is behind; at once when it has caught up.
  return queue.lost > 0 && (queue.size() == 0 || !queue.last_loss_report ||
                            now - *queue.last_loss_report >= settings_.report_interval);
}

void EventHub::note(Queue& queue, Clock::time_point now, bool always, Notes& notes) const {
  if (queue.lost_untold == 0 && queue.dropped.empty()) {
    return;
  }
  // Held-back counts stay in the queue and are part of the next note.
  if (!always && queue.last_note && now - *queue.last_note < settings_.report_interval) {
    return;
  }
  const std::string window = "window " + queue.label + " fell behind";
  for (const auto& [name, count] : queue.dropped) {
    notes.push_back(window + ": dropped " + std::to_string(count) + " \"" + name + "\" events");
  }
  if (queue.lost_untold > 0) {
    notes.push_back(window + " for longer than its queue holds: " + std::to_string(queue.lost_untold) +
                    (queue.lost_untold == 1 ? " event was lost" : " events were lost"));
  }
  queue.dropped.clear();
  queue.lost_untold = 0;
  queue.last_note = now;
}

bool EventHub::push(const std::string& name, std::string text, Notes& notes) {
  return push_where(std::nullopt, name, std::move(text), notes);
}

bool EventHub::push_to(ViewId only, const std::string& name, std::string text, Notes& notes) {
  return push_where(only, name, std::move(text), notes);
}

bool EventHub::push_where(const std::optional<ViewId>& only, const std::string& name, std::string text, Notes& notes) {
  std::lock_guard lock(mutex_);
  auto interned = droppable_names_.find(name);
  const bool drop_first = interned != droppable_names_.end();
  const auto now = clock_now();
  bool schedule = false;
  std::size_t targets = 0;
  const auto targeted = [&](ViewId view, const Queue& queue) {
    return queue.names.contains(name) && (!only || *only == view);
  };
  for (auto& [view, queue] : views_) {
    targets += targeted(view, queue) ? 1 : 0;
  }
  for (auto& [view, queue] : views_) {
    if (!targeted(view, queue)) {
      continue;
    }
    QueuedEvent event;
    event.text = --targets == 0 ? std::move(text) : text;
    const std::size_t bytes = cost(event);
    if (drop_first) {
      event.name = &*interned;
      if (fits(queue, bytes)) {
        event.seq = next_seq_++;
        queue.bytes += bytes;
        queue.droppable.push_back(std::move(event));
      } else {
        ++queue.dropped[name];
      }
    } else {
      while (!fits(queue, bytes) && !queue.droppable.empty()) {
        ++queue.dropped[*queue.droppable.front().name];
        queue.bytes -= cost(queue.droppable.front());
        queue.droppable.pop_front();
      }
      if (fits(queue, bytes)) {
        if (loss_report_due(queue, now)) {
          place_loss_marker(queue, now);
        }
        event.seq = next_seq_++;
        queue.bytes += bytes;
        queue.kept.push_back(std::move(event));
      } else {
        ++queue.lost;
        ++queue.lost_untold;
      }
    }
    note(queue, now, false, notes);
    if (!queue.busy && !pump_pending_) {
      pump_pending_ = true;
      schedule = true;
    }
  }
  return schedule;
}

std::vector<Batch> EventHub::take_ready(Notes& notes) {
  std::lock_guard lock(mutex_);
  pump_pending_ = false;
  const auto now = clock_now();
  std::vector<Batch> batches;
  for (auto& [view, queue] : views_) {
    if (queue.busy) {
      continue;
    }
    // Nothing was accepted since the loss: its place is behind everything.
    if (loss_report_due(queue, now)) {
      place_loss_marker(queue, now);
    }
    Batch batch;
    batch.view = view;
    batch.generation = queue.generation;
    std::size_t bytes = 0;
    while (queue.size() > 0 && batch.events.size() < settings_.max_batch_events) {
      const bool from_kept =
          queue.droppable.empty() || (!queue.kept.empty() && queue.kept.front().seq < queue.droppable.front().seq);
      auto& lane = from_kept ? queue.kept : queue.droppable;
      const std::size_t size = cost(lane.front());
      if (!batch.events.empty() && bytes + size > settings_.max_batch_bytes) {
        break;
      }
      bytes += size;
      queue.bytes -= size;
      batch.events.push_back(std::move(lane.front()));
      lane.pop_front();
    }
    // Caught up: whatever is still untold goes now.
    note(queue, now, queue.size() == 0, notes);
    if (batch.events.empty()) {
      continue;
    }
    queue.busy = true;
    batches.push_back(std::move(batch));
  }
  return batches;
}

bool EventHub::done(ViewId view, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  auto it = views_.find(view);
  if (it == views_.end() || it->second.generation != generation) {
    return false;
  }
  Queue& queue = it->second;
  queue.busy = false;
  // Losses count as waiting even with an empty queue, as take_ready still has to place the marker
  // or write the notes.
  return queue.size() > 0 || queue.lost > 0 || queue.lost_untold > 0 || !queue.dropped.empty();
}

std::size_t EventHub::queued(ViewId view) const {
  std::lock_guard lock(mutex_);
  auto it = views_.find(view);
  return it == views_.end() ? 0 : it->second.size();
}

std::size_t EventHub::queued_bytes(ViewId view) const {
  std::lock_guard lock(mutex_);
  auto it = views_.find(view);
  return it == views_.end() ? 0 : it->second.bytes;
}

bool EventHub::busy(ViewId view) const {
  std::lock_guard lock(mutex_);
  auto it = views_.find(view);
  return it != views_.end() && it->second.busy;
}

}  // namespace appshell::detail
