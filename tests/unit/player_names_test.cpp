// Whose kill a feed line names: the player-name rule on pairs of names, the split of candidates
// into the player's and other players' kills, and knock + finish of one enemy grouped as a fight.
#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "app/services/bgmi_highlights/event_verification_internal.hpp"
#include "app/services/bgmi_highlights/kill_feed_text.hpp"
#include "app/services/bgmi_highlights/pipeline_internal.hpp"
#include "app/services/bgmi_highlights/player_names.hpp"

using namespace trovik::bgmi;

namespace {

// The table holds misreadings that must match and different players that must not. ShadowAce and
// TrovikAce share an ending and still have to stay apart, so a change to the matching limit must
// satisfy both sides.
TEST(PlayerNames, MatchesTheSameNameHoweverStyledOrMisread) {
  struct Case {
    const char* a;
    const char* b;
    bool match;
  };
  const Case cases[] = {
      {"TrovikAce", "TrovikAce", true},
      {"xX_TrovikAce_Xx", "TrovikAce", true},   // decorative wings
      {"~TrovikAce~", "trovikace", true},       // decorations and case
      {"Tr0vikAce", "TrovikAce", true},          // 0 read for o
      {"TrovlkAce", "TrovikAce", true},          // l read for i
      {"TrovikAce", "TrovikAc", true},           // one letter lost
      {"ACE.mk2", "ACEmkZ", true},               // 2 and Z
      {"falcon82", "FALC0N8B", true},
      {"Hornet", "Homet", true},                 // rn read as m
      {"Avvare", "Aware", true},                 // vv read for w
      {"ShadowAce", "TrovikAce", false},         // alike, yet another player
      {"TrovikAce", "TrovikAim", false},
      {"xX_Falcon82_Xx", "Falcon83", true},      // one digit in eight
      {"Ace", "Ade", false},                     // short names: one letter is a third of them
      {"Ace", "ACE", true},
      {"", "TrovikAce", false},
      {"TrovikAce", "", false},
      {"___", "TrovikAce", false},               // nothing but decorations
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_player(c.a, c.b), c.match)
        << c.a << " vs " << c.b << ": " << normalised_name(c.a) << " / " << normalised_name(c.b) << " similarity "
        << name_similarity(c.a, c.b);
    EXPECT_DOUBLE_EQ(name_similarity(c.a, c.b), name_similarity(c.b, c.a)) << c.a << " vs " << c.b;
  }
  // The wings xX_ and _Xx fall away, capitals turn small, 0 becomes o, and both i and | become l,
  // which turns Tr0vik|Ace into trovlklace. The result is a key for comparing, not a name to show.
  EXPECT_EQ(normalised_name("xX_Tr0vik|Ace_Xx"), "trovlklace");
  // Two empty names are equal as strings yet score 0, so two unread names do not pass as one
  // player.
  EXPECT_DOUBLE_EQ(name_similarity("", ""), 0.0);
}

// A feed line whose killer was read at `clear` per character, but for the killer's code points
// listed in `doubt` (index in the killer -> confidence); no per-character confidences when clear
// is negative (the line's confidence stands for each).
FeedLine read_line(const std::string& killer, double line_confidence, double clear = -1.0,
                   std::vector<std::pair<size_t, double>> doubt = {}) {
  FeedLine f;
  f.killer = killer;
  // A name read with a space inside comes out as two tokens; the killer is the one before the action.
  const auto space = killer.rfind(' ');
  if (space != std::string::npos) f.killer = killer.substr(space + 1);
  f.action = "knocked out";
  f.victim = "Falcon82";
  f.text = killer + " knocked out Falcon82";
  f.confidence = line_confidence;
  if (clear >= 0.0) {
    size_t points = 0, killer_points = 0;
    for (size_t i = 0; i < f.text.size(); ++i) {
      const bool start = (static_cast<unsigned char>(f.text[i]) & 0xC0) != 0x80;
      if (!start) continue;
      ++points;
      if (i < killer.size()) ++killer_points;
    }
    f.char_confidence.assign(points, clear);
    for (const auto& [at, c] : doubt) {
      if (at < killer_points) f.char_confidence[at] = c;
    }
  }
  return f;
}

