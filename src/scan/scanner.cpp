#include "scan/scanner.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "scan/evidence/evidence.h"
#include "scan/file_scan.h"
#include "scan/pipeline/window.h"
#include "scan/pipeline/workers.h"
#include "scan/sources/carved_pictures.h"
#include "scan/sources/image_files.h"
#include "scan/sources/image_source.h"
#include "scan/sources/member_reading.h"
#include "scan/sources/platform.h"
#include "scan/sources/walk.h"
#include "scan/stop_signal.h"

namespace vauldry::scan {
namespace {

constexpr std::size_t LIST_CHUNK_SIZE = 64 * 1024;
constexpr auto MONITOR_PERIOD = std::chrono::milliseconds(100);  // at most ten redraws a second
// After a stop, the time the scan has to write its last whole records into
// an output that has no room (its reader waits) before it gives up on them.
constexpr auto STOP_GRACE = std::chrono::milliseconds(600);
// And when something else holds the scan past that (a read the system does
// not give up), it ends as a second signal would end it.
constexpr auto FORCED_END = std::chrono::milliseconds(1000);
// How long a forced end waits for the writer to let go of the output.
constexpr auto WRITER_LET_GO = std::chrono::milliseconds(100);
// The longest a task found by a slow source (carving) waits for its batch
// to fill before it goes to the workers.
constexpr auto HAND_OVER_AFTER = std::chrono::seconds(1);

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

// The scan cannot end as a stop ends: the extraction files of records not
// out are removed (the pending ones only when the writer lets go of them:
// it may be inside a write the system holds), and the process ends as a
// second signal would end it.
[[noreturn]] void force_end(Pipeline& pipeline, std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  std::unique_lock output_lock(pipeline.output_mutex, std::defer_lock);
  const bool writer_let_go = output_lock.try_lock_for(WRITER_LET_GO);
  lock.lock();
  remove_unwritten_extractions(pipeline, writer_let_go);
  remove_unfinished_page(pipeline.evidence);
  end_by_stop_signal();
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
      pipeline.head_moved.notify_all();  // a worker waiting to write a container's members
      const auto now = std::chrono::steady_clock::now();
      pipeline.give_up_at = (now + STOP_GRACE).time_since_epoch().count();
      deadline = now + FORCED_END;
    }
    if (pipeline.interrupted && !pipeline.finished && stop_signal() != 0 &&
        std::chrono::steady_clock::now() >= deadline) {
      force_end(pipeline, lock);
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

WalkState walk_rules(const ScanOptions& options, const EvidenceOutputs& evidence) {
  WalkState state;
  state.follow = options.follow;
  state.one_file_system = options.one_file_system;
  if (evidence.extract_identity) {
    state.left_out.push_back(*evidence.extract_identity);  // the scan's own output
  }
  return state;
}

RecordColumns record_columns(const ScanOptions& options) {
  RecordColumns columns{.extraction = !options.extract_dir.empty(), .fat_zone = options.fat_zone};
  // Members' first: a folder's scan has them, and an image's adds its own
  // after. A build that opens no containers keeps the columns, so its CSV
  // is the same as another's.
  if (!options.no_containers) {
    columns.layers.insert(columns.layers.end(), std::begin(MEMBER_COLUMNS),
                          std::end(MEMBER_COLUMNS));
  }
  if (!options.images.empty()) {
    columns.layers.insert(columns.layers.end(), std::begin(IMAGE_FILE_COLUMNS),
                          std::end(IMAGE_FILE_COLUMNS));
  }
  if (options.carve.enabled) {
    columns.layers.insert(columns.layers.end(), std::begin(CARVED_COLUMNS),
                          std::end(CARVED_COLUMNS));
  }
  if (!options.images.empty()) {
    // The volumes a library decodes inside an image: last, so the columns
    // before keep their places.
    columns.layers.insert(columns.layers.end(), std::begin(VOLUME_LAYER_COLUMNS),
                          std::end(VOLUME_LAYER_COLUMNS));
    columns.layers.insert(columns.layers.end(), std::begin(PARTITION_COLUMNS),
                          std::end(PARTITION_COLUMNS));
  }
  return columns;
}

namespace {

// The descriptors the scan may use under `limit`: its jobs are 0 when too
// few are allowed for even one.
DescriptorBudget scan_budget(const ScanOptions& options, std::uint64_t limit) {
  HeldDescriptors held = held_descriptors(options);
  // Descriptors the scan was started with count too where they could matter.
  constexpr std::uint64_t LOOKED_AT_BELOW = 4096;
  constexpr std::uint64_t STANDARD_STREAMS = 3;
  if (limit <= LOOKED_AT_BELOW) {
    held.held += std::max(descriptors_open(limit), STANDARD_STREAMS) - STANDARD_STREAMS;
  }
  return budget_descriptors(limit, options.jobs, held);
}

// How the walk goes: the options' settings, its notices for standard error
// through the pipeline, its share of the descriptors.
WalkState walk_state(const ScanOptions& options, Pipeline& pipeline, std::size_t walk_descriptors,
                     const EvidenceOutputs& evidence) {
  WalkState state = walk_rules(options, evidence);
  state.image_type = options.image_type;
  state.layers = options.layers;
  state.verify = options.verify;
  state.notice = [&pipeline](const std::string& line) {
    const std::lock_guard lock(pipeline.mutex);
    pipeline.notices += line + "\n";
  };
  state.max_open_directories = walk_descriptors;
  return state;
}

// Starts a thread, or gives why it could not (the system's limits on
// threads or on memory for their stacks).
template <typename... Arguments>
std::string start_thread(std::vector<std::thread>& threads, Arguments&&... arguments) {
  try {
    threads.emplace_back(std::forward<Arguments>(arguments)...);
    return {};
  } catch (const std::system_error& error) {
    return error.code().message();
  }
}

// Starts the monitor and up to `jobs` workers (as many as the system lets
// start, one at least), walks, and returns once they are all done. Gives
// the errno of a list that could not be opened or read; a scan without a
// thread gets `not_started` in its totals.
int walk_with_workers(Pipeline& pipeline, const ScanOptions& options, std::ostream& status,
                      const FileAccess& access, unsigned jobs, WalkState& state) {
  share_memory_pools_when_space_is_limited();
  std::vector<std::thread> watcher;
  std::string problem = start_thread(watcher, monitor, std::ref(pipeline), std::cref(options),
                                     std::ref(status), std::cref(access));
  std::vector<std::thread> workers;
  while (problem.empty() && workers.size() < jobs &&
         (workers.empty() || room_for_another_thread())) {
    problem = start_thread(workers, work, std::ref(pipeline), std::cref(options), std::cref(access),
                           std::span<const ContainerKind* const>(options.containers));
  }
  int list_error = 0;
  if (!workers.empty()) {
    {
      const std::lock_guard lock(pipeline.mutex);
      pipeline.jobs = static_cast<unsigned>(workers.size());  // fewer, where the system said so
    }
    try {
      list_error = walk_all(pipeline, options, access, state);
    } catch (const std::bad_alloc&) {
      ran_out_of_memory(pipeline);  // a listing too long for the memory allowed
    }
  } else {
    pipeline.totals.not_started = "cannot start the scan's threads: " + problem;
  }
  state.progress = nullptr;  // it holds the walk's own pending tasks
  {
    const std::lock_guard lock(pipeline.mutex);
    pipeline.walking = false;
    pipeline.task_ready.notify_all();
    if (stopping(access)) {
      pipeline.monitor_wake.notify_all();  // the walk saw the stop: the workers hear it now
    }
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
  {
    const std::lock_guard lock(pipeline.mutex);
    pipeline.finished = true;
    pipeline.monitor_wake.notify_all();
  }
  for (std::thread& thread : watcher) {
    thread.join();
  }
  return list_error;
}

// A list that could not be read gets an error record of its own, after the
// records of the paths it gave.
void record_list_error(Pipeline& pipeline, const ScanOptions& options, int list_error) {
  FileScan list{.record = error_record(options.files_from, list_error)};
  Slot slot;
  slot.html = take_evidence(pipeline.evidence, pipeline.submitted + 1, list.record, list.evidence,
                            slot.tally.extraction_failed);
  slot.text = format_record(list.record, options.format, pipeline.columns);
  take_pending(pipeline, slot);
}

// Writes the records still pending (after a stop, only until the grace
// period ends), and removes the extraction files of every record that did
// not go out. The workers are done.
void finish_output(Pipeline& pipeline) {
  {
    std::unique_lock lock(pipeline.mutex);
    write_pending(pipeline, lock);
    remove_unwritten_extractions(pipeline, true);
  }
  settle_sent(pipeline);
}

int stop_signal_of(const FileAccess& access) {
  return access.stop ? access.stop() : 0;
}

// The records' preamble (CSV's header) goes first; an output that will not
// take it fails the scan as any record's would.
void write_preamble(Pipeline& pipeline, const std::string& preamble, const FileAccess& access) {
  const std::size_t end = preamble.size();
  const OutputWrite written =
      write_records(pipeline.output, preamble, std::span(&end, preamble.empty() ? 0 : 1),
                    [&access] { return !stopping(access); });
  if (written.error != 0 || written.gave_up) {
    pipeline.stop = true;
    pipeline.totals.stopped_by = written.gave_up ? stop_signal_of(access) : 0;
    pipeline.totals.output_failed = written.error != 0;
    pipeline.totals.output_error = written.error;
    pipeline.totals.reader_gone = reader_went_away(written.error);
  }
}

// Completes the report and the DFXML with the run's facts; gives what kept
// them from being written, or empty.
std::string finish_scan_evidence(EvidenceOutputs& evidence, const ScanOptions& options,
                                 std::chrono::system_clock::time_point started,
                                 const ScanTotals& totals) {
  const auto epoch_seconds = [](std::chrono::system_clock::time_point time) {
    return static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count());
  };
  return finish_evidence(evidence, {.version = std::string("vauldry-scan ") + VAULDRY_VERSION,
                                    .command_line = options.command_line,
                                    .paths = options.paths,
                                    .images = options.images,
                                    .files_from = options.files_from,
                                    .extract_dir = options.extract_dir,
                                    .examiner = options.examiner,
                                    .case_id = options.case_id,
                                    .started = epoch_seconds(started),
                                    .ended = epoch_seconds(std::chrono::system_clock::now()),
                                    .totals = totals});
}

}  // namespace

ScanTotals scan(const ScanOptions& options, std::ostream& out, std::ostream& status,
                const FileAccess& access) {
  EvidenceOutputs evidence;
  ScanTotals totals;
  const std::uint64_t limit = descriptor_limit();
  const DescriptorBudget budget = scan_budget(options, limit);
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
  evidence.dfxml_columns = pipeline_columns;
  Pipeline pipeline(record_output(out, access), evidence, budget, pipeline_columns);
  pipeline.totals.known_sets = !options.known.names.empty();
  write_preamble(pipeline, format_preamble(options.format, pipeline_columns), access);
  WalkState state = walk_state(options, pipeline, budget.walk, evidence);
  const int list_error =
      pipeline.stop ? 0 : walk_with_workers(pipeline, options, status, access, budget.jobs, state);
  if (!pipeline.totals.not_started.empty()) {
    remove_unfinished_page(evidence);
    return pipeline.totals;
  }
  if (!pipeline.stop && list_error != 0 && pipeline.totals.stopped_by == 0) {
    record_list_error(pipeline, options, list_error);
  }
  finish_output(pipeline);  // the workers are done: the lock is the writer's alone
  totals = pipeline.totals;
  totals.skipped += state.skipped;  // and those of folders the workers walked
  totals.image_left_out = state.image_left_out;
  totals.images = state.images;
  totals.fat_zone = options.fat_zone;
  totals.seconds = seconds_since(pipeline);
  totals.report_problem = finish_scan_evidence(evidence, options, started, totals);
  if (!options.hashset_path.empty()) {
    // The digests of the findings that went out, whole or cut short by a stop.
    totals.hashset_problem =
        write_hashset(options.hashset_path, options.replace_report, std::move(pipeline.hashset));
  }
  return totals;
}

}  // namespace vauldry::scan
