// The typed analysis result: what it reads back it writes back byte for byte, its changes touch
// only what they change, and the restore check's rejections.
#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/services/bgmi_highlights/analysis_result.hpp"

using namespace trovik::bgmi;
using trovik::core::Json;

namespace {

Json entry(const Json& id, double time) { return Json{{"id", id}, {"time", time}}; }

ResultProblem problem_of(const Json& doc, SavedIds ids = SavedIds::Unique) {
  try {
    AnalysisResult::from_json(doc, ids);
  } catch (const ResultRejected& rejected) {
    return rejected.problem;
  }
  ADD_FAILURE() << "taken back: " << doc.dump().substr(0, 200);
  return ResultProblem::Malformed;
}

}  // namespace

TEST(AnalysisResult, WritesBackWhatItReadAndChangesOnlyWhatItChanges) {
  // An analysis's own document is read without the check: even entries that are no objects stay.
  Json doc = Json::parse(R"({"stats":{"others":2,"x":1},"candidates":[null,3,{"time":5,"id":7,"zz":[1]},
      {"id":"manual-004","time":9.5}],"duration":12,"others":[{"time":"soon","id":"o-1"},{"id":"o-2","time":2}],
      "tail":"Ω"})");
  AnalysisResult result = AnalysisResult::read(doc);
  EXPECT_EQ(result.to_json().dump(), doc.dump());
  EXPECT_EQ(result.duration, 12.0);
  ASSERT_NE(result.find("7"), nullptr);  // an id 7 is the candidate "7"
  EXPECT_EQ(result.find("null"), nullptr);
  EXPECT_EQ(result.next_manual_id(), "manual-005");

  // A kill without a numeric time goes where a time of 0 would: after the entries that have none.
  ASSERT_TRUE(result.keep_other("o-1"));
  EXPECT_FALSE(result.keep_other("o-1"));
  result.insert_candidate(EventCandidate::manual("manual-005", 6.0));
  Json expected = doc;
  expected["candidates"] = Json::array({nullptr, 3, doc["others"][0], doc["candidates"][2],
                                        EventCandidate::manual("manual-005", 6.0).to_json(), doc["candidates"][3]});
  expected["others"].erase(0);
  expected["stats"]["others"] = 1;
  EXPECT_EQ(result.to_json().dump(), expected.dump());

  // Without a list of others there is nothing to keep, and none is added.
  AnalysisResult older = AnalysisResult::read(Json{{"duration", 3.0}, {"candidates", Json::array()}});
  EXPECT_FALSE(older.keep_other("o-2"));
  EXPECT_FALSE(older.to_json().contains("others"));
}

TEST(AnalysisResult, FromJsonRejectsWhatARestoreRefuses) {
  const Json good = Json{{"duration", 4.0},
                         {"candidates", Json::array({entry("event-001", 1.0)})},
                         {"others", Json::array({entry("event-002", 2.0)})}};
  auto with = [&](const char* pointer, const Json& value) {
    Json d = good;
    d[Json::json_pointer(pointer)] = value;
    return d;
  };
  Json crowded = good;
  for (int i = 0; i < 4999; ++i) crowded["others"].push_back(entry("o-" + std::to_string(i), 1.0));
  Json number_and_text = with("/candidates/0/id", "3");
  number_and_text["others"][0]["id"] = 3;
  const struct {
    const char* name;
    Json doc;
    ResultProblem problem;
  } cases[] = {
      {"no duration", Json{{"candidates", Json::array()}}, ResultProblem::NoDuration},
      {"a zero duration", with("/duration", 0), ResultProblem::NoDuration},
      {"a text duration", with("/duration", "4"), ResultProblem::NoDuration},
      {"no candidates", Json{{"duration", 4.0}}, ResultProblem::Malformed},
      {"an empty id", with("/candidates/0/id", ""), ResultProblem::Malformed},
      {"an id 0", with("/candidates/0/id", 0), ResultProblem::Malformed},
      {"a text time", with("/others/0/time", "1"), ResultProblem::Malformed},
      {"a feed that is a number", with("/candidates/0/feed", 3), ResultProblem::Malformed},
      {"a group that is a list", with("/others/0/group", Json::array()), ResultProblem::Malformed},
      {"5001 with the others", crowded, ResultProblem::TooMany},
      {"an id 3 beside an id \"3\"", number_and_text, ResultProblem::DuplicateId},
  };
  for (const auto& k : cases) EXPECT_EQ(problem_of(k.doc), k.problem) << k.name;

  // The id found twice is named as far as a person reads it.
  const std::string long_id(300, 'x');
  Json twice = with("/candidates/0/id", long_id);
  twice["others"][0]["id"] = long_id;
  try {
    AnalysisResult::from_json(twice);
    ADD_FAILURE() << "an id twice taken back";
  } catch (const ResultRejected& rejected) {
    EXPECT_EQ(rejected.id, long_id.substr(0, 100));
  }
  // A job file the service wrote itself is taken back with an id twice, and written as it was.
  EXPECT_EQ(AnalysisResult::from_json(twice, SavedIds::AsWritten).to_json().dump(), twice.dump());
  const Json null_feed = with("/candidates/0/feed", nullptr);
  EXPECT_EQ(AnalysisResult::from_json(null_feed).to_json().dump(), null_feed.dump());
}