TEST(PlayerNames, OwnKillsHoweverTheNameIsWrittenAndOthersOnlyWhenClearlyRead) {
  struct Case {
    const char* what;
    const char* player;
    FeedLine line;
    bool someone_else;
  };
  const Case cases[] = {
      // Clan tags, optional on both sides, however written or read.
      {"tag in brackets", "Bhaskar", read_line("[OGX]Bhaskar", 0.95, 0.98), false},
      {"tag with its brackets not read", "Bhaskar", read_line("OGXBhaskar", 0.95, 0.98), false},
      {"tag with 丶", "Bhaskar", read_line("OGX丶Bhaskar", 0.95, 0.98), false},
      {"tag run in with x", "Bhaskar", read_line("OGXxBhaskar", 0.95, 0.98), false},
      {"typed with the tag, shown without", "OGXxBhaskar", read_line("Bhaskar", 0.95, 0.98), false},
      {"typed with brackets, read without", "[OGX]Bhaskar", read_line("OGXBhaskar", 0.95, 0.98), false},
      {"typed with 丶, shown in brackets", "OGX丶Bhaskar", read_line("[OGX]Bhaskar", 0.95, 0.98), false},
      // Decorations and decorative alphabets, typed, pasted or read.
      {"pasted with its decorations", "乂Bhaskar乂", read_line("Bhaskar", 0.95, 0.98), false},
      {"decorations read as letters", "乂Bhaskar乂", read_line("XBhaskarY", 0.95, 0.98), false},
      {"decorations read as themselves", "Bhaskar", read_line("★Bhaskarツ", 0.95, 0.98), false},
      {"typed plain, decorations read as letters", "Shivom", read_line("XShivomX", 0.95, 0.98), false},
      {"typed plain, decorations read as M and Y", "Shivom", read_line("MShivomY", 0.95), false},
      {"a decoration read as any letter at each end", "Shivom", read_line("SShivomt", 0.95), false},
      {"two letters more at an end are no decoration", "Shivom", read_line("abShivom", 0.95), true},
      {"two capitals before the name read as a tag", "Shivom", read_line("ABShivom", 0.95), false},
      {"a digit more is no decoration", "Kartik_07", read_line("Kartik_071", 0.95), true},
      {"small print a for o, line fair", "Kartik_07", read_line("OGXKortik_07", 0.8), false},
      {"small print e for a, line fair", "OGXxBhaskar", read_line("OGXxBheskar", 0.75), false},
      {"small print a for o, read clearly", "Kartik_07", read_line("Kortik_07", 0.95, 0.98), true},
      {"small capitals and ツ", "ʙʜᴀꜱᴋᴀʀツ", read_line("Bhaskar", 0.95, 0.98), false},
      {"small capitals read as capitals", "ʙʜᴀꜱᴋᴀʀツ", read_line("BHASKAR", 0.95, 0.98), false},
      {"fullwidth", "Ｂｈａｓｋａｒ", read_line("Bhaskar", 0.95, 0.98), false},
      {"circled", "Ⓑⓗⓐⓢⓚⓐⓡ", read_line("Bhaskar", 0.95, 0.98), false},
      {"mathematical bold", "𝐁𝐡𝐚𝐬𝐤𝐚𝐫", read_line("Bhaskar", 0.95, 0.98), false},
      {"a CJK name", "影子Ace", read_line("影子Ace", 0.95, 0.98), false},
      {"another CJK name", "影子Ace", read_line("龙王Ace", 0.95, 0.98), true},
      // A space read inside the name.
      {"space inside the name", "Kartik_09", read_line("Kartik _09", 0.95, 0.98), false},
      // OCR's confusions: doubtful ones forgiven, clear ones a difference.
      {"0 for o, doubtful", "Shivom", read_line("Shiv0m", 0.95, 0.98, {{4, 0.7}}), false},
      {"0 for o, read clearly", "Shivom", read_line("Shiv0m", 0.95, 0.98), true},
      {"0 for o, line doubtful", "Shivom", read_line("Shiv0m", 0.7), false},
      {"0 for o read clearly in a fair line", "Shivom", read_line("Shiv0m", 0.7, 0.98), true},
      {"0 for o, only the line's confidence known", "Shivom", read_line("Shiv0m", 0.95), false},
      {"0 and 1 for o and i, only the line's confidence known", "Shivom", read_line("Sh1v0m", 0.95), true},
      {"1 for l, doubtful", "Rahul", read_line("Rahu1", 0.95, 0.98, {{4, 0.65}}), false},
      {"l for I, doubtful", "Ishaan", read_line("lshaan", 0.95, 0.98, {{0, 0.7}}), false},
      {"m for rn, doubtful", "Hornet", read_line("Homet", 0.95, 0.98, {{2, 0.7}}), false},
      {"rn for m, doubtful", "Homet", read_line("Hornet", 0.95, 0.98, {{2, 0.7}, {3, 0.7}}), false},
      {"- for _, doubtful", "Kartik_07", read_line("Kartik-07", 0.95, 0.98, {{6, 0.7}}), false},
      {"- for _, read clearly", "Kartik_07", read_line("Kartik-07", 0.95, 0.98), true},
      {"small print e for a, line clear", "OGXxBhaskar", read_line("OGXxBhasker", 0.95), false},
      // Teammates one character away.
      {"teammate _08, read clearly", "Kartik_07", read_line("Kartik_08", 0.95, 0.98), true},
      {"teammate _08, line clear", "Kartik_07", read_line("Kartik_08", 0.95), true},
      {"_08 with the 8 in doubt", "Kartik_07", read_line("Kartik_08", 0.95, 0.98, {{8, 0.45}}), false},
      {"_08 in a line read fairly", "Kartik_07", read_line("Kartik_08", 0.7), true},
      {"tag dropped, _08 in a line read fairly", "[OGX]Kartik_07", read_line("OGXKartik_08", 0.7), true},
      {"clan mate with 0 for o", "OGXxShivom", read_line("OGXxShiv0m", 0.95, 0.98), true},
      {"another player", "TrovikAce", read_line("ShadowAce", 0.95, 0.98), true},
      {"another player, letters in doubt", "TrovikAce", read_line("ShadowAce", 0.95, 0.65), true},
      {"another player, line not trusted", "TrovikAce", read_line("ShadowAce", 0.55, 0.98), false},
      {"the game's own You", "TrovikAce", read_line("You", 0.95, 0.98), false},
      {"YOU", "TrovikAce", read_line("YOU", 0.95, 0.98), false},
      {"the exact name", "TrovikAce", read_line("TrovikAce", 0.95, 0.98), false},
      {"wings", "TrovikAce", read_line("xX_TrovikAce_Xx", 0.95, 0.98), false},
  };
  for (const auto& c : cases) {
    const NameJudgement j = judge_killer(c.player, c.line);
    EXPECT_EQ(j.someone_else, c.someone_else)
        << c.what << ": " << c.player << " vs \"" << c.line.text << "\" similarity " << j.similarity;
    // The similarity shown agrees with the judgement: below 1 exactly when something differs.
    if (c.someone_else) {
      EXPECT_LT(j.similarity, 1.0) << c.what;
    }
  }
  // Nothing to compare: no judgement.
  const NameJudgement none = judge_killer("", read_line("Bhaskar", 0.95, 0.98));
  EXPECT_EQ(none.similarity, 0.0);
  EXPECT_FALSE(none.someone_else);
  EXPECT_FALSE(judge_killer("★ツ", read_line("Bhaskar", 0.95, 0.98)).someone_else);
  EXPECT_EQ(judge_killer("Bhaskar", read_line("OGXxBhaskar", 0.95, 0.98)).similarity, 1.0);
  // A doubtful confusion costs less than a clear one, which costs less than a plain difference.
  const double doubtful = name_cost("Shivom", {"Shiv0m", {0.98, 0.98, 0.98, 0.98, 0.7, 0.98}, 0.95});
  const double clear = name_cost("Shivom", {"Shiv0m", {}, 0.98});
  const double different = name_cost("Shivom", {"Shivam", {}, 0.98});
  EXPECT_GT(doubtful, 0.0);
  EXPECT_LT(doubtful, clear);
  EXPECT_LE(clear, different);
}

