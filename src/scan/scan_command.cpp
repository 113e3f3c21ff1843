// The command line of vauldry-scan: options, the summary, the exit status.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <filesystem>
#include <ostream>
#include <string_view>
#include <system_error>
#include <utility>

#include "scan/evidence/evidence.h"
#include "scan/scanner.h"
#include "scan/sources/image_source.h"

namespace vauldry::scan {
namespace {

constexpr const char* PROGRAM_NAME = "vauldry-scan";

// States the same statuses that exit_status and run_scanner return, so a change to either belongs
// here too.
constexpr const char* HELP_FOOTER =
    "Verdicts: not-bmp, not-24-bit, truncated, none, zero-length, hidden (the only\n"
    "finding), error. Exit status: 0 nothing hidden found, 1 at least one hidden,\n"
    "2 a path not scanned, a usage error, or output or evidence not written; 130\n"
    "or 143 after SIGINT or SIGTERM. See vauldry-scan(1).";

// Hands back the status, so a caller can print the message and return in one statement.
int usage_error(std::ostream& err, const std::string& message) {
  err << PROGRAM_NAME << ": " << message << "\nRun with --help for more information.\n";
  return EXIT_TROUBLE;
}

// The first condition that holds decides, so the order is the ranking: lost output, a signal,
// evidence not written, a bad image, findings, then paths not scanned. A scan with 3 findings and
// 2 unreadable paths gives EXIT_FOUND; let one extraction fail as well and it gives EXIT_TROUBLE.
int exit_status(const ScanTotals& totals) {
  if (totals.output_failed || totals.out_of_memory) {
    return EXIT_TROUBLE;
  }
  if (totals.stopped_by != 0) {
    // The shell's convention for a process ended by a signal: SIGINT is 2 and gives 130, SIGTERM
    // is 15 and gives 143.
    return 128 + totals.stopped_by;
  }
  if (!totals.report_problem.empty() || !totals.hashset_problem.empty() ||
      totals.extraction_failures > 0) {
    return EXIT_TROUBLE;  // evidence asked for was not written
  }
  for (const ImageFacts& image : totals.images) {
    if (!image.problem.empty()) {
      return EXIT_TROUBLE;  // an image that failed --verify, findings or not
    }
  }
  if (totals.hidden > 0) {
    return EXIT_FOUND;
  }
  return totals.errors > 0 ? EXIT_TROUBLE : EXIT_CLEAN;
}

// What the command line gave, before its checks and conversions.
struct CommandLine {
  // Most options are bound straight to fields in here, so the parse fills them. The plain words
  // below are held apart until check_options turns them into enum values, a zone or loaded sets.
  ScanOptions options;
  std::string format = "text";
  std::string image_type;
  std::string fat_timezone;
  std::vector<std::string> known_sets;  // --known files, read once the rest is checked
  bool quiet = false;
  bool summary = false;
  // The options that mean something only with another, and those others.
  const CLI::Option* image = nullptr;
  // The CLI::App owns the options these pointers name. They are null until the add functions have
  // run, and check_options dereferences them without a test, so it must come after define_options
  // and while the app still lives.
  const CLI::Option* image_type_option = nullptr;
  const CLI::Option* carve = nullptr;
  const CLI::Option* carve_align = nullptr;
  const CLI::Option* fat_timezone_option = nullptr;
  const CLI::Option* verify = nullptr;
  const CLI::Option* examiner = nullptr;
  const CLI::Option* case_id = nullptr;
  const CLI::Option* parent = nullptr;
  const CLI::Option* no_snapshots = nullptr;
  const CLI::Option* recovery_password = nullptr;
  const CLI::Option* startup_key = nullptr;
  // Holds the negative form that the flag sets; check_options stores its opposite in the layer
  // options.
  bool no_snapshots_flag = false;
};

// Files that hold files: whether they are opened, and what they may cost.
void add_container_options(CLI::App& app, CommandLine& given) {
  ContainerLimits& limits = given.options.container.limits;
  // The options stay accepted in a build without container support; the help text of
  // --no-containers is where the user is told.
  const std::string unavailable =
      containers_supported() ? "" : std::string(" (") + CONTAINERS_UNAVAILABLE + ")";
  app.add_flag("--no-containers", given.options.no_containers,
               "do not open archives, compressed files, documents and mail; scan them as files" +
                   unavailable);
  // An option bound to a vector would otherwise go on taking the words after its value. With extra
  // arguments off, "--password WORD PATH" leaves PATH to be scanned, and a second password needs a
  // second --password.
  app.add_option("--password", given.options.container.passwords,
                 "a password for encrypted members of archives and for encrypted volumes "
                 "(APFS, BitLocker), tried in turn; repeatable")
      ->type_name("WORD")
      ->allow_extra_args(false);
  // The empty description keeps the validator's own range text out of --help, where the sentence
  // above already gives the limits.
  app.add_option("--max-depth", limits.depth,
                 "open containers nested at most N deep (1 to 64; default 8)")
      ->check(CLI::Range(1u, 64u).description(""))
      ->type_name("N");
  // The shifted 1 must be 64 bits wide: a plain int cannot be shifted by 62.
  app.add_option("--max-expanded", limits.expanded_bytes,
                 "decode at most N bytes from the containers of one file (default 64 GiB)")
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1} << 62).description(""))
      ->type_name("N");
  app.add_option("--max-ratio", limits.ratio,
                 "give up a member over 1 MiB that decodes to more than N times its stored "
                 "bytes (default 1000)")
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1} << 40).description(""))
      ->type_name("N");
  app.add_option("--max-members", limits.members,
                 "open at most N members of one container (default 1000000)")
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1} << 40).description(""))
      ->type_name("N");
}

