// The reorder window between the walk and the workers: task `n` lives in
// slot n % size from when the walk submits it until its record is written,
// so memory stays bounded however large the tree. Whichever worker finishes
// the next record in walk order writes it, with every finished one after it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "scan/evidence/evidence.h"
#include "scan/pipeline/record_output.h"
#include "scan/progress.h"
#include "scan/records/output_format.h"
#include "scan/scanner.h"
#include "scan/sources/walk.h"

namespace vauldry::scan {

inline constexpr std::uint64_t MAX_CLAIM = 8;    // tasks a worker takes at once
inline constexpr std::size_t SUBMIT_BATCH = 32;  // tasks the walk hands over at once, at most

// What a record adds to the totals once it is out.
struct RecordTally {
  TriageVerdict verdict = TriageVerdict::error;
  std::optional<Plausibility> plausibility;  // a finding's second opinion
  bool examined = false;
  bool bitmap = false;
  bool extraction_failed = false;
  bool container = false;                   // a container whose members were looked for
  bool member = false;                      // a container's member that was scanned
  std::optional<MemberLeftOut> left_out{};  // a member not scanned
  std::uint64_t bytes_read = 0;
  bool known = false;                       // a finding in a --known set
  std::optional<FindingDigests> hashset{};  // a finding's digests for --hashset
};

// One place in the reorder window: a task, then its formatted record.
struct Slot {
  WalkTask task;
  std::uint64_t position = 0;  // in walk order, from 1
  std::string text;
  ReportHtml html;        // the report's part, when one is written
  std::string extracted;  // the extraction file written for this record, until it is out
  bool stopped = false;   // cut short by a stop: never written
  RecordTally tally;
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

// A record waiting to go out, after those before it: what it counts, its
// extraction file and its report part.
struct PendingRecord {
  RecordTally tally;
  std::string extracted;
  ReportHtml html;
};

// A record that went into a pipe whose reader may not have read it yet:
// where it ends among the bytes written. A reader that goes away leaves the
// records still in the pipe unread; those count as never out.
struct SentRecord {
  std::uint64_t end = 0;
  PendingRecord record;
};

// The window, its writer's state and the run's totals, shared by the walk,
// the workers and the monitor under `mutex`.
struct Pipeline {
  Pipeline(RecordOutput record_output, EvidenceOutputs& outputs, const DescriptorBudget& budget,
           RecordColumns record_columns)
      : output(std::move(record_output)),
        columns(std::move(record_columns)),
        evidence(outputs),
        jobs(budget.jobs),
        batch(budget.batch),
        slots(budget.window) {}

  RecordOutput output;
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
  bool stop = false;                     // the output failed or gave out: nothing more is written
  std::atomic<bool> interrupted{false};  // a signal: finish the files in hand, write, end
  // After a signal, when the writer stops waiting for an output that has no room.
  std::atomic<std::chrono::steady_clock::rep> give_up_at{
      std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
  bool finished = false;  // the workers are done; the monitor ends
  std::condition_variable monitor_wake;
  std::condition_variable head_moved;  // records were written, or the writer left
  std::string reading;                 // a path being read, for the status line
  std::string notices;                 // written records' lines for standard error, not yet printed
  std::string stage;  // what the walk is doing when it is not listing (carving), or empty
  // Records taken from the window in order and not yet out: their text, where
  // each ends in it, and the rest of each. The writer holds `output_mutex`
  // while it writes them, its room kept from one write to the next.
  std::timed_mutex output_mutex;
  std::string pending;
  std::vector<std::size_t> pending_ends;
  std::vector<PendingRecord> pending_records;
  std::size_t pending_extractions = 0;
  std::deque<SentRecord> sent;       // into a pipe, and maybe not read yet
  std::vector<RecordTally> out_now;  // records known to be out, to count under the lock
  HashsetDigests hashset;            // the digests of the findings out, for --hashset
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

// Adds a record that went out to the totals.
void count(ScanTotals& totals, const RecordTally& tally);

// Puts a slot's record after the pending ones (the writer's place, lock held).
void take_pending(Pipeline& pipeline, Slot& slot);

// Whether the pending records are due to go out: enough bytes for one large
// write, or enough extraction files waiting on them.
bool write_due(const Pipeline& pipeline);

// Called with the lock held by whoever holds the writer's place: outside the
// lock writes the pending records, keeps the extraction files and report
// parts of those that went out whole and counts them, and removes the files
// of the others. A failed write stops the whole scan; after a signal the
// writer waits for room only until the grace period ends.
void write_pending(Pipeline& pipeline, std::unique_lock<std::mutex>& lock);

// Writes the finished records that are next in walk order, unless another
// worker is already at it (it will take these too).
void write_finished(Pipeline& pipeline, std::unique_lock<std::mutex>& lock);

// A thread could not get the memory it needed: nothing more is written, and
// the run says why. Called without the lock.
void ran_out_of_memory(Pipeline& pipeline);

// The run ends: the records sent into a pipe count as out, unless its
// reader went away without reading them (the run's output then failed).
// Called with no lock held.
void settle_sent(Pipeline& pipeline);

// Removes the extraction files of records that did not go out (a stop, or
// the output failed), so every file the scan leaves in the extraction
// folder has its record. Called with the lock held, and, for the pending
// records, `output_mutex` (a forced end that cannot take it leaves those).
void remove_unwritten_extractions(Pipeline& pipeline, bool pending_too);

}  // namespace vauldry::scan
