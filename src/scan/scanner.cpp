#include "scan/scanner.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <thread>
#include <utility>

#include "scan/evidence/evidence.h"
#include "scan/file_scan.h"
#include "scan/sources/carved_pictures.h"
#include "scan/sources/image_files.h"
#include "scan/sources/image_source.h"
#include "scan/sources/platform.h"
#include "scan/sources/walk.h"
#include "scan/stop_signal.h"

namespace vauldry::scan {
namespace {

constexpr std::size_t LIST_CHUNK_SIZE = 64 * 1024;
constexpr std::uint64_t MAX_CLAIM = 8;    // tasks a worker takes at once
constexpr std::size_t SUBMIT_BATCH = 32;  // tasks the walk hands over at once, at most
constexpr auto MONITOR_PERIOD = std::chrono::milliseconds(100);  // at most ten redraws a second
// After a stop, the time the scan has to write its last whole records before
// it ends as a second signal would end it (its output is blocked, say).
constexpr auto STOP_GRACE = std::chrono::milliseconds(600);
// The longest a task found by a slow source (carving) waits for its batch
// to fill before it goes to the workers.
constexpr auto HAND_OVER_AFTER = std::chrono::seconds(1);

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
void clear_slot(Slot& slot) {
  std::string text = std::move(slot.text);
  text.clear();
  slot = Slot{};
  slot.text = std::move(text);
}

// The reorder window between the walk and the workers: task `n` lives in
// slot n % size from when the walk submits it until its record is written,
// so memory stays bounded however large the tree. Whichever worker finishes
// the next record in walk order writes it, with every finished one after it.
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
  std::string reading;  // a path being read, for the status line
  std::string notices;  // written records' lines for standard error, not yet printed
  // Extraction files whose records went to `out` but are not known to be
  // flushed: removed if the output fails, forgotten once it is flushed.
  std::vector<std::string> unflushed_extractions;
  std::string stage;         // what the walk is doing when it is not listing (carving), or empty
  std::string write_buffer;  // the records the writer writes at once, its room kept
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  ScanTotals totals;
};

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

// Formats a scanned file's record into its slot, with its evidence, when
// the options report it.
void take_scan(Slot& slot, FileScan& scan, RecordNumber number, const ScanOptions& options,
               const RecordColumns& columns, const EvidenceOutputs& evidence) {
  slot.stopped = scan.stopped;
  if (slot.stopped) {
    return;  // no record, so no evidence either
  }
  slot.verdict = scan.record.verdict;
  if (scan.record.opinion) {
    slot.plausibility = scan.record.opinion->plausibility;
  }
  const bool finding_or_error =
      slot.verdict == TriageVerdict::hidden || slot.verdict == TriageVerdict::error;
  const bool likely_or_error =
      slot.verdict == TriageVerdict::error || slot.plausibility == Plausibility::likely;
  const bool reported = scan.examined && scan.reported &&
                        (!options.only_hidden || finding_or_error) &&
                        (!options.only_likely || likely_or_error);
  // Evidence only for what is reported: every extraction file, report
  // entry and file object has its record.
  if (wants_evidence(evidence) && reported) {
    slot.html = take_evidence(evidence, number, scan.record, scan.evidence, slot.extraction_failed);
    if (scan.record.extraction) {
      slot.extracted = scan.record.extraction->name;
    }
  }
  slot.bytes_read = scan.bytes_read;
  if (scan.image_kind != nullptr && images_supported()) {
    slot.notice =
        display_path(scan.record.path) + ": " + scan.image_kind + ": scan it with --image\n";
  }
  slot.examined = scan.examined && scan.record.verdict != TriageVerdict::error;
  slot.bitmap = slot.examined && scan.record.header.signature;
  if (reported) {
    // Into the slot's own buffer, kept from the records it held before.
    append_record(slot.text, scan.record, options.format, columns);
  }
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
                    bool flush, const ReportHtml& html = {}) {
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
    // Flushed often enough that the files waiting on it stay few.
    constexpr std::size_t MOST_UNFLUSHED_EXTRACTIONS = 64;
    write_unlocked(pipeline, lock, batch,
                   pipeline.unflushed_extractions.size() >= MOST_UNFLUSHED_EXTRACTIONS, html);
  }
  pipeline.writing = false;
  pipeline.head_moved.notify_all();  // a worker with a container may wait for its turn
}