// What is scanned: paths, images and lists. Their order is the order of --help.
void add_source_options(CLI::App& app, CommandLine& given) {
  ScanOptions& options = given.options;
  // A name without dashes makes this the positional argument, which collects the words that no
  // option took.
  app.add_option("PATH", options.paths, "files and directories to scan (directories recursively)");
  given.image =
      app.add_option("--image", options.images,
                     "scan the file systems in disk image IMAGE (raw, split raw, E01, VMDK, VHD, "
                     "VHDX, qcow2), "
                     "deleted files included; repeatable")
          ->type_name("IMAGE")
          ->allow_extra_args(false);
  // Options that mean something only with another are checked after the
  // parse, so --help lays them out as it does the others.
  given.image_type_option =
      app.add_option("--image-type", given.image_type,
                     "with --image: read every image as this kind, whatever its first bytes say")
          ->check(CLI::IsMember({"raw", "ewf", "vmdk", "vhd", "vhdx", "qcow2"}).description(""))
          ->type_name("raw|ewf|vmdk|vhd|vhdx|qcow2");
  given.parent = app.add_option("--parent", options.layers.parents,
                                "with --image: the parent of a differencing VHD or VHDX, or a "
                                "qcow2 disk's backing file, when it is not beside the disk "
                                "under the name the disk stores; repeatable")
                     ->type_name("FILE")
                     ->allow_extra_args(false);
  // Bound to a flag in CommandLine, not to the scan options, because the scan wants to know
  // whether to walk snapshots and the flag says the reverse.
  given.no_snapshots = app.add_flag(
      "--no-snapshots", given.no_snapshots_flag,
      "with --image: do not walk the shadow copies of NTFS volumes, only the live volumes");
  given.recovery_password =
      app.add_option("--recovery-password", options.layers.recovery_password,
                     "with --image: the recovery password of BitLocker volumes (48 digits)")
          ->type_name("DIGITS");
  given.startup_key =
      app.add_option("--startup-key", options.layers.startup_key,
                     "with --image: the startup key file (.BEK) of BitLocker volumes")
          ->type_name("FILE");
  given.carve =
      app.add_flag("--carve", options.carve.enabled,
                   "with --image: also find pictures by their bytes in free space and where no "
                   "file system is recognised");
  given.carve_align =
      app.add_option("--carve-align", options.carve.align,
                     "with --carve: look for a picture's start at multiples of N bytes (1 to "
                     "2^30; default 512)")
          ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1} << 30).description(""))
          ->type_name("N");
  // The name is not looked up during the parse: check_options hands it to use_fat_timezone, and
  // does so just when an image is given.
  given.fat_timezone_option =
      app.add_option("--fat-timezone", given.fat_timezone,
                     "with --image: the zone FAT's local times were written in (an IANA name "
                     "such as Europe/Berlin, or UTC; default: this computer's)")
          ->type_name("ZONE");
  app.add_option("--files-from", options.files_from,
                 "read more paths from FILE, one per line (- for standard input)")
      ->type_name("FILE");
  app.add_flag("-0,--null", options.null_separated, "the --files-from list is NUL-separated");
  add_container_options(app, given);
}

