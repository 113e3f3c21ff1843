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
constexpr int LIST_POLL_MS = 100;  // how often a blocked list read looks at the stop flag

// One place in the reorder window: a task, then its formatted record.
struct Slot {
  WalkTask task;
  std::string text;
  TriageVerdict verdict = TriageVerdict::error;
  bool examined = false;
  bool bitmap = false;
  bool reported = false;
  bool done = false;
};

// The reorder window between the walk, the workers and the writer: task
// `n` lives in slot n % size from when the walk submits it until the writer
// has written it, so memory stays bounded however large the tree.
struct Pipeline {
  std::mutex mutex;
  std::condition_variable task_ready;
  std::condition_variable slot_free;
  std::condition_variable record_ready;
  std::vector<Slot> slots;
  std::uint64_t submitted = 0;
  std::uint64_t claimed = 0;
  std::uint64_t written = 0;
  bool walking = true;
  std::atomic<bool> stop{false};
};

bool submit(Pipeline& pipeline, WalkTask task) {
  std::unique_lock lock(pipeline.mutex);
  pipeline.slot_free.wait(lock, [&] {
    return pipeline.stop || pipeline.submitted - pipeline.written < pipeline.slots.size();
  });
  if (pipeline.stop) {
    return false;
  }
  Slot& slot = pipeline.slots[pipeline.submitted % pipeline.slots.size()];
  slot = Slot{};
  slot.task = std::move(task);
  ++pipeline.submitted;
  pipeline.task_ready.notify_one();
  return true;
}

void finish_walk(Pipeline& pipeline) {
  const std::lock_guard lock(pipeline.mutex);
  pipeline.walking = false;
  pipeline.task_ready.notify_all();
  pipeline.record_ready.notify_all();
}

void stop_all(Pipeline& pipeline) {
  const std::lock_guard lock(pipeline.mutex);
  pipeline.stop = true;
  pipeline.task_ready.notify_all();
  pipeline.slot_free.notify_all();
  pipeline.record_ready.notify_all();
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
  slot.reported = scan.examined && scan.reported && (!options.only_hidden || finding_or_error);
  if (slot.reported) {
    slot.text = format_record(scan.record, options.format);
  }
}

void work(Pipeline& pipeline, const ScanOptions& options, const FileAccess& access) {
  std::unique_lock lock(pipeline.mutex);
  for (;;) {
    pipeline.task_ready.wait(lock, [&] {
      return pipeline.stop || pipeline.claimed < pipeline.submitted || !pipeline.walking;
    });
    if (pipeline.stop || pipeline.claimed == pipeline.submitted) {
      return;  // stopped, or the walk is over and every task taken
    }
    const std::uint64_t number = pipeline.claimed++;
    Slot slot;
    slot.task = std::move(pipeline.slots[number % pipeline.slots.size()].task);
    lock.unlock();
    fill_slot(slot, options, access);
    slot.done = true;
    lock.lock();
    pipeline.slots[number % pipeline.slots.size()] = std::move(slot);
    if (number == pipeline.written) {
      pipeline.record_ready.notify_one();
    }
  }
}

