#include "scan/pipeline/window.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "scan/sources/platform.h"

namespace vauldry::scan {

double seconds_since(const Pipeline& pipeline) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - pipeline.start).count();
}

bool halted(const Pipeline& pipeline) {
  return pipeline.stop || pipeline.interrupted;
}

std::uint64_t in_window(const Pipeline& pipeline) {
  return pipeline.submitted - pipeline.written;
}

// Hands the walk's pending tasks to the workers in one go: one lock and
// one wake-up per batch, not per file.
bool submit(Pipeline& pipeline, std::vector<WalkTask>& pending) {
  std::unique_lock lock(pipeline.mutex);
  if (in_window(pipeline) + pending.size() > pipeline.slots.size()) {
    // Full: let the workers drain half of it, so the walk wakes rarely.
    pipeline.walk_waiting = true;
    pipeline.slot_free.wait(
        lock, [&] { return halted(pipeline) || in_window(pipeline) <= pipeline.slots.size() / 2; });
    pipeline.walk_waiting = false;
  }
  if (halted(pipeline)) {
    return false;
  }
  for (WalkTask& task : pending) {
    Slot& slot = pipeline.slots[pipeline.submitted % pipeline.slots.size()];
    clear_slot(slot);
    slot.task = std::move(task);
    ++pipeline.submitted;
    slot.position = pipeline.submitted;
  }
  // Wake just enough idle workers for the batch; busy ones come back for more.
  const std::size_t wanted = (pending.size() + MAX_CLAIM - 1) / MAX_CLAIM;
  for (std::size_t i = 0; i < std::min<std::size_t>(wanted, pipeline.idle); ++i) {
    pipeline.task_ready.notify_one();
  }
  pending.clear();
  return true;
}

void count(ScanTotals& totals, const RecordTally& tally) {
  totals.examined += tally.examined ? 1 : 0;
  totals.bitmaps += tally.bitmap ? 1 : 0;
  totals.hidden += tally.verdict == TriageVerdict::hidden ? 1 : 0;
  totals.known += tally.known ? 1 : 0;
  if (tally.plausibility) {
    ++totals.plausibility[static_cast<std::size_t>(*tally.plausibility)];
  }
  totals.errors += tally.verdict == TriageVerdict::error ? 1 : 0;
  totals.bytes_read += tally.bytes_read;
  if (tally.examined || tally.verdict == TriageVerdict::error) {
    ++totals.verdicts[static_cast<std::size_t>(tally.verdict)];
  }
  totals.extraction_failures += tally.extraction_failed ? 1 : 0;
  totals.containers += tally.container ? 1 : 0;
  totals.members += tally.member ? 1 : 0;
  if (tally.left_out) {
    ++totals.members_left_out[static_cast<std::size_t>(*tally.left_out)];
  }
}

void take_pending(Pipeline& pipeline, Slot& slot) {
  pipeline.pending += slot.text;
  pipeline.pending_ends.push_back(pipeline.pending.size());
  pipeline.pending_extractions += slot.extracted.empty() ? 0 : 1;
  pipeline.pending_records.push_back(
      {.tally = slot.tally, .extracted = std::move(slot.extracted), .html = std::move(slot.html)});
  pipeline.notices += slot.notice;
}

bool write_due(const Pipeline& pipeline) {
  constexpr std::size_t WRITE_SIZE = 8192;
  constexpr std::size_t MOST_WAITING_EXTRACTIONS = 64;
  // Records without text (members that are no BMPs, one after another in a
  // container that holds its worker) are let go of in bounded numbers too.
  constexpr std::size_t MOST_WAITING_RECORDS = 1024;
  return pipeline.pending.size() >= WRITE_SIZE ||
         pipeline.pending_extractions >= MOST_WAITING_EXTRACTIONS ||
         pipeline.pending_records.size() >= MOST_WAITING_RECORDS;
}

namespace {

// A record known to be out: its report part goes in, its extraction file
// stays, and it is counted (under the lock, later). With `output_mutex`.
void keep(Pipeline& pipeline, PendingRecord& record) {
  append_report(pipeline.evidence, record.html);  // the writer's alone, in walk order
  pipeline.out_now.push_back(record.tally);
}

void lose(Pipeline& pipeline, PendingRecord& record) {
  if (!record.extracted.empty()) {
    remove_extraction(pipeline.evidence, record.extracted);  // no whole record names it
  }
}

// Settles the records sent into a pipe: those its reader must have read
// (the pipe holds no more than its capacity), or, once the reader went
// away, those it did read; the others were never read. With `output_mutex`.
void settle_reading(Pipeline& pipeline, bool reader_gone) {
  const RecordOutput& output = pipeline.output;
  std::uint64_t read =
      output.bytes_out > output.held_at_most ? output.bytes_out - output.held_at_most : 0;
  const std::int64_t unread = reader_gone ? output_unread(output.fd) : -1;
  if (unread >= 0) {
    read = output.bytes_out - std::min(output.bytes_out, static_cast<std::uint64_t>(unread));
  } else if (reader_gone) {
    read = output.bytes_out;  // the system does not say: all sent counts as out
  }
  while (!pipeline.sent.empty() && pipeline.sent.front().end <= read) {
    keep(pipeline, pipeline.sent.front().record);
    pipeline.sent.pop_front();
  }
  if (reader_gone) {
    for (SentRecord& sent : pipeline.sent) {
      lose(pipeline, sent.record);
    }
    pipeline.sent.clear();
  }
}

void count_out_now(Pipeline& pipeline) {
  for (const RecordTally& tally : pipeline.out_now) {
    count(pipeline.totals, tally);
    if (tally.hashset) {
      add_digests(pipeline.hashset, *tally.hashset);
    }
  }
  pipeline.out_now.clear();
}

}  // namespace