// What is reported and written, and how: after the sources in --help.
void add_report_options(CLI::App& app, CommandLine& given) {
  ScanOptions& options = given.options;
  app.add_flag("--all", options.all, "also report walked files that do not start with BM");
  app.add_flag("--only-hidden", options.only_hidden,
               "report only the findings (and paths that could not be scanned)");
  app.add_flag("--only-likely", options.only_likely,
               "report only the findings whose second opinion is likely (and paths that could "
               "not be scanned)");
  app.add_flag("-L,--follow", options.follow, "follow symbolic links in directory walks");
  app.add_flag("-x,--one-file-system", options.one_file_system,
               "do not walk into directories on other file systems than the named one");
  app.add_option("--format", given.format,
                 "text (default), jsonl, csv or body (a bodyfile for mactime -b)")
      ->check(CLI::IsMember({"text", "jsonl", "csv", "body"}));
  app.add_option("-j,--jobs", options.jobs, "files analysed at once (1 to 1024; default 16)")
      ->check(CLI::Range(1u, 1024u).description(""))
      ->type_name("N");
  app.add_option("--extract", options.extract_dir,
                 "write each finding's hidden bytes to a new file in DIR (created if missing)")
      ->type_name("DIR");
  app.add_option("--report", options.report_path,
                 "write an HTML report with the findings' pictures to FILE")
      ->type_name("FILE");
  app.add_option("--dfxml", options.dfxml_path,
                 "write the scan as Digital Forensics XML to FILE: the run, each image, a file "
                 "object per record")
      ->type_name("FILE");
  // The pointer is kept so that check_options can ask whether the option was given at all, which
  // an empty string would not tell.
  given.examiner = app.add_option("--examiner", options.examiner,
                                  "with --report or --dfxml: who ran the scan, for the case record")
                       ->type_name("NAME");
  given.case_id = app.add_option("--case", options.case_id,
                                 "with --report or --dfxml: the case the scan belongs to")
                      ->type_name("ID");
  app.add_flag("--force", options.replace_report,
               "let --report, --dfxml and --hashset replace an existing file (a regular file, "
               "outside what is scanned)");
  given.verify = app.add_flag(
      "--verify", options.verify,
      "with --image: read each image's whole media once, its MD5, SHA-1 and SHA-256 checked "
      "against the digests an E01 stores (a mismatch is an error)");
  app.add_flag("--hash-all", options.hash_all,
               "MD5, SHA-1 and SHA-256 of every reported file, not only of findings (each read "
               "whole)");
  // The parse gathers file names here and reads none of them; loading waits until the other checks
  // have passed.
  app.add_option("--known", given.known_sets,
                 "a hash set of known files (one MD5, SHA-1 or SHA-256 a line, or an NSRL RDS "
                 "file): a record whose digest it holds says the set's name; repeatable")
      ->type_name("FILE")
      ->allow_extra_args(false);
  app.add_option("--hashset", options.hashset_path,
                 "write the digests of the findings in no --known set to FILE.md5.txt and "
                 "FILE.sha256.txt, one a line, for hfind and Autopsy")
      ->type_name("FILE");
  app.add_flag("-q,--quiet", given.quiet, "no status line and no summary on a terminal");
  app.add_flag("--summary", given.summary,
               "print the summary on standard error even when not a terminal");
}