// What the job layer reads of an entry read back, as the document has it.
TEST(AnalysisResult, EntriesReadBackSayWhatTheirDocumentSays) {
  const Json doc = Json::parse(R"({"duration": 10, "candidates": [
      {"id": "event-001", "time": 2.5, "score": 0.9, "group": "fight-001"},
      {"id": 7, "time": "soon", "score": "high", "group": 3},
      {"id": true, "time": 1}, {"id": 3.0, "time": 1}, {"id": "", "time": 1}, {"id": 0, "time": 1},
      {"id": null, "time": 1}, {"time": 4}, null]})");
  const struct {
    bool object, names;
    const char* written;
    double time, score;
    const char* group;
  } expected[] = {
      {true, true, "event-001", 2.5, 0.9, "fight-001"}, {true, true, "7", 0.0, 0.0, nullptr},
      {true, true, "true", 1.0, 0.0, nullptr},         {true, true, "3.0", 1.0, 0.0, nullptr},
      {true, false, "", 1.0, 0.0, nullptr},             {true, false, "0", 1.0, 0.0, nullptr},
      {true, false, "null", 1.0, 0.0, nullptr},         {true, false, "", 4.0, 0.0, nullptr},
      {false, false, "", 0.0, 0.0, nullptr},
  };
  const AnalysisResult result = AnalysisResult::read(doc);
  ASSERT_EQ(result.candidates.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const EventCandidate& c = result.candidates[i];
    const auto& e = expected[i];
    const std::string entry = doc["candidates"][i].dump();
    EXPECT_EQ(is_object_entry(c), e.object) << entry;
    EXPECT_EQ(names_candidate(c), e.names) << entry;
    EXPECT_EQ(id_as_written(c), e.written) << entry;
    EXPECT_EQ(time_or_zero(c), e.time) << entry;
    EXPECT_EQ(c.score, e.score) << entry;
    EXPECT_EQ(c.group, e.group ? std::optional<std::string>(e.group) : std::nullopt) << entry;
  }
  EXPECT_EQ(result.find("True"), &result.candidates[2]);  // the routes' text of the id

  // The earliest candidate has an id and a numeric time; of equal times, the first.
  const AnalysisResult timed = AnalysisResult::read(Json::parse(R"({"candidates": [{"time": 1}, {"id": "b", "time": 3},
      {"id": "late", "time": "0"}, {"id": "a", "time": 2}, {"id": "a2", "time": 2}]})"));
  ASSERT_NE(timed.earliest(), nullptr);
  EXPECT_EQ(timed.earliest()->id, "a");
  EXPECT_EQ(AnalysisResult::read(Json::parse(R"({"candidates": [{"time": 1}]})")).earliest(), nullptr);

  // A moment made in code names itself.
  const EventCandidate manual = EventCandidate::manual("manual-001", 3.0);
  EXPECT_TRUE(is_object_entry(manual) && names_candidate(manual));
  EXPECT_EQ(id_as_written(manual), "manual-001");
}

// A document without a list of candidates is written back without one, until it has some.
TEST(AnalysisResult, ADocumentWithoutCandidatesKeepsItsShape) {
  for (const char* text : {R"({"note": "x", "duration": 5.0})", R"({"duration": 5.0, "candidates": 4})"}) {
    const Json doc = Json::parse(text);
    AnalysisResult result = AnalysisResult::read(doc);
    EXPECT_EQ(result.to_json().dump(), doc.dump());
    result.insert_candidate(EventCandidate::manual("manual-001", 1.0));
    Json expected = doc;
    expected["candidates"] = Json::array({EventCandidate::manual("manual-001", 1.0).to_json()});
    EXPECT_EQ(result.to_json().dump(), expected.dump());
  }
}
