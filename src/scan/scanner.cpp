#include "scanner.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <thread>

#include "walk.h"

namespace vauldry::scan {
namespace {

constexpr const char* PROGRAM_NAME = "vauldry-scan";
constexpr std::size_t LIST_CHUNK_SIZE = 64 * 1024;
constexpr int LIST_POLL_MS = 100;
constexpr std::uint64_t MAX_CLAIM = 8;    // tasks a worker takes at once
constexpr std::size_t SUBMIT_BATCH = 32;  // tasks the walk hands over at once  // how often a
                                          // blocked list read looks at the stop flag

// One place in the reorder window: a task, then its formatted record.
struct Slot {
  WalkTask task;
  std::string text;
  TriageVerdict verdict = TriageVerdict::error;
  bool examined = false;
  bool bitmap = false;
  bool done = false;
};

// The reorder window between the walk and the workers: task `n` lives in
// slot n % size from when the walk submits it until its record is written,
// so memory stays bounded however large the tree. Whichever worker finishes
// the next record in walk order writes it, with every finished one after it.
struct Pipeline {
  Pipeline(std::ostream& output, unsigned workers, std::size_t window)
      : out(output), jobs(workers), slots(window) {}

  std::ostream& out;
  unsigned jobs;
  std::mutex mutex;
  std::condition_variable task_ready;
  std::condition_variable slot_free;
  std::vector<Slot> slots;
  std::uint64_t submitted = 0;
  std::uint64_t claimed = 0;
  std::uint64_t written = 0;
  bool walking = true;
  std::size_t idle = 0;       // workers waiting for tasks
  bool walk_waiting = false;  // the walk waits for the window to drain to half
  bool writing = false;       // a worker is writing records now
  bool unflushed = false;     // records written to `out` but not flushed
  bool stop = false;
  ScanTotals totals;
};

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
        lock, [&] { return pipeline.stop || in_window(pipeline) <= pipeline.slots.size() / 2; });
    pipeline.walk_waiting = false;
  }
  if (pipeline.stop) {
    return false;
  }
  for (WalkTask& task : pending) {
    Slot& slot = pipeline.slots[pipeline.submitted % pipeline.slots.size()];
    slot = Slot{};
    slot.task = std::move(task);
    ++pipeline.submitted;
  }
  // Wake just enough idle workers for the batch; busy ones come back for more.
  const std::size_t wanted = (pending.size() + MAX_CLAIM - 1) / MAX_CLAIM;
  for (std::size_t i = 0; i < std::min<std::size_t>(wanted, pipeline.idle); ++i) {
    pipeline.task_ready.notify_one();
  }
  pending.clear();
  return true;
}

void fill_slot(Slot& slot, const ScanOptions& options, const FileAccess& access) {
  const FileScan scan = slot.task.error != 0
                            ? FileScan{.record = error_record(slot.task.task.path, slot.task.error)}
                            : scan_task(slot.task.task, options.all, access);
  slot.verdict = scan.record.verdict;
  slot.examined = scan.examined && scan.record.verdict != TriageVerdict::error;
  slot.bitmap = slot.examined && scan.record.header.signature;
  const bool finding_or_error =
      slot.verdict == TriageVerdict::hidden || slot.verdict == TriageVerdict::error;
  const bool reported =
      scan.examined && scan.reported && (!options.only_hidden || finding_or_error);
  if (reported) {
    slot.text = format_record(scan.record, options.format);
  }
}

void count(ScanTotals& totals, const Slot& slot) {
  totals.examined += slot.examined ? 1 : 0;
  totals.bitmaps += slot.bitmap ? 1 : 0;
  totals.hidden += slot.verdict == TriageVerdict::hidden ? 1 : 0;
  totals.errors += slot.verdict == TriageVerdict::error ? 1 : 0;
}