// The whole command line, as --help shows it.
void define_options(CLI::App& app, CommandLine& given) {
  app.footer(HELP_FOOTER);
  // "/mnt/image" and "/tmp/x" are paths, on Windows too, never "/option"s.
  app.allow_windows_style_options(false);
  // The sources must be added before the report options, as --help lists options in the order they
  // were added.
  add_source_options(app, given);
  add_report_options(app, given);
  app.set_version_flag("--version", std::string(PROGRAM_NAME) + " " + VAULDRY_VERSION);
}

// Refuses destinations that would lose evidence or a named path; an image
// set's files (and the names its later segments would take) matter only to
// --report and --dfxml, so only they are listed.
std::string refuse_evidence(const ScanOptions& options,
                            const std::vector<std::string>& known_sets) {
  std::vector<std::string> image_files;
  // --hashset counts here as well as --report and --dfxml, since it too writes to a path the user
  // names. Without any of the three the image sets are not listed, which saves the work.
  if (!options.report_path.empty() || !options.dfxml_path.empty() ||
      !options.hashset_path.empty()) {
    for (const std::string& image : options.images) {
      for (std::string& file : image_set_files(image)) {
        image_files.push_back(std::move(file));
      }
    }
  }
  // Gives the first image whose set would take `path` as one of its segments, or an empty string
  // if there is none. It covers names that need not exist yet, which a list of present files
  // cannot do.
  const auto joined_set = [&options](const std::string& path) {
    for (const std::string& image : options.images) {
      if (takes_segment_name(image, path)) {
        return image;
      }
    }
    return std::string{};
  };
  std::vector<std::string> hashset_files;
  // Without hash set support the list stays empty, and check_options refuses --hashset itself a
  // few steps later.
  if (!options.hashset_path.empty() && hash_sets_supported()) {
    for (const std::string& file : hashset_paths(options.hashset_path)) {
      hashset_files.push_back(file);
    }
  }
  return refuse_evidence_paths({.extract_dir = options.extract_dir,
                                .report_path = options.report_path,
                                .replace_report = options.replace_report,
                                .dfxml_path = options.dfxml_path,
                                .hashset_files = std::move(hashset_files),
                                .known_sets = known_sets},
                               options.paths, image_files, joined_set);
}