void write_pending(Pipeline& pipeline, std::unique_lock<std::mutex>& lock) {
  if (pipeline.pending_records.empty() || pipeline.stop) {
    return;
  }
  lock.unlock();
  std::unique_lock output_lock(pipeline.output_mutex);
  const std::uint64_t before = pipeline.output.bytes_out;
  const OutputWrite written =
      write_records(pipeline.output, pipeline.pending, pipeline.pending_ends, [&pipeline] {
        return std::chrono::steady_clock::now().time_since_epoch().count() <
               pipeline.give_up_at.load();
      });
  for (std::size_t i = 0; i < pipeline.pending_records.size(); ++i) {
    PendingRecord& record = pipeline.pending_records[i];
    if (i >= written.records) {
      lose(pipeline, record);
    } else if (pipeline.output.held_at_most > 0) {
      pipeline.sent.push_back(
          {.end = before + pipeline.pending_ends[i], .record = std::move(record)});
    } else {
      keep(pipeline, record);
    }
  }
  const bool reader_gone = written.error != 0 && reader_went_away(written.error);
  if (pipeline.output.held_at_most > 0) {
    settle_reading(pipeline, reader_gone);
  }
  pipeline.pending.clear();
  pipeline.pending_ends.clear();
  pipeline.pending_records.clear();
  pipeline.pending_extractions = 0;
  lock.lock();
  count_out_now(pipeline);
  output_lock.unlock();
  if ((written.error != 0 || written.gave_up) && !pipeline.stop) {
    pipeline.stop = true;
    if (written.error != 0) {
      pipeline.totals.output_failed = true;
      pipeline.totals.output_error = written.error;
      pipeline.totals.reader_gone = reader_gone;
    }
    pipeline.task_ready.notify_all();
    pipeline.slot_free.notify_all();
    pipeline.head_moved.notify_all();  // a worker waiting to write a container's members
  }
}

void ran_out_of_memory(Pipeline& pipeline) {
  const std::lock_guard lock(pipeline.mutex);
  pipeline.stop = true;
  pipeline.totals.out_of_memory = true;
  pipeline.task_ready.notify_all();
  pipeline.slot_free.notify_all();
  pipeline.head_moved.notify_all();
}

void settle_sent(Pipeline& pipeline) {
  const std::lock_guard output_lock(pipeline.output_mutex);
  // A reader that went away after the last write read only part of it.
  const bool reader_gone = !pipeline.sent.empty() && output_reader_gone(pipeline.output.fd);
  if (reader_gone) {
    settle_reading(pipeline, true);
  }
  for (SentRecord& sent : pipeline.sent) {
    keep(pipeline, sent.record);
  }
  pipeline.sent.clear();
  const std::lock_guard lock(pipeline.mutex);
  count_out_now(pipeline);
  if (reader_gone && !pipeline.totals.output_failed) {
    pipeline.totals.output_failed = true;
    pipeline.totals.output_error = EPIPE;
    pipeline.totals.reader_gone = true;
  }
}

// Writes the finished records that are next in walk order, unless another
// worker is already at it (it will take these too).
void write_finished(Pipeline& pipeline, std::unique_lock<std::mutex>& lock) {
  if (pipeline.writing) {
    return;
  }
  pipeline.writing = true;
  for (;;) {
    bool taken = false;
    while (!pipeline.stop && pipeline.written < pipeline.submitted) {
      Slot& slot = pipeline.slots[pipeline.written % pipeline.slots.size()];
      if (!slot.done) {
        break;
      }
      if (!slot.written_early) {  // a container's went out with its members'
        take_pending(pipeline, slot);
        taken = true;
      }
      clear_slot(slot);
      ++pipeline.written;
    }
    if (pipeline.walk_waiting && in_window(pipeline) <= pipeline.slots.size() / 2) {
      pipeline.slot_free.notify_one();
    }
    if (!taken || pipeline.stop || !write_due(pipeline)) {
      break;
    }
    write_pending(pipeline, lock);
  }
  pipeline.writing = false;
  pipeline.head_moved.notify_all();  // a worker with a container may wait for its turn
}

void remove_unwritten_extractions(Pipeline& pipeline, bool pending_too) {
  for (Slot& slot : pipeline.slots) {
    if (!slot.extracted.empty()) {
      remove_extraction(pipeline.evidence, slot.extracted);
      slot.extracted.clear();
    }
  }
  if (!pending_too) {
    return;
  }
  for (PendingRecord& record : pipeline.pending_records) {
    if (!record.extracted.empty()) {
      remove_extraction(pipeline.evidence, record.extracted);
      record.extracted.clear();
    }
  }
}

}  // namespace vauldry::scan
