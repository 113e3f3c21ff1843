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

void count(ScanTotals& totals, const Slot& slot) {
  totals.examined += slot.examined ? 1 : 0;
  totals.bitmaps += slot.bitmap ? 1 : 0;
  totals.hidden += slot.verdict == TriageVerdict::hidden ? 1 : 0;
  if (slot.plausibility) {
    ++totals.plausibility[static_cast<std::size_t>(*slot.plausibility)];
  }
  totals.errors += slot.verdict == TriageVerdict::error ? 1 : 0;
  totals.bytes_read += slot.bytes_read;
  if (slot.examined || slot.verdict == TriageVerdict::error) {
    ++totals.verdicts[static_cast<std::size_t>(slot.verdict)];
  }
  totals.extraction_failures += slot.extraction_failed ? 1 : 0;
}

// Called with the lock held, outside the lock writes `text` (and flushes
// when asked); a failed write stops the whole scan.
void write_unlocked(Pipeline& pipeline, std::unique_lock<std::mutex>& lock, const std::string& text,
                    bool flush, const ReportHtml& html) {
  lock.unlock();
  append_report(pipeline.evidence, html);
  pipeline.out << text;
  if (flush) {
    pipeline.out.flush();
  }
  const bool failed = !pipeline.out;
  const int error_number = errno;  // errno is the writing thread's
  const bool reader_gone = failed && reader_went_away(error_number);
  lock.lock();
  pipeline.unflushed = !flush && !failed;
  if (failed || flush) {
    // Failed: the records may be cut or lost, so their files go (every file
    // the run leaves has its record). Flushed: the records are out.
    for (const std::string& name : pipeline.unflushed_extractions) {
      if (failed) {
        remove_extraction(pipeline.evidence, name);
      }
    }
    pipeline.unflushed_extractions.clear();
  }
  if (failed && !pipeline.stop) {
    pipeline.stop = true;
    pipeline.totals.output_failed = true;
    pipeline.totals.output_error = error_number;
    pipeline.totals.reader_gone = reader_gone;
    pipeline.task_ready.notify_all();
    pipeline.slot_free.notify_all();
    pipeline.head_moved.notify_all();  // a worker waiting to write a container's members
  }
}

// Writes the finished records that are next in walk order, unless another
// worker is already at it (it will take these too).
void write_finished(Pipeline& pipeline, std::unique_lock<std::mutex>& lock) {
  if (pipeline.writing) {
    return;
  }
  pipeline.writing = true;
  std::string& batch = pipeline.write_buffer;  // only the writer touches it
  for (;;) {
    batch.clear();
    ReportHtml html;
    while (!pipeline.stop && pipeline.written < pipeline.submitted) {
      Slot& slot = pipeline.slots[pipeline.written % pipeline.slots.size()];
      if (!slot.done) {
        break;
      }
      if (slot.written_early) {  // a container, written with its members
        clear_slot(slot);
        ++pipeline.written;
        continue;
      }
      batch += slot.text;
      if (!slot.extracted.empty()) {
        pipeline.unflushed_extractions.push_back(std::move(slot.extracted));
      }
      pipeline.notices += slot.notice;
      html.likely_finding += slot.html.likely_finding;
      html.finding += slot.html.finding;
      html.error += slot.html.error;
      html.fileobject += slot.html.fileobject;
      count(pipeline.totals, slot);
      clear_slot(slot);
      ++pipeline.written;
    }
    if (pipeline.walk_waiting && in_window(pipeline) <= pipeline.slots.size() / 2) {
      pipeline.slot_free.notify_one();
    }
    if ((batch.empty() && html.finding.empty() && html.error.empty()) || pipeline.stop) {
      break;
    }
    write_unlocked(pipeline, lock, batch, flush_due(pipeline), html);
  }
  pipeline.writing = false;
  pipeline.head_moved.notify_all();  // a worker with a container may wait for its turn
}

// Removes the extraction files of records that were not written (a stop,
// or the output failed), so every file the scan leaves in the extraction
// folder has its record; `unflushed_too` for a forced end, when records
// handed to the output may never reach it. Called with the lock held.
void remove_unwritten_extractions(Pipeline& pipeline, bool unflushed_too) {
  for (Slot& slot : pipeline.slots) {
    if (!slot.extracted.empty()) {
      remove_extraction(pipeline.evidence, slot.extracted);
      slot.extracted.clear();
    }
  }
  for (const std::string& name :
       unflushed_too ? pipeline.unflushed_extractions : std::vector<std::string>{}) {
    remove_extraction(pipeline.evidence, name);
  }
}

}  // namespace vauldry::scan