// Whether `path` names a regular file (a FIFO or a device would hold the
// scan at its first read).
bool regular_file(const std::string& path) {
  // The overload with an error code does not throw for a failed lookup, so a missing or
  // unreachable path simply gives false. Symbolic links are followed: a link to a regular file
  // passes.
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// What is wrong with the layers' options, or empty: the files named must be
// regular files, and a recovery password is 48 digits in eight groups.
std::string check_layer_options(const LayerOptions& layers) {
  for (const std::string& parent : layers.parents) {
    if (!regular_file(parent)) {
      return "--parent " + parent + ": not a regular file";
    }
  }
  if (!layers.startup_key.empty() && !regular_file(layers.startup_key)) {
    return "--startup-key " + layers.startup_key + ": not a regular file";
  }
  const std::string& digits = layers.recovery_password;
  // Eight groups of six digits and the seven dashes between them make 8 * 7 - 1 = 55 characters.
  bool shaped = digits.size() == 8 * 7 - 1;
  for (std::size_t i = 0; shaped && i < digits.size(); ++i) {
    // Every seventh character is a dash: indexes 6, 13 and so on to 48. The last index, 54, leaves
    // remainder 5 and so must be a digit. The loop ends at the first character out of place,
    // because `shaped` is part of its condition.
    shaped = i % 7 == 6 ? digits[i] == '-' : digits[i] >= '0' && digits[i] <= '9';
  }
  // An empty string stands for no password and is let through, though its size fails the test
  // above.
  if (!digits.empty() && !shaped) {
    return "--recovery-password: 48 digits in eight groups of six, joined by '-'";
  }
  return {};
}

// Checks the parsed options against each other and converts the ones given
// as words into `given.options`; gives the usage error, or empty.
std::string check_options(CommandLine& given) {
  // Works on the options in place, and later steps rely on earlier ones: a problem returned midway
  // leaves the conversions half done, so the options must not be used after an error.
  ScanOptions& options = given.options;
  // Each pair is an option and the one it depends on. Giving --carve-align without --carve yields
  // "--carve-align needs --carve". A new option of this sort needs its pointer in CommandLine and
  // a pair here.
  for (const auto& [option, needed] :
       {std::pair{given.image_type_option, given.image},
        std::pair{given.fat_timezone_option, given.image}, std::pair{given.verify, given.image},
        std::pair{given.carve_align, given.carve}, std::pair{given.parent, given.image},
        std::pair{given.no_snapshots, given.image}, std::pair{given.recovery_password, given.image},
        std::pair{given.startup_key, given.image}}) {
    if (option->count() > 0 && needed->count() == 0) {
      return option->get_name() + " needs " + needed->get_name();
    }
  }
  // Either of two outputs satisfies these options, so they do not fit the table of pairs above.
  for (const CLI::Option* option : {given.examiner, given.case_id}) {
    if (option->count() > 0 && options.report_path.empty() && options.dfxml_path.empty()) {
      return option->get_name() + " needs --report or --dfxml";
    }
  }
  // Looks at what was named, not at what it holds: an empty --files-from list still passes here.
  if (options.paths.empty() && options.files_from.empty() && options.images.empty()) {
    return "no path given (PATH..., --image IMAGE or --files-from FILE)";
  }
  if (options.carve.enabled && options.images.empty()) {
    return "--carve reads disk images: give one with --image IMAGE";
  }
  if (!options.images.empty() && !images_supported()) {
    return IMAGES_UNAVAILABLE;
  }
  if (std::string problem = check_layer_options(options.layers); !problem.empty()) {
    return problem;
  }
  if (!options.images.empty()) {
    // Fills options.fat_zone. The name goes in even when it is empty, the case in which --help
    // promises this computer's zone.
    if (std::string problem = use_fat_timezone(given.fat_timezone, options.fat_zone);
        !problem.empty()) {
      return problem;
    }
  }
  constexpr std::pair<std::string_view, Container> IMAGE_TYPES[] = {
      {"raw", Container::raw}, {"ewf", Container::ewf},   {"vmdk", Container::vmdk},
      {"vhd", Container::vhd}, {"vhdx", Container::vhdx}, {"qcow2", Container::qcow}};
  // With no --image-type the word is empty and matches no row, so options.image_type keeps its
  // default.
  for (const auto& [name, container] : IMAGE_TYPES) {
    if (given.image_type == name) {
      options.image_type = container;  // else as each image's header says
    }
  }
  if (!options.no_containers) {
    options.containers = container_kinds();
  }
  // The container options carry their own copy of --all, so it can be set only once the parse is
  // over.
  options.container.all = options.all;
  options.layers.snapshots = !given.no_snapshots_flag;
  // One --password list serves both archive members and encrypted volumes, so the layers get a
  // copy of it.
  options.layers.passwords = options.container.passwords;
  // The parser has already limited the word to the four formats, so the last branch is reached by
  // "text" alone.
  options.format = given.format == "jsonl"  ? OutputFormat::jsonl
                   : given.format == "csv"  ? OutputFormat::csv
                   : given.format == "body" ? OutputFormat::body
                                            : OutputFormat::text;
  // Destinations are checked before the scan starts, so a refused one is reported as a usage error
  // and not after hours of reading.
  if (std::string refused = refuse_evidence(options, given.known_sets); !refused.empty()) {
    return refused;
  }
  if ((!options.hashset_path.empty() || !given.known_sets.empty()) && !hash_sets_supported()) {
    return "--known and --hashset are not available in this build (see the README)";
  }
  if (!options.hashset_path.empty()) {
    // Comes after the support check above, so a build without hash sets gives that reason first.
    // --force is passed on as the leave to replace files.
    if (std::string refused = refuse_hashset_paths(options.hashset_path, options.replace_report);
        !refused.empty()) {
      return refused;
    }
  }
  // Last: a large set takes a while to read.
  return load_known_sets(given.known_sets, options.known);
}

// The run's problems on standard error; a reader that went away (| head)
// ends the run quietly.
void say_problems(std::ostream& err, const ScanTotals& totals) {
  if (totals.output_failed && !totals.reader_gone) {
    err << PROGRAM_NAME << ": cannot write output";
    // An error number of 0 means no system reason is known, and the message ends without one.
    if (totals.output_error != 0) {
      err << ": " << error_text(totals.output_error);
    }
    err << std::endl;
  }
  if (totals.out_of_memory) {
    err << PROGRAM_NAME << ": out of memory: the scan ended early" << std::endl;
  }
  // The problems are tested independently, so one run may print several of these lines.
  if (totals.extraction_failures > 0) {
    err << PROGRAM_NAME << ": " << totals.extraction_failures
        << " finding(s) not extracted; their records say why" << std::endl;
  }
  if (!totals.report_problem.empty()) {
    err << PROGRAM_NAME << ": " << totals.report_problem << std::endl;
  }
  if (!totals.hashset_problem.empty()) {
    err << PROGRAM_NAME << ": " << totals.hashset_problem << std::endl;
  }
}

// Each image's facts, then the summary line.
void say_summary(std::ostream& err, const ScanTotals& totals) {
  // The zone is chosen by check_options when images are given; for a scan of plain paths the line
  // would mean nothing.
  if (!totals.images.empty()) {
    err << PROGRAM_NAME << ": FAT local times read in " << fat_zone_text(totals.fat_zone) << '\n';
  }
  for (const ImageFacts& facts : totals.images) {
    err << PROGRAM_NAME << ": image " << image_facts_line(facts) << '\n';
    for (const LayerMet& layer : facts.layers) {
      err << PROGRAM_NAME << ": layer " << layer_met_line(layer) << '\n';
    }
  }
  // The lines before end in plain newlines, so this one flush sends the whole summary out.
  err << summary_line(totals) << std::flush;
}

}  // namespace