// Passes each path of a list to `take`, as the list arrives; reads with a
// timeout so a stop is seen even while the list's writer is silent.
bool read_path_list(int fd, char separator, const Pipeline& pipeline,
                    const std::function<bool(std::string)>& take) {
  std::string pending;
  std::vector<char> chunk(LIST_CHUNK_SIZE);
  for (;;) {
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    if (pipeline.stop) {
      return false;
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
  }
  return pending.empty() || take(pending);
}

// The walk's thread: named paths first, then the list.
void walk_all(Pipeline& pipeline, const ScanOptions& options, const FileAccess& access,
              WalkState& state, int& list_error) {
  const EmitTask emit = [&pipeline](WalkTask task) { return submit(pipeline, std::move(task)); };
  const auto expand = [&](const std::string& path) {
    return expand_named_path(path, state, access, emit);
  };
  bool going_on = true;
  for (const std::string& path : options.paths) {
    going_on = going_on && expand(path);
  }
  if (going_on && !options.files_from.empty()) {
    const bool from_stdin = options.files_from == "-";
    const int fd = from_stdin ? 0 : open(options.files_from.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      list_error = errno;
    } else {
      read_path_list(fd, options.null_separated ? '\0' : '\n', pipeline, expand);
      if (!from_stdin) {
        close(fd);
      }
    }
  }
  finish_walk(pipeline);
}

void count(ScanTotals& totals, const Slot& slot) {
  totals.examined += slot.examined ? 1 : 0;
  totals.bitmaps += slot.bitmap ? 1 : 0;
  totals.hidden += slot.verdict == TriageVerdict::hidden ? 1 : 0;
  totals.errors += slot.verdict == TriageVerdict::error ? 1 : 0;
}

// Writes records in walk order as they complete; flushes whenever the next
// one is not ready yet, so a slow list still shows its records at once.
void write_records(Pipeline& pipeline, std::ostream& out, ScanTotals& totals) {
  std::unique_lock lock(pipeline.mutex);
  for (;;) {
    const auto next_done = [&] {
      return pipeline.written < pipeline.submitted &&
             pipeline.slots[pipeline.written % pipeline.slots.size()].done;
    };
    if (!next_done()) {
      lock.unlock();
      out.flush();
      lock.lock();
      if (!out) {
        totals.output_failed = true;
        return;
      }
    }
    pipeline.record_ready.wait(lock, [&] {
      return pipeline.stop || next_done() ||
             (!pipeline.walking && pipeline.written == pipeline.submitted);
    });
    if (pipeline.stop || !next_done()) {
      return;
    }
    Slot& slot = pipeline.slots[pipeline.written % pipeline.slots.size()];
    const std::string text = std::move(slot.text);
    count(totals, slot);
    slot.done = false;
    ++pipeline.written;
    pipeline.slot_free.notify_one();
    lock.unlock();
    out << text;
    lock.lock();
  }
}

int usage_error(std::ostream& err, const std::string& message) {
  err << PROGRAM_NAME << ": " << message << "\nRun with --help for more information.\n";
  return EXIT_TROUBLE;
}

}  // namespace

ScanTotals scan(const ScanOptions& options, std::ostream& out, const FileAccess& access) {
  ScanTotals totals;
  out << format_preamble(options.format);
  Pipeline pipeline;
  const unsigned jobs = std::max(1u, options.jobs);
  pipeline.slots.resize(std::max<std::size_t>(64, std::size_t{16} * jobs));
  WalkState state;
  state.follow = options.follow;
  int list_error = 0;
  std::thread walker(walk_all, std::ref(pipeline), std::cref(options), std::cref(access),
                     std::ref(state), std::ref(list_error));
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < jobs; ++i) {
    workers.emplace_back(work, std::ref(pipeline), std::cref(options), std::cref(access));
  }
  write_records(pipeline, out, totals);
  stop_all(pipeline);
  walker.join();
  for (std::thread& worker : workers) {
    worker.join();
  }
  if (list_error != 0 && !totals.output_failed) {
    const ScanRecord failed = error_record(options.files_from, list_error);
    out << format_record(failed, options.format) << std::flush;
    totals.errors += 1;
    totals.output_failed = !out;
  }
  totals.skipped = state.skipped;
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

  const int saved_errno = errno;
  errno = 0;
  const ScanTotals totals = scan(options, out, access);
  if (totals.output_failed) {
    // A reader that went away (| head) ends the run quietly.
    const int error_number = errno;
    if (error_number != EPIPE) {
      err << PROGRAM_NAME << ": cannot write output";
      if (error_number != 0) {
        err << ": " << error_text(error_number);
      }
      err << std::endl;
    }
    return EXIT_TROUBLE;
  }
  errno = saved_errno;
  if (totals.hidden > 0) {
    return EXIT_FOUND;
  }
  return totals.errors > 0 ? EXIT_TROUBLE : EXIT_CLEAN;
}

}  // namespace vauldry::scan
