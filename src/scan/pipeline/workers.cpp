#include "scan/pipeline/workers.h"

#include <algorithm>
#include <functional>
#include <new>
#include <utility>

#include "scan/file_scan.h"
#include "scan/sources/image_source.h"
#include "scan/sources/walk.h"
#include "scan/text/text.h"

namespace vauldry::scan {
namespace {

// Formats a scanned file's record into its slot, with its evidence, when
// the options report it.
void take_scan(Slot& slot, FileScan& scan, RecordNumber number, const ScanOptions& options,
               const RecordColumns& columns, const EvidenceOutputs& evidence) {
  slot.stopped = scan.stopped;
  if (slot.stopped) {
    return;  // no record, so no evidence either
  }
  // The digests were taken while the file was open: the record says the
  // --known set that holds one, before it is formatted or its evidence made.
  if (scan.record.hashes) {
    scan.record.known = known_set_of(options.known, *scan.record.hashes);
  }
  RecordTally& tally = slot.tally;
  tally.verdict = scan.record.verdict;
  if (scan.record.opinion) {
    tally.plausibility = scan.record.opinion->plausibility;
  }
  const bool finding_or_error =
      tally.verdict == TriageVerdict::hidden || tally.verdict == TriageVerdict::error;
  const bool likely_or_error =
      tally.verdict == TriageVerdict::error || tally.plausibility == Plausibility::likely;
  const bool reported = scan.examined && scan.reported &&
                        (!options.only_hidden || finding_or_error) &&
                        (!options.only_likely || likely_or_error);
  // Evidence only for what is reported: every extraction file, report
  // entry and file object has its record.
  if (wants_evidence(evidence) && reported) {
    slot.html =
        take_evidence(evidence, number, scan.record, scan.evidence, tally.extraction_failed);
    if (scan.record.extraction) {
      slot.extracted = scan.record.extraction->name;
    }
  }
  tally.bytes_read = scan.bytes_read;
  if (scan.image_kind != nullptr && images_supported()) {
    slot.notice =
        display_path(scan.record.path) + ": " + scan.image_kind + ": scan it with --image\n";
  }
  tally.examined = scan.examined && scan.record.verdict != TriageVerdict::error;
  tally.container = scan.opened;
  tally.member = scan.member && tally.examined;
  tally.left_out = scan.left_out;
  tally.bitmap = tally.examined && scan.record.header.signature;
  tally.known = tally.verdict == TriageVerdict::hidden && !scan.record.known.empty();
  if (reported && !options.hashset_path.empty() && tally.verdict == TriageVerdict::hidden &&
      scan.record.known.empty() && scan.record.hashes) {
    tally.hashset = finding_digests(*scan.record.hashes);
  }
  if (reported) {
    // Into the slot's own buffer, kept from the records it held before.
    append_record(slot.text, scan.record, options.format, columns);
  }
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
  bool walking_folder = false;  // the files of a folder found in place of a file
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
  take_pending(pipeline, slot);
  if (write_due(pipeline)) {
    write_pending(pipeline, lock);
  }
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
    return halted(pipeline) || (pipeline.written == worker.first + worker.at && !pipeline.writing);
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

// A task the walk gave: what the walk already said of it (a refusal, an
// error), or its scan.
FileScan scan_walk_task(Worker& worker, const WalkTask& walked) {
  if (walked.refusal != nullptr) {
    return {.record = refused_record(task_path(walked.task), walked.refusal)};
  }
  if (walked.error != 0) {
    return {.record = error_record(task_path(walked.task), walked.error)};
  }
  return scan_task(walked.task, worker.options.all, worker.access, worker.reads, &worker.expansion);
}

// A member's record, written now; false when the scan is stopping.
bool write_member(Worker& worker, FileScan& scan) {
  Pipeline& pipeline = worker.pipeline;
  if (scan.expanded || scan.stopped) {
    return !scan.stopped;
  }
  take_scan(worker.member, scan, {worker.batch[worker.at].position, ++worker.members},
            worker.options, pipeline.columns, pipeline.evidence);
  write_now(pipeline, worker.member);
  clear_slot(worker.member);
  return !halted(pipeline);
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
    FileScan scan =
        scan_task(task, worker.options.all, worker.access, worker.reads, &worker.expansion);
    return write_member(worker, scan);
  };
  const bool whole = members(yield) && !halted(pipeline);
  if (outermost) {
    worker.streaming = false;
    give_up_the_head(pipeline);
  }
  return whole;
}

// A folder found where the walk listed a file: walked then and there, its
// files' records in its place as a container's members are, so the output
// is the same for any number of jobs. One such walk at a time (the worker
// holds the writer's place), within its own share of the descriptors; a
// folder found in place of a file inside it is not walked, but said.
bool walk_folder_in_order(Worker& worker, const ScanTask& task, FileScan& folder) {
  Pipeline& pipeline = worker.pipeline;
  if (worker.walking_folder) {
    FileScan said{.record = refused_record(task_path(task),
                                           "became a folder during the walk; it was not walked")};
    return write_member(worker, said);
  }
  return expand_in_order(worker, folder, [&worker, &pipeline, &task](const YieldTask&) {
    WalkState state = walk_rules(worker.options, pipeline.evidence);
    state.max_open_directories = SWAPPED_FOLDER_DIRECTORIES;
    worker.walking_folder = true;
    const bool whole = walk_swapped_folder(task, state, worker.access, [&](WalkTask member) {
      if (pipeline.interrupted || pipeline.stop) {
        return false;
      }
      FileScan scan = scan_walk_task(worker, member);
      return write_member(worker, scan);
    });
    worker.walking_folder = false;
    const std::lock_guard lock(pipeline.mutex);
    pipeline.totals.skipped += state.skipped;  // its FIFOs, links and such, as the walk's
    return whole;
  });
}

void fill_slot(Worker& worker, Slot& slot) {
  const ScanOptions& options = worker.options;
  Pipeline& pipeline = worker.pipeline;
  FileScan scan = scan_walk_task(worker, slot.task);
  if (scan.expanded) {
    slot.stopped = scan.stopped;  // cut short: no record after it is written
    return;
  }
  take_scan(slot, scan, slot.position, options, pipeline.columns, pipeline.evidence);
}

void work_until_done(Pipeline& pipeline, const ScanOptions& options, const FileAccess& access,
                     std::span<const ContainerKind* const> containers) {
  Worker worker{.pipeline = pipeline, .options = options, .access = access};
  worker.reads = finding_reads(pipeline.evidence);
  worker.reads.hash_all = options.hash_all;
  worker.expansion = {.kinds = containers,
                      .options = &options.container,
                      .left_out =
                          [&pipeline](MemberLeftOut reason) {
                            const std::lock_guard lock(pipeline.mutex);
                            ++pipeline.totals.members_left_out[static_cast<std::size_t>(reason)];
                          },
                      .expand =
                          [&worker](FileScan& container, const auto& members) {
                            return expand_in_order(worker, container, members);
                          },
                      .walk_folder =
                          [&worker](const ScanTask& task, FileScan& folder) {
                            return walk_folder_in_order(worker, task, folder);
                          }};
  std::vector<Slot>& batch = worker.batch;
  std::unique_lock lock(pipeline.mutex);
  for (;;) {
    // The pending records are the writer's: looked at only when there is none.
    if (!pipeline.writing && pipeline.claimed == pipeline.submitted &&
        !pipeline.pending_records.empty()) {
      // Nothing to do until the walk (or a slow list, or a slow FIFO on
      // another worker) gives more: show what is finished so far.
      pipeline.writing = true;
      write_pending(pipeline, lock);
      pipeline.writing = false;
      write_finished(pipeline, lock);  // what finished while this one wrote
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

}  // namespace

void work(Pipeline& pipeline, const ScanOptions& options, const FileAccess& access,
          std::span<const ContainerKind* const> containers) {
  try {
    work_until_done(pipeline, options, access, containers);
  } catch (const std::bad_alloc&) {
    ran_out_of_memory(pipeline);
  }
}

}  // namespace vauldry::scan