// Called with the lock held, outside the lock writes `text` (and flushes
// when asked); a failed write stops the whole scan.
void write_unlocked(Pipeline& pipeline, std::unique_lock<std::mutex>& lock, const std::string& text,
                    bool flush) {
  lock.unlock();
  pipeline.out << text;
  if (flush) {
    pipeline.out.flush();
  }
  const bool failed = !pipeline.out;
  const int error_number = errno;
  lock.lock();
  pipeline.unflushed = !flush && !failed;
  if (failed && !pipeline.stop) {
    pipeline.stop = true;
    pipeline.totals.output_failed = true;
    pipeline.totals.output_error = error_number;  // errno is the writing thread's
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
  for (;;) {
    std::string batch;
    while (!pipeline.stop && pipeline.written < pipeline.submitted) {
      Slot& slot = pipeline.slots[pipeline.written % pipeline.slots.size()];
      if (!slot.done) {
        break;
      }
      batch += slot.text;
      count(pipeline.totals, slot);
      slot = Slot{};
      ++pipeline.written;
    }
    if (pipeline.walk_waiting && in_window(pipeline) <= pipeline.slots.size() / 2) {
      pipeline.slot_free.notify_one();
    }
    if (batch.empty() || pipeline.stop) {
      break;
    }
    write_unlocked(pipeline, lock, batch, false);
  }
  pipeline.writing = false;
}

void work(Pipeline& pipeline, const ScanOptions& options, const FileAccess& access) {
  std::unique_lock lock(pipeline.mutex);
  for (;;) {
    if (pipeline.claimed == pipeline.submitted && pipeline.unflushed && !pipeline.writing) {
      // Nothing to do until the walk (or a slow list, or a slow FIFO on
      // another worker) gives more: show what is written so far.
      pipeline.writing = true;
      write_unlocked(pipeline, lock, {}, true);
      pipeline.writing = false;
      write_finished(pipeline, lock);  // what finished while this one flushed
    }
    ++pipeline.idle;
    pipeline.task_ready.wait(lock, [&] {
      return pipeline.stop || pipeline.claimed < pipeline.submitted || !pipeline.walking;
    });
    --pipeline.idle;
    if (pipeline.stop || pipeline.claimed == pipeline.submitted) {
      return;  // stopped, or the walk is over and every task taken
    }
    // A few tasks at a time, fewer when there are few: the lock is taken
    // twice per batch, not per file.
    const std::uint64_t first = pipeline.claimed;
    const std::uint64_t take =
        std::clamp<std::uint64_t>((pipeline.submitted - first) / pipeline.jobs, 1, MAX_CLAIM);
    pipeline.claimed += take;
    std::vector<Slot> batch(take);
    for (std::uint64_t i = 0; i < take; ++i) {
      batch[i].task = std::move(pipeline.slots[(first + i) % pipeline.slots.size()].task);
    }
    lock.unlock();
    for (Slot& slot : batch) {
      fill_slot(slot, options, access);
      slot.done = true;
    }
    lock.lock();
    for (std::uint64_t i = 0; i < take; ++i) {
      pipeline.slots[(first + i) % pipeline.slots.size()] = std::move(batch[i]);
    }
    if (pipeline.slots[pipeline.written % pipeline.slots.size()].done) {
      write_finished(pipeline, lock);
    }
  }
}

// Passes each path of a list to `take`, as the list arrives; reads with a
// timeout so a stop is seen even while the list's writer is silent.
bool read_path_list(int fd, char separator, Pipeline& pipeline,
                    const std::function<bool(std::string)>& take,
                    const std::function<bool()>& hand_over) {
  std::string pending;
  std::vector<char> chunk(LIST_CHUNK_SIZE);
  for (;;) {
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    {
      const std::lock_guard lock(pipeline.mutex);
      if (pipeline.stop) {
        return false;
      }
    }
    if (poll(&ready, 1, LIST_POLL_MS) == 0) {
      continue;
    }
    const ssize_t got = read(fd, chunk.data(), chunk.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    pending.append(chunk.data(), static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find(separator, start)) != std::string::npos;
         start = end + 1) {
      if (end > start && !take(pending.substr(start, end - start))) {
        return false;
      }
    }
    pending.erase(0, start);
    if (!hand_over()) {  // before waiting for more of the list
      return false;
    }
  }
  return pending.empty() || take(pending);
}

// The walk: named paths first, then the list. Gives the errno of a list that
// could not be opened.
int walk_all(Pipeline& pipeline, const ScanOptions& options, const FileAccess& access,
             WalkState& state) {
  std::vector<WalkTask> pending;
  const auto hand_over = [&] { return pending.empty() || submit(pipeline, pending); };
  const EmitTask emit = [&](WalkTask task) {
    pending.push_back(std::move(task));
    return pending.size() < SUBMIT_BATCH || hand_over();
  };
  const auto expand = [&](const std::string& path) {
    return expand_named_path(path, state, access, emit);
  };
  for (const std::string& path : options.paths) {
    if (!expand(path)) {
      return 0;
    }
  }
  if (!hand_over() || options.files_from.empty()) {
    return 0;
  }
  const bool from_stdin = options.files_from == "-";
  const int fd = from_stdin ? 0 : open(options.files_from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return errno;
  }
  if (read_path_list(fd, options.null_separated ? '\0' : '\n', pipeline, expand, hand_over)) {
    hand_over();
  }
  if (!from_stdin) {
    close(fd);
  }
  return 0;
}

int usage_error(std::ostream& err, const std::string& message) {
  err << PROGRAM_NAME << ": " << message << "\nRun with --help for more information.\n";
  return EXIT_TROUBLE;
}

}  // namespace