// A worker: the slots it holds while it scans them, swapped in and out of
// the window so their buffers go round rather than being made anew, and
// what it needs while it writes a container's members itself.
struct Worker {
  Pipeline& pipeline;
  const ScanOptions& options;
  const FileAccess& access;
  FindingReads reads{};
  std::vector<Slot> batch = std::vector<Slot>(MAX_CLAIM);
  std::uint64_t first = 0;      // the window's index of batch[0]
  std::uint64_t published = 0;  // batch slots already back in the window
  std::uint64_t at = 0;         // the batch slot being filled
  bool streaming = false;       // it writes the records it makes now, in order
  std::uint64_t members = 0;    // of the container at hand, so far
  Slot member{};                // a member's slot, reused
  Expansion expansion{};
};

// Writes a slot's record now, counting it: a container's, or a member's.
void write_now(Pipeline& pipeline, Slot& slot) {
  std::unique_lock lock(pipeline.mutex);
  if (pipeline.stop) {
    if (!slot.extracted.empty()) {
      remove_extraction(pipeline.evidence, slot.extracted);  // no record will name it
    }
    return;
  }
  if (!slot.extracted.empty()) {
    pipeline.unflushed_extractions.push_back(std::move(slot.extracted));
  }
  pipeline.notices += slot.notice;
  count(pipeline.totals, slot);
  constexpr std::size_t MOST_UNFLUSHED_EXTRACTIONS = 64;
  write_unlocked(pipeline, lock, slot.text,
                 pipeline.unflushed_extractions.size() >= MOST_UNFLUSHED_EXTRACTIONS, slot.html);
}

// Waits until every record before the batch slot at hand is written and
// takes the writer's place: the slots before it in the batch go back to
// the window first, so the records before it can be written.
bool take_the_head(Worker& worker) {
  Pipeline& pipeline = worker.pipeline;
  std::unique_lock lock(pipeline.mutex);
  for (; worker.published < worker.at; ++worker.published) {
    std::swap(pipeline.slots[(worker.first + worker.published) % pipeline.slots.size()],
              worker.batch[worker.published]);
  }
  if (pipeline.slots[pipeline.written % pipeline.slots.size()].done) {
    write_finished(pipeline, lock);
  }
  pipeline.head_moved.wait(lock, [&] {
    return halted(pipeline) ||
           (pipeline.written == worker.first + worker.at && !pipeline.writing);
  });
  if (halted(pipeline)) {
    return false;
  }
  pipeline.writing = true;
  return true;
}

void give_up_the_head(Pipeline& pipeline) {
  const std::lock_guard lock(pipeline.mutex);
  pipeline.writing = false;
  pipeline.head_moved.notify_all();
}

// A container found in a task: its record goes out as soon as every record
// before it has, then each member's as it is scanned (members of members
// in their place), so the output is the same for any number of jobs.
bool expand_in_order(Worker& worker, FileScan& container,
                     const std::function<bool(const YieldTask& yield)>& members) {
  Pipeline& pipeline = worker.pipeline;
  const bool outermost = !worker.streaming;
  Slot& slot = outermost ? worker.batch[worker.at] : worker.member;
  const RecordNumber number{outermost ? slot.position : worker.batch[worker.at].position,
                            outermost ? 0 : ++worker.members};
  take_scan(slot, container, number, worker.options, pipeline.columns, pipeline.evidence);
  if (outermost) {
    worker.members = 0;
    if (!take_the_head(worker)) {
      return false;
    }
    worker.streaming = true;
  }
  write_now(pipeline, slot);
  if (outermost) {
    slot.written_early = true;
  } else {
    clear_slot(slot);
  }
  const YieldTask yield = [&worker, &pipeline](ScanTask task) {
    if (pipeline.interrupted || pipeline.stop) {
      return false;
    }
    FileScan scan = scan_task(task, worker.options.all, worker.access, worker.reads,
                              &worker.expansion);
    if (scan.expanded || scan.stopped) {
      return !scan.stopped;
    }
    take_scan(worker.member, scan,
              {worker.batch[worker.at].position, ++worker.members}, worker.options,
              pipeline.columns, pipeline.evidence);
    write_now(pipeline, worker.member);
    clear_slot(worker.member);
    return !halted(pipeline);
  };
  const bool whole = members(yield) && !halted(pipeline);
  if (outermost) {
    worker.streaming = false;
    give_up_the_head(pipeline);
  }
  return whole;
}

