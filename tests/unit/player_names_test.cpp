// Whose kill a feed line names: the player-name rule on pairs of names, the split of candidates
// into the player's and other players' kills, and knock + finish of one enemy grouped as a fight.
#include <gtest/gtest.h>

#include <optional>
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
  };
  // Ids count from 1, so event-002 is the second row, the well-read kill by ShadowAce.
  for (size_t i = 0; i < merged.size(); ++i) merged[i].id = _event_id(i + 1);

  auto split = _split_by_owner(merged, "TrovikAce");
  // A killer's name that does not match moves a line away only when the line was read with enough
  // confidence: ShadowAce at 0.9 goes, ShadowAce at 0.3 stays.
  ASSERT_EQ(split.own.size(), 4u);
  ASSERT_EQ(split.others.size(), 1u);
  EXPECT_EQ(split.others[0].id, "event-002");
  EXPECT_LT(split.others[0].signals.player_name, NAME_MATCH);
  EXPECT_EQ(split.own[0].signals.player_name, 1.0);
  EXPECT_EQ(split.own[2].signals.player_name, 0.0);  // no line: 0
  EXPECT_EQ(split.own[3].signals.player_name, 1.0);
  // The split also groups the fights: the knock at 5 s and the finish at 18 s have the same victim
  // and lie 13 s apart.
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
