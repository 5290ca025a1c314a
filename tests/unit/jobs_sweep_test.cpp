// The sweep of a job directory at start: documents' temporaries whose writer is gone, montage
// renders a killed service never finished, and the renderer's leftovers beside a finished one;
// never a name this service does not write, nor what a live writer still makes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "app/jobs/montages.hpp"
#include "app/jobs/sweep.hpp"
#include "app/jobs/uploads.hpp"
#include "tests/fixtures/test_support.hpp"

using namespace trovik::jobs;
using trovik::testing::ScratchDir;
using trovik::testing::write_text;
namespace fs = std::filesystem;

namespace {

// The id of a process that has ended (and been reaped).
long ended_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// A process started now, stopped with the object.
struct YoungProcess {
  pid_t pid = ::fork();
  YoungProcess() {
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ~YoungProcess() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

void age(const fs::path& file, std::chrono::seconds by) {
  auto when = fs::last_write_time(file) - by;
  fs::last_write_time(file, when);
}

std::string tmp(const std::string& target, long pid, int n) {
  return "." + target + "." + std::to_string(pid) + "-" + std::to_string(n) + ".tmp";
}

}  // namespace

TEST(Sweep, WritersAreGoneWhenTheirProcessIsOrItsIdWasGivenOutAgain) {
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  const std::int64_t hour = 3600ll * 1000000000;
  YoungProcess young;
  struct Case {
    const char* what;
    long pid;
    std::int64_t modified;
    bool gone;
  } cases[] = {
      {"ended", ended_pid(), now, true},
      {"this very process", static_cast<long>(::getpid()), now, true},
      {"a process older than the file", static_cast<long>(::getppid()), now, false},
      {"a process started after the file", young.pid, now - hour, true},
      {"a process started just before the file", young.pid, now, false},
      {"no process id", 0, now, false},
  };
  for (const auto& k : cases) EXPECT_EQ(writer_gone(k.pid, k.modified), k.gone) << k.what;
}

TEST(Sweep, RemovesOnlyWhatAStoppedServiceLeft) {
  ScratchDir work("trovik-sweep"), outside("trovik-sweep-outside");
  const fs::path job = work / std::string(32, 'a');
  fs::create_directories(job);
  write_text(job / "analysis.json", "{}");
  write_text(job / "review.json", "{}");
  const long ended = ended_pid(), parent = ::getppid(), self = ::getpid();
  YoungProcess young;
  // Removed: a writer that ended, this very process, an id given out again since.
  for (const auto& name : {tmp("review.json", ended, 1), tmp("analysis.json", ended, 2), tmp("review.json", self, 3),
                           tmp("analysis.json", young.pid, 4)}) {
    write_text(job / name, "half a document");
  }
  age(job / tmp("analysis.json", young.pid, 4), std::chrono::hours(1));
  // Kept: a live writer, and every name that is not exactly a temporary of this service.
  const std::set<std::string> kept_names = {"analysis.json",
                                            "review.json",
                                            tmp("review.json", parent, 5),
                                            "review.json." + std::to_string(ended) + "-1.tmp",
                                            tmp("review.json", ended, 1) + ".bak",
                                            tmp("notes.json", ended, 1),
                                            tmp("review.json", ended, 6),
                                            tmp("review.json", ended, 7),
                                            "montage"};
  for (const auto& name : kept_names) {
    if (name != "montage" && name != tmp("review.json", ended, 6) && name != tmp("review.json", ended, 7)) {
      write_text(job / name, "kept");
    }
  }
  fs::create_directory(job / tmp("review.json", ended, 6));
  fs::create_symlink(outside / "target", job / tmp("review.json", ended, 7));
  write_text(outside / "target", "someone else's");

  // Montages: stopped while rendering; finished with leftovers; a record whose file is gone; a
  // record that cannot be read; a record still being written by a live writer; a link to a
  // directory elsewhere; a directory that is no montage's.
  const fs::path montages = job / MONTAGE_DIR;
  auto id = [](char c) { return std::string(32, c); };
  for (char c : {'1', '2', '3', '4', '5'}) fs::create_directories(montages / id(c));
  fs::create_directories(montages / "not-a-montage");
  for (const char* name : {".reel.video-0.mp4", ".reel.audio.m4a", ".reel.title.ass"}) {
    write_text(montages / id('1') / name, "leftover");
  }
  write_text(montages / "not-a-montage" / ".reel.video-0.mp4", "not ours to judge");
  write_text(montages / id('2') / "clip.mp4", "0123456789");
  write_montage_record(job, MontageRecord{id('2'), "Clip", "clip.mp4", Json::object(), 1.0, 2.0, 10, 1.0});
  for (const std::string& name : {std::string(".clip.video-0.mp4"), std::string(".clip.title.ass"), tmp("montage.json", ended, 1)}) {
    write_text(montages / id('2') / name, "leftover");
  }
  write_text(montages / id('2') / ".other.video-0.mp4", "not the renderer's");
  write_montage_record(job, MontageRecord{id('3'), "Gone", "gone.mp4", Json::object(), 1.0, 2.0, 10, 1.0});
  write_text(montages / id('4') / MONTAGE_RECORD, "not a record");
  write_text(montages / id('4') / ".x.video-0.mp4", "left with its record");
  write_text(montages / id('5') / tmp("montage.json", parent, 1), "being written");
  write_text(outside / ".reel.video-0.mp4", "someone else's");
  fs::create_directory_symlink(outside.path(), montages / id('6'));

  // Music uploads: a partial file of an ended writer goes; a live writer's, a finished file and a
  // name that is no partial of this service stay.
  const fs::path music = job / MUSIC_DIR;
  fs::create_directories(music);
  const auto part = [](const std::string& file, long pid, int n) {
    return "." + file + "." + std::to_string(pid) + "-" + std::to_string(n) + ".part";
  };
  const std::set<std::string> kept_music = {"song.mp3", part("beat.mp3", parent, 1), ".notes.part", "song.mp3.part"};
  for (const auto& name : kept_music) write_text(music / name, "kept");
  write_text(music / part("song.mp3", ended, 0), "half a song");

  SweepCount count = sweep_job_directory(job);

  EXPECT_EQ(names(music), kept_music);
  EXPECT_EQ(names(job), [&] {
    auto with_music = kept_names;
    with_music.insert(MUSIC_DIR);
    return with_music;
  }());
  EXPECT_EQ(names(montages), (std::set<std::string>{id('2'), id('4'), id('5'), id('6'), "not-a-montage"}));
  EXPECT_EQ(names(montages / id('2')), (std::set<std::string>{"montage.json", "clip.mp4", ".other.video-0.mp4"}));
  EXPECT_EQ(names(montages / id('4')).size(), 2u);
  EXPECT_EQ(names(montages / id('5')).size(), 1u);
  EXPECT_EQ(names(montages / "not-a-montage").size(), 1u);
  EXPECT_EQ(names(outside.path()), (std::set<std::string>{"target", ".reel.video-0.mp4"}));
  EXPECT_EQ(count.temporaries, 6u);
  EXPECT_EQ(count.unfinished_montages, 2u);
  EXPECT_EQ(count.render_leftovers, 2u);
}