ScanTotals scan(const ScanOptions& options, std::ostream& out, const FileAccess& access) {
  out << format_preamble(options.format);
  const unsigned jobs = std::max(1u, options.jobs);
  Pipeline pipeline(out, jobs, std::max<std::size_t>(64, std::size_t{16} * jobs));
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < jobs; ++i) {
    workers.emplace_back(work, std::ref(pipeline), std::cref(options), std::cref(access));
  }
  WalkState state;
  state.follow = options.follow;
  const int list_error = walk_all(pipeline, options, access, state);
  {
    const std::lock_guard lock(pipeline.mutex);
    pipeline.walking = false;
    pipeline.task_ready.notify_all();
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
  ScanTotals totals = pipeline.totals;
  totals.skipped = state.skipped;
  if (!totals.output_failed && list_error != 0) {
    out << format_record(error_record(options.files_from, list_error), options.format);
    totals.errors += 1;
  }
  if (!totals.output_failed && !out.flush()) {
    totals.output_failed = true;
    totals.output_error = errno;
  }
  return totals;
}

int run_scanner(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                const FileAccess& access) {
  ScanOptions options;
  std::string format = "text";
  CLI::App app{"Triage BMP pictures for data hidden by Vauldry: two small reads per file.",
               PROGRAM_NAME};
  app.add_option("PATH", options.paths, "files and directories to scan (directories recursively)");
  app.add_option("--files-from", options.files_from,
                 "read more paths from FILE, one per line (- for standard input)")
      ->type_name("FILE");
  app.add_flag("-0,--null", options.null_separated, "the --files-from list is NUL-separated");
  app.add_flag("--all", options.all, "also report walked files that do not start with BM");
  app.add_flag("--only-hidden", options.only_hidden,
               "report only the findings (and paths that could not be scanned)");
  app.add_flag("-L,--follow", options.follow, "follow symbolic links in directory walks");
  app.add_option("--format", format, "text (default), jsonl or csv")
      ->check(CLI::IsMember({"text", "jsonl", "csv"}));
  app.add_option("-j,--jobs", options.jobs, "files analysed at once")
      ->check(CLI::Range(1u, 1024u))
      ->capture_default_str();
  app.set_version_flag("--version", std::string(PROGRAM_NAME) + " " + VAULDRY_VERSION);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int status = app.exit(error, out, err);
    return status == 0 ? EXIT_CLEAN : EXIT_TROUBLE;
  }
  if (options.paths.empty() && options.files_from.empty()) {
    return usage_error(err, "no path given (PATH... or --files-from FILE)");
  }
  options.format = format == "jsonl" ? OutputFormat::jsonl
                   : format == "csv" ? OutputFormat::csv
                                     : OutputFormat::text;

  const ScanTotals totals = scan(options, out, access);
  if (totals.output_failed) {
    // A reader that went away (| head) ends the run quietly.
    if (totals.output_error != EPIPE) {
      err << PROGRAM_NAME << ": cannot write output";
      if (totals.output_error != 0) {
        err << ": " << error_text(totals.output_error);
      }
      err << std::endl;
    }
    return EXIT_TROUBLE;
  }
  if (totals.hidden > 0) {
    return EXIT_FOUND;
  }
  return totals.errors > 0 ? EXIT_TROUBLE : EXIT_CLEAN;
}

}  // namespace vauldry::scan
