// Preview stills of the job service with fake frame engines: the cards made ahead for a restored
// review, the strip's times, a strip superseded while it waits, and the refusals of bad ranges.
#include <gtest/gtest.h>

#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/errors.hpp"
#include "app/jobs/job_service.hpp"
#include "app/jobs/refusals.hpp"
#include "tests/fixtures/http_client.hpp"
#include "tests/fixtures/test_support.hpp"

using namespace trovik::jobs;
using trovik::testing::eventually;
namespace fs = std::filesystem;

namespace {

// Frame engines that record their calls; strips wait until released.
struct FakeFrames {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<double>> frame_calls;
  std::vector<std::vector<double>> strip_calls;
  // Strips now inside the engine, whereas strip_calls keeps every one that ever entered.
  int strips_running = 0;
  bool released = false;

  // Both functions keep a pointer to this object, so it must outlive the service that holds them.
  Engines engines() {
    Engines e;
    e.frames = [this](const std::string&, const std::string&, const std::vector<trovik::bgmi::PreviewFrame>& frames,
                      const trovik::core::CancelEventPtr&, const std::string&) {
      std::vector<double> times;
      for (const auto& f : frames) {
        times.push_back(f.time);
        // Writes a file at each requested output, creating its directory first, as the service's
        // request leaves the writing to the engine.
        fs::create_directories(f.output.parent_path());
        trovik::testing::write_text(f.output, "jpeg");
      }
      std::lock_guard<std::mutex> lock(mutex);
      frame_calls.push_back(times);
    };
    e.strip = [this](const std::string&, const std::string&, const std::vector<double>& times, const fs::path&,
                     const trovik::core::CancelEventPtr&, const std::string&) {
      std::unique_lock<std::mutex> lock(mutex);
      strip_calls.push_back(times);
      ++strips_running;
      changed.notify_all();
      // Waiting gives up the mutex, so a second strip can enter and be counted while the first is
      // held.
      changed.wait(lock, [this] { return released; });
      --strips_running;
      return std::string("sheet");
    };
    return e;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
  int running() {
    std::lock_guard<std::mutex> lock(mutex);
    return strips_running;
  }
};

// Collects what one strip answers. The callback keeps a pointer to this object, so the Answer has
// to live until the strip is answered or refused.
struct Answer {
  std::mutex mutex;
  bool done = false;
  std::string jpeg;
  std::vector<double> times;
  std::string failure;
  JobService::StripDone callback() {
    return [this](std::string bytes, std::vector<double> t, std::exception_ptr error) {
      std::lock_guard<std::mutex> lock(mutex);
      jpeg = std::move(bytes);
      times = std::move(t);
      // An exception_ptr can be read only by throwing it again, so it is rethrown here to keep its
      // message. A strip that succeeds leaves failure empty.
      if (error) {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          failure = e.what();
        }
      }
      // Set last and under the lock. Once finished() has returned true under the same lock, a test
      // can read the other fields without it.
      done = true;
    };
  }
  bool finished() {
    std::lock_guard<std::mutex> lock(mutex);
    return done;
  }
};

class Strips : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.WORK_ROOT = work_.path() / "jobs";
    settings_.MODEL_PATH = work_.path() / "model.onnx";
    fs::create_directories(settings_.WORK_ROOT);
    video_ = work_.path() / "match.mp4";
    trovik::testing::write_text(video_, "bytes");
    service_ = std::make_unique<JobService>(settings_, frames_.engines());
  }
  // Makes a job from a ready result, so no analysis engine is needed. The 20 s duration bounds the
  // strip times below.
  std::string restore(const Json& candidates) {
    return service_->restore(video_.string(), "Player", Json{{"duration", 20.0}, {"candidates", candidates}});
  }
  // Returns the code of the refusal thrown by the call, or "none" when it returns normally, which
  // matches no expected code.
  std::string refusal(const std::function<void()>& call) {
    try {
      call();
    } catch (const trovik::core::Refusal& r) {
      return std::string(r.spec().code);
    }
    return "none";
  }

  trovik::testing::ScratchDir work_{"trovik-strips"};
  Settings settings_;
  fs::path video_;
  FakeFrames frames_;
  // Declared after frames_ and so destroyed before it, because the engines inside the service
  // point into frames_.
  std::unique_ptr<JobService> service_;
};

}  // namespace

