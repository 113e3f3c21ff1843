// How many jobs, folders and slots a scan can have within the open-file
// limit (scanner.h says how the descriptors are shared).
#include <algorithm>
#include <vector>

#include "scan/pipeline/window.h"
#include "scan/scanner.h"
#include "scan/sources/image_source.h"

namespace vauldry::scan {

HeldDescriptors held_descriptors(const ScanOptions& options) {
  // The standard streams, and a few the libraries open for themselves.
  constexpr std::uint64_t ALWAYS = 3 + 4;
  HeldDescriptors held{.held = ALWAYS + SWAPPED_FOLDER_DIRECTORIES + 2};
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

}  // namespace vauldry::scan
