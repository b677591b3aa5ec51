// The end of an online match when the link breaks while the two sides agree on it: both sides
// run in this process on one simulated clock over a simulated link, so every time below is
// simulated time and holds on a loaded machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "quorduel/online_versus_sim.h"

namespace quor {
namespace {

using test::kSimMs;
using test::SimNet;
using test::SimSide;

constexpr uint32_t kFightFrames = 40;  // the fight ends 40 frames into the match
constexpr uint64_t kStartNs = 5000 * kSimMs;
constexpr uint64_t kLimitNs = kStartNs + 90000 * kSimMs;
const std::string kFinished = "Online match finished";
const std::string kWaiting = "Waiting for opponent...";

// Where the outage starts: at the first message of that kind either side sends (which is lost
// in the directions cut), or at the first message after a side has converged.
enum class Moment { proposal, end_state, agreement, converged };
enum Ways : int { host_to_joiner = 1, joiner_to_host = 2, both_ways = 3 };

struct Outage {
  Moment at;
  int ways;
  uint64_t ms;
};

const char* moment_name(Moment m) {
  switch (m) {
    case Moment::proposal:
      return "first end-frame proposal";
    case Moment::end_state:
      return "first end state";
    case Moment::agreement:
      return "first agreement";
    default:
      return "just after convergence";
  }
}

struct Played {
  SimSide side[2];
  bool cut_started = false;
  uint64_t cut_from = 0, cut_until = 0;
  std::vector<SimNet::Logged> sent, taken;