void fill_slot(Worker& worker, Slot& slot) {
  const ScanOptions& options = worker.options;
  Pipeline& pipeline = worker.pipeline;
  FileScan scan;
  if (slot.task.refusal != nullptr) {
    scan.record = refused_record(slot.task.task.path, slot.task.refusal);
  } else if (slot.task.error != 0) {
    scan.record = error_record(slot.task.task.path, slot.task.error);
  } else {
    scan = scan_task(slot.task.task, options.all, worker.access, worker.reads,
                     worker.expansion.kinds.empty() ? nullptr : &worker.expansion);
  }
  if (scan.expanded) {
    slot.stopped = scan.stopped;  // cut short: no record after it is written
    return;
  }
  take_scan(slot, scan, slot.position, options, pipeline.columns, pipeline.evidence);
}

void work(Pipeline& pipeline, const ScanOptions& options, const FileAccess& access,
          std::span<const ContainerKind* const> containers) {
  Worker worker{.pipeline = pipeline, .options = options, .access = access};
  worker.reads = finding_reads(pipeline.evidence);
  worker.reads.hash_all = options.hash_all;
  worker.expansion = {.kinds = containers,
                      .expand = [&worker](FileScan& container, const auto& members) {
                        return expand_in_order(worker, container, members);
                      }};
  std::vector<Slot>& batch = worker.batch;
  std::unique_lock lock(pipeline.mutex);
  for (;;) {
    if (pipeline.claimed == pipeline.submitted && pipeline.unflushed && !pipeline.writing) {
      // Nothing to do until the walk (or a slow list, or a slow FIFO on
      // another worker) gives more: show what is written so far.
      pipeline.writing = true;
      write_unlocked(pipeline, lock, {}, true);
      pipeline.writing = false;
      write_finished(pipeline, lock);  // what finished while this one flushed (and says so)
    }
    ++pipeline.idle;
    pipeline.task_ready.wait(lock, [&] {
      return halted(pipeline) || pipeline.claimed < pipeline.submitted || !pipeline.walking;
    });
    --pipeline.idle;
    if (halted(pipeline) || pipeline.claimed == pipeline.submitted) {
      return;  // stopped, or the walk is over and every task taken
    }
    // A few tasks at a time, fewer when there are few: the lock is taken
    // twice per batch, not per file.
    worker.first = pipeline.claimed;
    worker.published = 0;
    const std::uint64_t take = std::clamp<std::uint64_t>(
        (pipeline.submitted - worker.first) / pipeline.jobs, 1, MAX_CLAIM);
    pipeline.claimed += take;
    for (std::uint64_t i = 0; i < take; ++i) {
      Slot& slot = pipeline.slots[(worker.first + i) % pipeline.slots.size()];
      std::swap(batch[i], slot);  // the window's slot stays empty, not done
    }
    if (options.progress) {
      pipeline.reading = task_path(batch.front().task.task);
    }
    lock.unlock();
    for (worker.at = 0; worker.at < take; ++worker.at) {
      Slot& slot = batch[worker.at];
      if (pipeline.interrupted) {
        break;  // the rest stay undone and are never written
      }
      fill_slot(worker, slot);
      slot.done = !slot.stopped;  // a record cut by a stop holds back all after it
    }
    lock.lock();
    for (std::uint64_t i = worker.published; i < take; ++i) {
      std::swap(pipeline.slots[(worker.first + i) % pipeline.slots.size()], batch[i]);
    }
    if (pipeline.slots[pipeline.written % pipeline.slots.size()].done) {
      write_finished(pipeline, lock);
    }
  }
}

// Makes a path of the list the name of its file. Windows lists may carry a
// byte-order mark and CR LF line ends; neither belongs to a name there.
void trim_list_entry(std::string& entry, bool first) {
#ifdef _WIN32
  if (first && entry.size() >= 3 && entry[0] == '\xEF' && entry[1] == '\xBB' &&
      entry[2] == '\xBF') {
    entry.erase(0, 3);
  }
  if (!entry.empty() && entry.back() == '\r') {
    entry.pop_back();
  }
#else
  static_cast<void>(entry);
  static_cast<void>(first);
#endif
}

