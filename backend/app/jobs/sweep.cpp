/*
 * Clears a job directory of files left by a service that stopped midway. sweep_job_directory()
 * goes through the documents' temporaries, the music folder and then each montage directory,
 * adding to one SweepCount. Whether a temporary may go is decided by writer_gone(), which weighs
 * the process id in the file's name against the file's modification time. Entries are examined
 * without following links, and where a record or a process cannot be judged the files are left in
 * place.
 */
#include "app/jobs/sweep.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "app/core/files.hpp"
#include "app/core/log.hpp"
#include "app/jobs/job.hpp"
#include "app/jobs/montages.hpp"
#include "app/jobs/review.hpp"
#include "app/jobs/uploads.hpp"

namespace trovik::jobs {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t NS = 1000000000;

// When the process with this id started, in nanoseconds since the epoch (to about a second: the
// boot time is whole seconds); no value when it cannot be told.
std::optional<std::int64_t> process_start_ns(long pid) {
  // The start time is field 22 of this line, counted in clock ticks since boot.
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat_file, line)) return std::nullopt;
  // The command name may hold spaces and parentheses: fields are counted after the last ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  // The first field after the command name is number 3, so the loop ends with field 22 in hand.
  for (int number = 3; number <= 22; ++number) {
    if (!(fields >> field)) return std::nullopt;
  }
  long long ticks = 0;
  try {
    ticks = std::stoll(field);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::ifstream system_stat("/proc/stat");
  long long boot = -1;
  for (std::string key; system_stat >> key;) {
    if (key == "btime") {
      system_stat >> boot;
      break;
    }
    // Skips the rest of a line whose key is not the boot time.
    std::getline(system_stat, key);
  }
  long per_second = ::sysconf(_SC_CLK_TCK);
  if (boot < 0 || per_second <= 0) return std::nullopt;
  // Boot at 1000 s and 250 ticks at 100 per second give 1000 s + 250 * 10,000,000 ns, which is
  // 1002.5 s.
  return static_cast<std::int64_t>(boot) * NS + static_cast<std::int64_t>(ticks) * (NS / per_second);
}

std::int64_t modified_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * NS + st.st_mtim.tv_nsec;
}

struct TemporarySweep {
  std::size_t removed = 0;
  bool live_writer = false;  // a temporary whose writer still runs was left
};

// Removes the temporaries write_file_atomic makes for these targets in dir, when their writer is
// gone.
TemporarySweep sweep_temporaries(const fs::path& dir, const std::vector<const char*>& targets) {
  TemporarySweep out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (const char* target : targets) {
      auto pid = core::atomic_temporary_writer(name, target);
      if (!pid) continue;
      struct stat st {};
      // lstat() looks at the entry itself, so a link bearing a temporary's name is left alone.
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) break;
      if (!writer_gone(*pid, modified_ns(st))) {
        out.live_writer = true;
      } else if (::unlink(it->path().c_str()) == 0) {
        ++out.removed;
      }
      break;
    }
  }
  return out;
}

// Only ENOENT counts as absent. Other errors, such as a denied permission, must not, because
// sweep_montage() deletes a whole directory on this answer. A dangling link counts as present.
bool absent(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

void sweep_montage(const fs::path& work_dir, const fs::path& dir, SweepCount& count) {
  // Runs before the record is looked for, since a live writer found here means that a missing
  // record may still be on its way.
  TemporarySweep temporaries = sweep_temporaries(dir, {MONTAGE_RECORD});
  count.temporaries += temporaries.removed;
  const std::string id = dir.filename().string();
  bool unfinished = false;
  std::optional<MontageRecord> record;
  if (absent(dir / MONTAGE_RECORD)) {
    // Stopped while rendering, or before its record was written.
    unfinished = !temporaries.live_writer;
  } else if ((record = read_montage_record(work_dir, id))) {
    unfinished = absent(dir / record->filename);
  }
  if (unfinished) {
    std::error_code ec;
    fs::remove_all(dir, ec);  // links inside are removed, never followed
    if (!ec) ++count.unfinished_montages;
    return;
  }
  // The record exists but could not be read, so the file's stem is unknown and nothing more is
  // touched.
  if (!record) return;
  // For a record naming "final.mp4" the prefix is ".final.", which the finished file itself does
  // not start with.
  const std::string prefix = "." + fs::path(record->filename).stem().string() + ".";
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) continue;
    if (::unlink(it->path().c_str()) == 0) ++count.render_leftovers;
  }
}

}  // namespace

bool writer_gone(long pid, std::int64_t modified) {
  // No process can have an id beyond pid_t: not a name this service wrote.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  if (pid == static_cast<long>(::getpid())) return true;
  // Signal 0 delivers nothing and only asks whether the process exists. A failure other than
  // ESRCH, such as EPERM, means that it does.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
  // Two seconds of slack: the boot time behind a start time is whole seconds.
  auto started = process_start_ns(pid);
  // For a file written at 100 s, a process started at 101 s may still be the writer, while one
  // started at 103 s cannot be. An unknown start time counts as not gone, so the file stays.
  return started && *started > modified + 2 * NS;
}

std::size_t sweep_partial_music(const fs::path& music_dir) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(music_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 7 || name[0] != '.' || name.compare(name.size() - 5, 5, ".part") != 0) continue;
    // ".my-song.mp3.412-0.part" becomes ".my-song.mp3.412-0". Searching from the end finds the dot
    // and dash around "412" even when the song's name has its own.
    const std::string rest = name.substr(0, name.size() - 5);
    const auto dot = rest.rfind('.');
    const auto dash = rest.rfind('-');
    if (dot == std::string::npos || dash == std::string::npos || dash < dot) continue;
    const std::string pid = rest.substr(dot + 1, dash - dot - 1);
    // Nine digits at most keep stol() within range.
    if (pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::int64_t modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (!writer_gone(std::stol(pid), modified)) continue;
    std::error_code gone;
    if (fs::remove(it->path(), gone)) ++removed;
  }
  return removed;
}

SweepCount sweep_job_directory(const fs::path& dir) {
  SweepCount count;
  count.temporaries += sweep_temporaries(dir, {JOB_FILE, REVIEW_FILE}).removed;
  std::error_code ec;
  // The music folder itself, never a link to somewhere else.
  if (fs::is_directory(fs::symlink_status(dir / MUSIC_DIR, ec))) count.temporaries += sweep_partial_music(dir / MUSIC_DIR);
  for (auto it = fs::directory_iterator(dir / MONTAGE_DIR, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::error_code sec;
    // symlink_status() does not follow links, so a link to a directory is passed over and
    // sweep_montage() gets only real directories.
    if (!montage_id_valid(it->path().filename().string()) || !fs::is_directory(it->symlink_status(sec))) continue;
    sweep_montage(dir, it->path(), count);
  }
  if (count.total() > 0) {
    core::log::info("Work root: " + dir.filename().string() + ": removed " + std::to_string(count.temporaries) +
                    " temporary files of a stopped service, " + std::to_string(count.unfinished_montages) +
                    " unfinished montages and " + std::to_string(count.render_leftovers) + " render leftovers.");
  }
  return count;
}

}  // namespace trovik::jobs