// Runs the command from start to end: define and parse the options, check and convert them, scan,
// say what went wrong, then print the summary and work out the status. Records go to `out`, while
// problems and the summary go to `err`, so piped output stays free of them.
int run_scanner(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                StatusTerminal terminal, const FileAccess& access) {
  // Declared before the app because the app's options hold references to these fields; it is
  // therefore destroyed after them.
  CommandLine given;
  given.options.command_line.assign(argv, argv + argc);
  CLI::App app{"Triage BMP pictures for data hidden by Vauldry: two small reads per file.",
               PROGRAM_NAME};
  define_options(app, given);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // --help and --version also arrive here as exceptions, with status 0 and their text on `out`.
    // The library's various error codes are folded into EXIT_TROUBLE, so they cannot be mistaken
    // for the statuses this program documents.
    const int status = app.exit(error, out, err);
    return status == 0 ? EXIT_CLEAN : EXIT_TROUBLE;
  }
  if (const std::string problem = check_options(given); !problem.empty()) {
    return usage_error(err, problem);
  }
  ScanOptions& options = given.options;
  options.progress = terminal.is_terminal && !given.quiet;
  options.columns = terminal.columns;

  const ScanTotals totals = scan(options, out, err, access);
  // Must return here: exit_status does not look at not_started, so a scan that did not begin could
  // otherwise end as EXIT_CLEAN.
  if (!totals.not_started.empty()) {
    err << PROGRAM_NAME << ": " << totals.not_started << std::endl;
    return EXIT_TROUBLE;
  }
  say_problems(err, totals);
  // --summary wins over --quiet: given both, the summary is still printed. --quiet holds back just
  // the one a terminal would get unasked.
  if (given.summary || (terminal.is_terminal && !given.quiet)) {
    say_summary(err, totals);
  }
  return exit_status(totals);
}

}  // namespace vauldry::scan