// Passes each path of a list to `take`, as the list arrives; reads with a
// timeout so a stop is seen even while the list's writer is silent. False
// when the scan stopped, or the list could not be read (`read_error` says
// why): what came before the error has been taken.
bool read_path_list(int fd, char separator, Pipeline& pipeline,
                    const std::function<bool(std::string)>& take,
                    const std::function<bool()>& hand_over, int& read_error) {
  std::string pending;
  std::vector<char> chunk(LIST_CHUNK_SIZE);
  bool first = true;
  const auto take_entry = [&](std::string entry) {
    trim_list_entry(entry, first);
    first = false;
    return entry.empty() || take(std::move(entry));
  };
  for (;;) {
    {
      const std::lock_guard lock(pipeline.mutex);
      if (halted(pipeline)) {
        return false;
      }
    }
    const std::int64_t got = read_list(fd, chunk.data(), chunk.size());
    if (got == LIST_NOTHING_YET) {
      continue;  // nothing yet, or a signal: look at the stop flags again
    }
    if (got < 0) {
      read_error = errno;
      return false;
    }
    if (got == 0) {
      break;
    }
    pending.append(chunk.data(), static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find(separator, start)) != std::string::npos;
         start = end + 1) {
      if (!take_entry(pending.substr(start, end - start))) {
        return false;
      }
    }
    pending.erase(0, start);
    if (!hand_over()) {  // before waiting for more of the list
      return false;
    }
  }
  return pending.empty() || take_entry(pending);
}

// The walk: named paths first, then the list. Gives the errno of a list that
// could not be opened or read.
int walk_all(Pipeline& pipeline, const ScanOptions& options, const FileAccess& access,
             WalkState& state) {
  std::vector<WalkTask> pending;
  auto pending_since = std::chrono::steady_clock::now();
  const auto hand_over = [&] { return pending.empty() || submit(pipeline, pending); };
  const EmitTask emit = [&](WalkTask task) {
    if (pending.empty()) {
      pending_since = std::chrono::steady_clock::now();
    }
    pending.push_back(std::move(task));
    return pending.size() < pipeline.batch || hand_over();
  };
  // Long work without tasks (carving): the status line says how far it is,
  // and what it found goes to the workers within a second.
  state.progress = [&](const std::string& stage, std::uint64_t bytes_read) {
    {
      const std::lock_guard lock(pipeline.mutex);
      pipeline.stage = stage;
      pipeline.totals.bytes_read += bytes_read;
      if (halted(pipeline)) {
        return false;
      }
    }
    if (!pending.empty() && std::chrono::steady_clock::now() - pending_since >= HAND_OVER_AFTER &&
        !hand_over()) {
      return false;
    }
    return !stopping(access);
  };
  const auto expand = [&](const std::string& path) {
    return expand_named_path(path, state, access, emit);
  };
  for (const std::string& path : options.paths) {
    if (!expand(path)) {
      return 0;
    }
  }
  for (const std::string& image : options.images) {
    if (!expand_image(image, options.carve, state, access, emit)) {
      return 0;
    }
  }
  if (!hand_over() || options.files_from.empty()) {
    return 0;
  }
  const int fd = open_list(options.files_from);
  if (fd < 0) {
    return errno;
  }
  int read_error = 0;
  if (read_path_list(fd, options.null_separated ? '\0' : '\n', pipeline, expand, hand_over,
                     read_error) ||
      read_error != 0) {
    hand_over();  // the paths before an error are scanned too
  }
  close_list(fd, options.files_from);
  return read_error;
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

// Ten times a second: a stopping signal interrupts the scan, and the status
// line (when asked for) is drawn again; it is erased at the end. A scan that
// cannot finish its last records soon after a signal (its output blocks)
// ends as a second signal would end it, its unwritten extractions removed.
void monitor(Pipeline& pipeline, const ScanOptions& options, std::ostream& status,
             const FileAccess& access) {
  std::unique_lock lock(pipeline.mutex);
  bool drawn = false;
  std::chrono::steady_clock::time_point deadline;
  while (!pipeline.finished) {
    pipeline.monitor_wake.wait_for(lock, MONITOR_PERIOD);
    const int signal_number = access.stop ? access.stop() : 0;
    if (signal_number != 0 && !pipeline.interrupted) {
      pipeline.interrupted = true;
      pipeline.totals.stopped_by = signal_number;
      pipeline.task_ready.notify_all();
      pipeline.slot_free.notify_all();
      deadline = std::chrono::steady_clock::now() + STOP_GRACE;
    }
    if (pipeline.interrupted && !pipeline.finished && stop_signal() != 0 &&
        std::chrono::steady_clock::now() >= deadline) {
      remove_unwritten_extractions(pipeline, true);  // the output blocks: nothing is sure
      remove_unfinished_page(pipeline.evidence);
      end_by_stop_signal();
    }
    if (!pipeline.notices.empty()) {
      const std::string notices = std::move(pipeline.notices);
      pipeline.notices.clear();
      lock.unlock();
      status << (drawn ? ERASE_LINE : "") << notices << std::flush;
      drawn = false;
      lock.lock();
    }
    if (options.progress && !pipeline.finished) {
      ScanTotals now = pipeline.totals;
      now.seconds = seconds_since(pipeline);
      const std::string line =
          progress_line(now, pipeline.reading, options.columns, pipeline.stage);
      lock.unlock();
      status << line << std::flush;
      drawn = true;
      lock.lock();
    }
  }
  if (drawn) {
    status << ERASE_LINE << std::flush;
  }
  status << pipeline.notices << std::flush;  // the workers are done: no lock needed
  pipeline.notices.clear();
}

}  // namespace