TEST_F(Strips, TimesAreSpreadClampedAndRounded) {
  std::string id = restore(Json::array({Json{{"id", "early"}, {"time", 1.0}}, Json{{"id", "late"}, {"time", 18.5}}}));
  // Released before the first request, so each strip here runs straight through.
  frames_.release();
  // The range is relative to the moment, and count times are spread over it with both ends
  // included. For "late" at 18.5, 0 to 4 in five steps gives 18.5 and 19.5, then 20.5 and beyond
  // are held at 19.95, just short of the 20 s end. From -1 to 0 in four steps the spacing is a
  // third of a second, rounded to 17.833 and 18.167. Times below zero become 0.
  struct Case {
    const char* candidate;
    double from, to;
    int count;
    std::vector<double> times;
  } cases[] = {
      {"early", -1.0, 1.0, 3, {0.0, 1.0, 2.0}},
      {"early", -10.0, 4.0, 2, {0.0, 5.0}},
      {"late", 0.0, 4.0, 5, {18.5, 19.5, 19.95, 19.95, 19.95}},
      {"late", -1.0, 0.0, 4, {17.5, 17.833, 18.167, 18.5}},
  };
  for (const auto& k : cases) {
    Answer answer;
    service_->strip(id, k.candidate, k.from, k.to, k.count, answer.callback());
    ASSERT_TRUE(eventually([&] { return answer.finished(); })) << k.candidate;
    EXPECT_EQ(answer.failure, "") << k.candidate;
    EXPECT_EQ(answer.jpeg, "sheet");
    EXPECT_EQ(answer.times, k.times) << k.candidate << " " << k.from << ".." << k.to;
  }
  // An empty or reversed range and an unknown id are refused by a throw from strip itself, not
  // through the callback. The temporary Answer lives only until the call ends, which is enough for
  // that.
  EXPECT_EQ(refusal([&] { service_->strip(id, "early", 1.0, 1.0, 8, Answer().callback()); }), "strip_range");
  EXPECT_EQ(refusal([&] { service_->strip(id, "early", 2.0, -2.0, 8, Answer().callback()); }), "strip_range");
  EXPECT_EQ(refusal([&] { service_->strip(id, "nobody", -1.0, 1.0, 8, Answer().callback()); }),
            "candidate_not_found");
  EXPECT_EQ(refusal([&] { service_->strip("nope", "early", -1.0, 1.0, 8, Answer().callback()); }), "job_not_found");
}

TEST_F(Strips, AWaitingStripOfAnotherCandidateIsAnsweredAtOnceWhenANewerOneArrives) {
  std::string id = restore(Json::array({Json{{"id", "a"}, {"time", 5.0}}, Json{{"id", "b"}, {"time", 9.0}}}));
  Answer running1, running2, waiting_a, waiting_same, newer_b;
  service_->strip(id, "a", -1, 1, 3, running1.callback());
  service_->strip(id, "a", -2, 1, 3, running2.callback());
  // Both running strips must be inside the engine first; only then is the next request sure to
  // wait and not to run.
  ASSERT_TRUE(eventually([&] { return frames_.running() == 2; }));
  service_->strip(id, "a", -3, 1, 3, waiting_a.callback());
  // A newer request for another candidate supersedes the waiting one, but the strips already
  // running are left to finish.
  service_->strip(id, "b", -4, 1, 3, newer_b.callback());
  // The waiting strip of "a" is answered without the newer one or the running ones finishing.
  ASSERT_TRUE(eventually([&] { return waiting_a.finished(); }));
  EXPECT_EQ(waiting_a.failure, "A newer strip was asked for.");
  EXPECT_FALSE(running1.finished());
  // A strip of the same candidate supersedes nothing.
  service_->strip(id, "b", -5, 1, 3, waiting_same.callback());
  frames_.release();
  for (Answer* a : {&running1, &running2, &newer_b, &waiting_same}) {
    ASSERT_TRUE(eventually([&] { return a->finished(); }));
    EXPECT_EQ(a->failure, "");
    EXPECT_EQ(a->jpeg, "sheet");
  }
  // Five strips were asked for and one was superseded while it waited, so four reached the engine.
  std::lock_guard<std::mutex> lock(frames_.mutex);
  EXPECT_EQ(frames_.strip_calls.size(), 4u) << "the superseded strip never ran";
}
