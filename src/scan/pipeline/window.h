// The reorder window between the walk and the workers: task `n` lives in
// slot n % size from when the walk submits it until its record is written,
// so memory stays bounded however large the tree. Whichever worker finishes
// the next record in walk order writes it, with every finished one after it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "scan/evidence/evidence.h"
#include "scan/progress.h"
#include "scan/records/output_format.h"
#include "scan/scanner.h"
#include "scan/sources/walk.h"

namespace vauldry::scan {

inline constexpr std::uint64_t MAX_CLAIM = 8;    // tasks a worker takes at once
inline constexpr std::size_t SUBMIT_BATCH = 32;  // tasks the walk hands over at once, at most

// One place in the reorder window: a task, then its formatted record.
struct Slot {
  WalkTask task;
  std::uint64_t position = 0;  // in walk order, from 1
  std::string text;
  ReportHtml html;  // the report's part, when one is written
  bool extraction_failed = false;
  std::string extracted;  // the extraction file written for this record, until it is written
  bool stopped = false;   // cut short by a stop: never written
  TriageVerdict verdict = TriageVerdict::error;
  std::optional<Plausibility> plausibility;  // a finding's second opinion
  bool examined = false;
  bool bitmap = false;
  std::uint64_t bytes_read = 0;
  std::string notice;  // a line for standard error: a disk image named without --image
  bool done = false;
  bool written_early = false;  // a container's: written and counted with its members'
};

// Empties a slot for its next task, keeping its record buffer's room, so a
// record is formatted without an allocation once the window is warm.
inline void clear_slot(Slot& slot) {
  std::string text = std::move(slot.text);
  text.clear();
  slot = Slot{};
  slot.text = std::move(text);
}

// The window, its writer's state and the run's totals, shared by the walk,
// the workers and the monitor under `mutex`.
struct Pipeline {
  Pipeline(std::ostream& output, EvidenceOutputs& outputs, const DescriptorBudget& budget,
           RecordColumns record_columns)
      : out(output),
        columns(std::move(record_columns)),
        evidence(outputs),
        jobs(budget.jobs),
        batch(budget.batch),
        slots(budget.window) {}

  std::ostream& out;
  const RecordColumns columns;  // of every record
  EvidenceOutputs& evidence;    // written to by the writer alone
  unsigned jobs;
  std::size_t batch;  // tasks the walk hands over at once
  std::mutex mutex;
  std::condition_variable task_ready;
  std::condition_variable slot_free;
  std::vector<Slot> slots;
  std::uint64_t submitted = 0;
  std::uint64_t claimed = 0;
  std::uint64_t written = 0;
  bool walking = true;
  std::size_t idle = 0;                  // workers waiting for tasks
  bool walk_waiting = false;             // the walk waits for the window to drain to half
  bool writing = false;                  // a worker is writing records now
  bool unflushed = false;                // records written to `out` but not flushed
  bool stop = false;                     // the output failed: nothing more is written
  std::atomic<bool> interrupted{false};  // a signal: finish the files in hand, write, end
  bool finished = false;                 // the workers are done; the monitor ends
  std::condition_variable monitor_wake;
  std::condition_variable head_moved;  // records were written, or the writer left
  std::string reading;                 // a path being read, for the status line
  std::string notices;                 // written records' lines for standard error, not yet printed
  // Extraction files whose records went to `out` but are not known to be
  // flushed: removed if the output fails, forgotten once it is flushed.
  std::vector<std::string> unflushed_extractions;
  std::string stage;         // what the walk is doing when it is not listing (carving), or empty
  std::string write_buffer;  // the records the writer writes at once, its room kept
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  ScanTotals totals;
};

double seconds_since(const Pipeline& pipeline);

// The output failed, or a signal came.
bool halted(const Pipeline& pipeline);

// Tasks submitted and not yet written.
std::uint64_t in_window(const Pipeline& pipeline);

// Hands the walk's pending tasks to the workers in one go: one lock and
// one wake-up per batch, not per file.
bool submit(Pipeline& pipeline, std::vector<WalkTask>& pending);

// Adds a written slot's record to the totals.
void count(ScanTotals& totals, const Slot& slot);

// Called with the lock held, outside the lock writes `text` (and flushes
// when asked); a failed write stops the whole scan.
void write_unlocked(Pipeline& pipeline, std::unique_lock<std::mutex>& lock, const std::string& text,
                    bool flush, const ReportHtml& html = {});

// Whether the next write flushes: often enough that the extraction files
// waiting on a flush stay few.
inline bool flush_due(const Pipeline& pipeline) {
  constexpr std::size_t MOST_UNFLUSHED_EXTRACTIONS = 64;
  return pipeline.unflushed_extractions.size() >= MOST_UNFLUSHED_EXTRACTIONS;
}

// Writes the finished records that are next in walk order, unless another
// worker is already at it (it will take these too).
void write_finished(Pipeline& pipeline, std::unique_lock<std::mutex>& lock);

// Removes the extraction files of records that were not written (a stop,
// or the output failed), so every file the scan leaves in the extraction
// folder has its record; `unflushed_too` for a forced end, when records
// handed to the output may never reach it. Called with the lock held.
void remove_unwritten_extractions(Pipeline& pipeline, bool unflushed_too);

}  // namespace vauldry::scan