  // When the later side first sent its end state (0 if one never did).
  uint64_t both_at_end() const {
    uint64_t first[2] = {0, 0};
    for (const SimNet::Logged& l : sent) {
      if (l.kind == kJpEndState && first[l.from] == 0) first[l.from] = l.at_ns;
    }
    return first[0] == 0 || first[1] == 0 ? 0 : std::max(first[0], first[1]);
  }
  // Every end state and agreement a side sent was its state at the end of the match: none went
  // out before a rollback changed it.
  bool only_final_states_sent() const {
    return std::all_of(sent.begin(), sent.end(), [&](const SimNet::Logged& l) {
      return (l.kind != kJpEndState && l.kind != kJpEndAgreed) || l.value == side[l.from].state_crc;
    });
  }
  bool agreement_arrived() const {
    return std::any_of(taken.begin(), taken.end(), [](const SimNet::Logged& l) { return l.kind == kJpEndAgreed; });
  }
};

Played play(uint64_t delay_ms, const Outage* outage) {
  test::SimClock clock(kStartNs);
  SimNet net(clock, delay_ms * kSimMs);
  Played p;
  if (outage != nullptr) {
    net.set_cut([&](int from, uint8_t channel, uint8_t kind) {
      if (!p.cut_started) {
        bool now = false;
        switch (outage->at) {
          case Moment::proposal:
            now = channel == 1 && kind == kJpEndProposal;
            break;
          case Moment::end_state:
            now = channel == 1 && kind == kJpEndState;
            break;
          case Moment::agreement:
            now = channel == 1 && kind == kJpEndAgreed;
            break;
          case Moment::converged:
            now = p.side[0].result.converged != 0 || p.side[1].result.converged != 0;
            break;
        }
        if (!now) return false;
        p.cut_started = true;
        p.cut_from = clock.now();
        p.cut_until = p.cut_from + outage->ms * kSimMs;
      }
      return clock.now() < p.cut_until && (outage->ways & (1 << from)) != 0;
    });
  }
  test::sim_match(net, kFightFrames, p.side, kLimitNs);
  p.sent = net.sent();
  p.taken = net.taken();
  return p;
}

std::string describe(const Played& p) {
  std::string s;
  for (int i = 0; i < 2; ++i) {
    const SimSide& side = p.side[i];
    s += std::string(i == 0 ? "host" : "joiner") + ": \"" + side.result.message + "\" back at " +
         std::to_string((side.back_ns - kStartNs) / kSimMs) + " ms, frames " + std::to_string(side.result.frames) +
         ", crc " + std::to_string(side.result.local_end_crc) + " peer " + std::to_string(side.result.peer_end_crc) +
         " state " + std::to_string(side.state_crc) + "\n";
  }
  if (p.cut_started) {
    s += "cut " + std::to_string((p.cut_from - kStartNs) / kSimMs) + " to " +
         std::to_string((p.cut_until - kStartNs) / kSimMs) + " ms\n";
  }
  return s;
}

// What both sides showed and sent at the end, for the first case that fails.
std::string trace(const Played& p) {
  std::string s = "the first case that failed, in full:\n" + describe(p);
  for (int i = 0; i < 2; ++i) {
    for (const auto& [at, text] : p.side[i].statuses) {
      s += "  " + std::to_string((at - kStartNs) / kSimMs) + (i == 0 ? " host shows \"" : " joiner shows \"") + text +
           "\"\n";
    }
  }
  for (const SimNet::Logged& l : p.sent) {
    if (l.kind != kJpEndState && l.kind != kJpEndAgreed && l.kind != kJpLeave) continue;
    s += "  " + std::to_string((l.at_ns - kStartNs) / kSimMs) + (l.from == 0 ? " host sends " : " joiner sends ") +
         std::to_string(l.kind) + " " + std::to_string(l.value) + (l.cut ? " (cut)" : "") + "\n";
  }
  return s;
}

// A match without an outage: both sides end in one state, say so at once, never show the
// opponent as late, and send no end state that a rollback changes afterwards.
TEST(OnlineVersusOutage, WithoutAnOutageBothSidesFinishAtOnce) {
  for (const uint64_t delay : {0u, 60u, 120u}) {
    const Played p = play(delay, nullptr);
    const std::string what = std::to_string(delay) + " ms\n" + describe(p);
    ASSERT_NE(p.both_at_end(), 0u) << what;
    for (int i = 0; i < 2; ++i) {
      const SimSide& s = p.side[i];
      EXPECT_EQ(s.code, 0) << what;
      EXPECT_EQ(s.result.message, kFinished) << what;
      EXPECT_EQ(s.result.converged, 1) << what;
      EXPECT_EQ(s.result.frames, kFightFrames + 90) << what;
      EXPECT_EQ(s.result.local_end_crc, s.state_crc) << what;
      EXPECT_EQ(s.result.peer_end_crc, p.side[1 - i].state_crc) << what;
      EXPECT_LT(s.back_ns - p.both_at_end(), 1000 * kSimMs) << what;
      EXPECT_FALSE(s.showed(kWaiting)) << what;
    }
    EXPECT_EQ(p.side[0].state_crc, p.side[1].state_crc) << what;
    EXPECT_TRUE(p.only_final_states_sent()) << what;
  }
}

// Outages at the end of a match, one way (each direction) or both, of 1, 3 and 12 s, starting
// at each step of the agreement on the end:
// - every side is back within 1.5 s of the link's return, or within 11 s of the cut when it
//   does not return soon enough for the 10 s disconnect time-out (an outage that starts with
//   the end-frame proposal stalls the match 90 frames before its end: there the 1.5 s count from
//   when both sides have reached the end frame, if later);
// - when the link returns in time both sides finish the match;
// - when both sides reached the same end state and an agreement got through, both say
//   "Online match finished"; never is one side "finished" and the other "Opponent
//   disconnected";
// - the status checksums are each side's own, and a side that says the match finished has the
//   peer's, equal to its own; no side sends an end state that a rollback changes afterwards;
// - a side left waiting for seconds shows "Waiting for opponent...".
TEST(OnlineVersusOutage, OutagesAtTheEndOfAMatch) {
  for (const uint64_t delay : {0u, 60u}) {
    const Played plain = play(delay, nullptr);
    ASSERT_EQ(plain.side[0].result.message, kFinished) << describe(plain);
    const uint32_t end_crc = plain.side[0].state_crc;
    for (const Moment at : {Moment::proposal, Moment::end_state, Moment::agreement, Moment::converged}) {
      for (const int ways : {host_to_joiner, joiner_to_host, both_ways}) {
        for (const uint64_t ms : {1000u, 3000u, 12000u}) {
          const Outage outage{at, ways, ms};
          const Played p = play(delay, &outage);
          const std::string what = std::to_string(delay) + " ms, " + std::to_string(ms) + " ms outage " +
                                   (ways == both_ways        ? "both ways"
                                    : ways == host_to_joiner ? "host to joiner"
                                                             : "joiner to host") +
                                   " at the " + moment_name(at) + "\n" + describe(p);
          const bool failed_before = HasFailure();
          ASSERT_TRUE(p.cut_started) << what;
          const bool returns = ms < 10000;
          for (int i = 0; i < 2; ++i) {
            const SimSide& s = p.side[i];
            EXPECT_EQ(s.code, 0) << what;
            if (returns) {
              const uint64_t from = std::max(p.cut_until, p.both_at_end());
              EXPECT_LE(s.back_ns, from + 1500 * kSimMs) << what;
              EXPECT_EQ(s.result.message, kFinished) << what;
            } else {
              EXPECT_LE(s.back_ns, p.cut_from + 11000 * kSimMs) << what;
            }
            if (s.result.frames == kFightFrames + 90) {
              EXPECT_EQ(s.result.local_end_crc, s.state_crc) << what;
            }
            if (s.result.peer_end_crc != 0) {
              EXPECT_EQ(s.result.peer_end_crc, p.side[1 - i].state_crc) << what;
            }
            if (s.result.message == kFinished) {
              EXPECT_EQ(s.result.converged, 1) << what;
              EXPECT_EQ(s.state_crc, end_crc) << what;
              EXPECT_EQ(s.result.peer_end_crc, s.result.local_end_crc) << what;
            }
          }
          if (p.side[0].result.frames == kFightFrames + 90 && p.side[1].result.frames == kFightFrames + 90) {
            EXPECT_TRUE(p.only_final_states_sent()) << what;
          }
          // A side left waiting for seconds says why.
          if (ms >= 3000) {
            EXPECT_TRUE(p.side[0].showed(kWaiting) || p.side[1].showed(kWaiting)) << what;
          }
          const bool same_end = p.side[0].state_crc == end_crc && p.side[1].state_crc == end_crc &&
                                p.side[0].result.frames == kFightFrames + 90 &&
                                p.side[1].result.frames == kFightFrames + 90;
          if (same_end && p.agreement_arrived()) {
            EXPECT_EQ(p.side[0].result.message, kFinished) << what;
            EXPECT_EQ(p.side[1].result.message, kFinished) << what;
          }
          // Never one side "finished" and the other "Opponent disconnected".
          for (int i = 0; i < 2; ++i) {
            if (p.side[i].result.message == kFinished) {
              EXPECT_STRNE(p.side[1 - i].result.message, "Opponent disconnected") << what;
            }
          }
          if (HasFailure() && !failed_before) ADD_FAILURE() << trace(p);
        }
      }
    }
  }
}

}  // namespace
}  // namespace quor