RecordColumns record_columns(const ScanOptions& options) {
  RecordColumns columns{.extraction = !options.extract_dir.empty()};
  if (!options.images.empty()) {
    columns.layers.insert(columns.layers.end(), std::begin(IMAGE_FILE_COLUMNS),
                          std::end(IMAGE_FILE_COLUMNS));
  }
  if (options.carve.enabled) {
    columns.layers.insert(columns.layers.end(), std::begin(CARVED_COLUMNS),
                          std::end(CARVED_COLUMNS));
  }
  return columns;
}

HeldDescriptors held_descriptors(const ScanOptions& options) {
  // The standard streams, and a few the libraries open for themselves.
  constexpr std::uint64_t ALWAYS = 3 + 4;
  HeldDescriptors held{.held = ALWAYS};
  held.held += options.files_from.empty() ? 0 : 1;
  // An image's files: libewf keeps every segment of an EWF set open, and a
  // split raw set's are open twice (The Sleuth Kit's and the direct reads);
  // two images can be open at once, as the tasks of one end.
  std::vector<std::uint64_t> image_costs{0, 0};
  for (const std::string& image : options.images) {
    image_costs.push_back(2 * image_set_size(image) + 2);
  }
  std::sort(image_costs.rbegin(), image_costs.rend());
  held.held += image_costs[0] + image_costs[1];
  if (!options.extract_dir.empty()) {
    held.held += 1;     // the folder
    held.per_job += 1;  // the file a worker writes
  }
  held.held += options.report_path.empty() ? 0 : 5;  // folder, file, three scratch files
  held.held += options.dfxml_path.empty() ? 0 : 3;   // folder, file, scratch file
  return held;
}

DescriptorBudget budget_descriptors(std::uint64_t limit, unsigned jobs,
                                    const HeldDescriptors& held) {
  // The least: one worker, a walk of two folders and the one it opens
  // next (two descriptors while it lists it), and one task's folder in the
  // window and in the batch.
  constexpr std::uint64_t LEAST_WALK = 2;
  DescriptorBudget budget;
  budget.needed = held.held + held.per_job + (LEAST_WALK + 2) + 1 + 1;
  if (limit < budget.needed) {
    budget.jobs = 0;
    return budget;
  }
  const std::uint64_t room = limit - held.held;
  // A third of the room for the workers at most, and always room for the
  // least walk, window and batch.
  const std::uint64_t most_jobs =
      std::min(room / (3 * held.per_job), (room - (LEAST_WALK + 2) - 2) / held.per_job);
  budget.jobs = static_cast<unsigned>(
      std::clamp<std::uint64_t>(jobs, 1, std::max<std::uint64_t>(1, most_jobs)));
  const std::uint64_t left = room - budget.jobs * held.per_job;
  budget.walk = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(left / 4, LEAST_WALK, std::min<std::uint64_t>(64, left - 4)));
  const std::uint64_t rest = left - (budget.walk + 2);  // 2 at least
  budget.batch = static_cast<std::size_t>(std::clamp<std::uint64_t>(rest / 3, 1, SUBMIT_BATCH));
  const std::uint64_t most_slots = std::max<std::uint64_t>(64, std::uint64_t{16} * budget.jobs);
  budget.window = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(rest - budget.batch, budget.batch, most_slots));
  return budget;
}