// The text is joined from the three parts, so it cannot disagree with them. The default confidence
// of 0.9 counts as well read in the ownership test, where 0.3 does not.
FeedLine line(const std::string& killer, const std::string& action, const std::string& victim, double confidence = 0.9) {
  FeedLine f;
  f.killer = killer;
  f.action = action;
  f.victim = victim;
  f.text = killer + " " + action + " " + victim;
  f.confidence = confidence;
  return f;
}

EventCandidate at(double time, std::optional<FeedLine> feed) {
  EventCandidate c;
  c.time = time;
  // Derived before the line is moved out of feed, since the action string is unspecified
  // afterwards. Without a line the reason is elimination.
  c.reason = feed && feed->action == "knocked out" ? "knock" : "elimination";
  c.feed = std::move(feed);
  return c;
}

// A candidate without a group shows as "-", so a whole list can be compared at once, ungrouped
// ones included.
std::vector<std::string> groups(const std::vector<EventCandidate>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.group.value_or("-"));
  return out;
}

TEST(FightGroups, AKnockAndTheFinishOfTheSameEnemyAreOneFight) {
  using G = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<EventCandidate> candidates;
    // One label per candidate, in the same order. In the last row the knocks at 10 s and 12 s open
    // fight-001 and fight-002; the finishes at 15 s and 20 s take the number of their victim's
    // knock, so numbers follow the knocks.
    G expected;
  };
  const std::vector<Case> cases = {
      {"knock then finish 8 s later",
       {at(10, line("TrovikAce", "knocked out", "Falcon82")), at(18, line("TrovikAce", "finished", "Falcon82"))},
       G{"fight-001", "fight-001"}},
      {"eliminated counts as the finish, the victim misread",
       {at(10, line("TrovikAce", "knocked out", "xX_Falcon82_Xx")), at(14, line("TrovikAce", "eliminated", "Fa1con82"))},
       G{"fight-001", "fight-001"}},
      {"victims differ",
       {at(10, line("TrovikAce", "knocked out", "Falcon82")), at(18, line("TrovikAce", "finished", "NightOwl"))},
       G{"-", "-"}},
      {"60 s apart",
       {at(10, line("TrovikAce", "knocked out", "Falcon82")), at(70, line("TrovikAce", "finished", "Falcon82"))},
       G{"-", "-"}},
      {"a finish before the knock is no fight",
       {at(10, line("TrovikAce", "finished", "Falcon82")), at(18, line("TrovikAce", "knocked out", "Falcon82"))},
       G{"-", "-"}},
      {"unread lines stay out, two fights numbered in order",
       {at(5, std::nullopt), at(10, line("TrovikAce", "knocked out", "Falcon82")),
        at(12, line("TrovikAce", "knocked out", "NightOwl")), at(15, line("TrovikAce", "finished", "NightOwl")),
        at(20, line("TrovikAce", "eliminated", "Falcon82"))},
       G{"-", "fight-001", "fight-002", "fight-002", "fight-001"}},
  };
  // A copy for each round, because _group_fights writes the groups into the list it is given and
  // the table is const.
  for (auto c : cases) {
    _group_fights(c.candidates);
    EXPECT_EQ(groups(c.candidates), c.expected) << c.name;
  }
}

