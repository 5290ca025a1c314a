#pragma once
// What a service killed in the middle of its work leaves in a job directory, swept at start by
// the service that owns the work root: documents' temporaries whose writer is gone and montage
// renders that never finished. Only names this service writes are ever looked at.
#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace trovik::jobs {

struct SweepCount {
  std::size_t temporaries = 0;          // ".analysis.json.<pid>-<n>.tmp", ".song.mp3.<pid>-<n>.part" and the like
  std::size_t unfinished_montages = 0;  // montage directories without a complete record
  std::size_t render_leftovers = 0;     // the renderer's hidden files beside a finished montage
  std::size_t total() const { return temporaries + unfinished_montages + render_leftovers; }
};

// Whether the process that wrote a temporary file named with `pid` is gone: no process has that
// id; or it is this very process (at start it has written nothing yet); or the process with that
// id started after the file was last written (the id was given out again).
bool writer_gone(long pid, std::int64_t modified_ns);

// Removes the partial files of music uploads (".{name}.{pid}-{n}.part", regular files) in a job's
// music folder whose writer is gone (a service killed while a file arrived); returns how many.
std::size_t sweep_partial_music(const std::filesystem::path& music_dir);

// Sweeps one job directory (which must be a directory of this service's work root, not a link):
// - the temporaries of analysis.json and review.json in it, and of montage.json in its montage
//   directories, whose writer is gone (regular files of exactly that name pattern, nothing else);
// - the partial music uploads of its music folder whose writer is gone (sweep_partial_music);
// - a montage directory with no montage.json (the render was stopped), or whose record names a
//   file that is not there, is removed whole, unless a live writer is still making its record;
// - beside a finished montage, the renderer's hidden files ("." + the file's stem + ".").
// A record that cannot be read is left as it is (and logged).
SweepCount sweep_job_directory(const std::filesystem::path& dir);

}  // namespace trovik::jobs