ScanTotals scan(const ScanOptions& options, std::ostream& out, std::ostream& status,
                const FileAccess& access) {
  EvidenceOutputs evidence;
  ScanTotals totals;
  const std::uint64_t limit = descriptor_limit();
  HeldDescriptors held = held_descriptors(options);
  // Descriptors the scan was started with count too where they could matter.
  constexpr std::uint64_t LOOKED_AT_BELOW = 4096;
  constexpr std::uint64_t STANDARD_STREAMS = 3;
  if (limit <= LOOKED_AT_BELOW) {
    held.held += std::max(descriptors_open(limit), STANDARD_STREAMS) - STANDARD_STREAMS;
  }
  const DescriptorBudget budget = budget_descriptors(limit, options.jobs, held);
  if (budget.jobs == 0) {
    totals.not_started = "too few open files allowed: the limit is " + std::to_string(limit) +
                         ", and this scan needs at least " + std::to_string(budget.needed) +
                         " (ulimit -n)";
    return totals;
  }
  totals.not_started = open_evidence({.extract_dir = options.extract_dir,
                                      .report_path = options.report_path,
                                      .replace_report = options.replace_report,
                                      .dfxml_path = options.dfxml_path},
                                     evidence);
  if (!totals.not_started.empty()) {
    return totals;
  }
  const auto started = std::chrono::system_clock::now();
  const RecordColumns pipeline_columns = record_columns(options);
  out << format_preamble(options.format, pipeline_columns);
  const unsigned jobs = budget.jobs;
  Pipeline pipeline(out, evidence, budget, pipeline_columns);
  std::thread watcher(monitor, std::ref(pipeline), std::cref(options), std::ref(status),
                      std::cref(access));
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < jobs; ++i) {
    workers.emplace_back(work, std::ref(pipeline), std::cref(options), std::cref(access),
                         std::span<const ContainerKind* const>(options.containers));
  }
  WalkState state;
  state.follow = options.follow;
  state.one_file_system = options.one_file_system;
  state.image_type = options.image_type;
  state.verify = options.verify;
  state.notice = [&pipeline](const std::string& line) {
    const std::lock_guard lock(pipeline.mutex);
    pipeline.notices += line + "\n";
  };
  state.max_open_directories = budget.walk;
  if (evidence.extract_identity) {
    state.left_out.push_back(*evidence.extract_identity);  // the scan's own output
  }
  const int list_error = walk_all(pipeline, options, access, state);
  state.progress = nullptr;  // it holds the walk's own pending tasks
  {
    const std::lock_guard lock(pipeline.mutex);
    pipeline.walking = false;
    pipeline.task_ready.notify_all();
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
  {
    const std::lock_guard lock(pipeline.mutex);
    pipeline.finished = true;
    pipeline.monitor_wake.notify_all();
  }
  watcher.join();
  remove_unwritten_extractions(pipeline, false);  // the workers are done: no lock needed
  totals = pipeline.totals;
  totals.skipped = state.skipped;
  totals.image_left_out = state.image_left_out;
  totals.images = state.images;
  if (!totals.output_failed && list_error != 0 && totals.stopped_by == 0) {
    FileScan list{.record = error_record(options.files_from, list_error)};
    bool unused = false;
    append_report(evidence, take_evidence(evidence, pipeline.submitted + 1, list.record,
                                          list.evidence, unused));
    out << format_record(list.record, options.format, pipeline.columns);
    totals.errors += 1;
    ++totals.verdicts[static_cast<std::size_t>(TriageVerdict::error)];
  }
  if (!totals.output_failed && !out.flush()) {
    totals.output_failed = true;
    totals.output_error = errno;
    totals.reader_gone = reader_went_away(totals.output_error);
  }
  if (totals.output_failed) {
    for (const std::string& name : pipeline.unflushed_extractions) {
      remove_extraction(pipeline.evidence, name);
    }
  }
  pipeline.unflushed_extractions.clear();
  totals.seconds = seconds_since(pipeline);
  const auto epoch_seconds = [](std::chrono::system_clock::time_point time) {
    return static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count());
  };
  totals.report_problem =
      finish_evidence(evidence, {.version = std::string("vauldry-scan ") + VAULDRY_VERSION,
                                 .command_line = options.command_line,
                                 .paths = options.paths,
                                 .images = options.images,
                                 .files_from = options.files_from,
                                 .extract_dir = options.extract_dir,
                                 .started = epoch_seconds(started),
                                 .ended = epoch_seconds(std::chrono::system_clock::now()),
                                 .totals = totals});
  return totals;
}

}  // namespace vauldry::scan