TEST(Ownership, AConfidentlyReadOtherKillerIsKeptApartAndAnUnreadLineStays) {
  std::vector<EventCandidate> merged = {
      at(5, line("TrovikAce", "knocked out", "Falcon82")),        // the player's
      at(9, line("ShadowAce", "eliminated", "NightOwl")),         // someone else's, read well
      at(12, line("ShadowAce", "eliminated", "Owl", 0.3)),         // someone else's, read badly
      at(15, std::nullopt),                                        // nothing read
      at(18, line("Tr0vikAce", "finished", "Falcon82", 0.7)),     // the player's, misread
      at(21, line("TrovikAcf", "finished", "Falcon82", 0.95)),    // a clan mate one letter away
  };
  for (size_t i = 0; i < merged.size(); ++i) merged[i].id = _event_id(i + 1);

  auto split = _split_by_owner(merged, "TrovikAce");
  ASSERT_EQ(split.own.size(), 4u);
  ASSERT_EQ(split.others.size(), 2u);
  EXPECT_EQ(split.others[0].id, "event-002");
  EXPECT_LT(split.others[0].signals.player_name, NAME_MATCH);
  EXPECT_EQ(split.others[1].id, "event-006");
  EXPECT_TRUE(split.others[1].group == std::nullopt);  // the clan mate's finish is no fight of the player's
  EXPECT_EQ(split.own[0].signals.player_name, 1.0);
  EXPECT_EQ(split.own[2].signals.player_name, 0.0);  // no line: 0
  // A 0 read for o with moderate confidence costs a third of a letter.
  EXPECT_DOUBLE_EQ(split.own[3].signals.player_name, 0.963);
  EXPECT_EQ(groups(split.own), (std::vector<std::string>{"fight-001", "-", "-", "fight-001"}));

  // Without the player's name nothing is moved and nothing is scored.
  auto unnamed = _split_by_owner(merged, "");
  EXPECT_EQ(unnamed.own.size(), merged.size());
  EXPECT_TRUE(unnamed.others.empty());
  for (const auto& c : unnamed.own) EXPECT_EQ(c.signals.player_name, 0.0);
}

TEST(Ownership, TheDocumentShowsFeedAndGroupAlwaysNullWhenAbsent) {
  EventCandidate c = at(5, std::nullopt);
  auto j = c.to_json();
  ASSERT_TRUE(j.contains("feed"));
  ASSERT_TRUE(j.contains("group"));
  EXPECT_TRUE(j["feed"].is_null());
  EXPECT_TRUE(j["group"].is_null());

  FeedLine f = line("TrovikAce", "eliminated", "Falcon82", 0.81234);
  f.headshot = true;
  c.feed = f;
  c.group = "fight-003";
  j = c.to_json();
  // The whole string is compared, so the order of the keys, the null for an unset weapon and the
  // rounding of 0.81234 to three decimals are all fixed here.
  EXPECT_EQ(j["feed"].dump(),
            R"({"text":"TrovikAce eliminated Falcon82","killer":"TrovikAce","action":"eliminated","headshot":true,)"
            R"("weapon":null,"victim":"Falcon82","confidence":0.812})");
  EXPECT_EQ(j["group"], "fight-003");
}

}  // namespace
