// The symbol check itself, on a library that plants writable state of every kind: what it
// takes as reset, as living for the process, as both, or as entered nowhere, and what it says
// to the one who planted it.
#include <gtest/gtest.h>

#include <string>

#include "session/writable_symbols.h"

namespace {

using namespace tessel::test;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Turns a lifetime into words so that a failed EXPECT_STREQ prints "reset" against "both" and not
// bare numbers. The switch has no default; the final "?" is reached only by a value that matches
// none of the cases.
const char* text(Lifetime l) {
  switch (l) {
    case Lifetime::unentered: return "entered nowhere";
    case Lifetime::reset: return "reset";
    case Lifetime::process: return "lives for the process";
    case Lifetime::both: return "both";
    case Lifetime::absent: return "not in this program";
  }
  return "?";
}

TEST(StatePlanted, TheCheckTellsEachKindApart) {
  const RegistryCheck check = check_registry(state_archives());
  ASSERT_FALSE(check.symbols.empty()) << "nm cannot read the planted library or this program";

  struct Case {
    // Compared with normalise(s.variable), so it is written without the "[abi:cxx11]" tag that the
    // report's own text keeps for local_unentered.
    const char* variable;  // as normalised
    Lifetime lifetime;
  };
  const Case cases[] = {
      {"tessel::planted::g_unentered", Lifetime::unentered},
      {"tessel::planted::g_reset", Lifetime::reset},
      {"tessel::planted::g_lives", Lifetime::process},
      {"tessel::planted::g_both", Lifetime::both},
      {"tessel::planted::local_unentered()::text", Lifetime::unentered},
      {"tessel::planted::local_lives()::kept", Lifetime::process},
      {"tessel::planted::t_unentered", Lifetime::unentered},
      {"tessel::planted::t_reset", Lifetime::reset},
      {"tessel::planted::t_lives", Lifetime::process},
      {"tessel::planted::foreign()::cached", Lifetime::process},
  };
  for (const Case& c : cases) {
    // Without this count, a variable missing from the symbols would pass, since the inner loop
    // would compare nothing. That loop does not stop at a match, so every symbol that normalises
    // to this name must have the expected lifetime.
    int seen = 0;
    for (const Classified& s : check.symbols) {
      if (normalise(s.variable) != c.variable) continue;
      ++seen;
      EXPECT_STREQ(text(s.lifetime), text(c.lifetime)) << s.symbol.name;
    }
    EXPECT_GT(seen, 0) << c.variable << " not among the planted library's writable symbols";
  }

  const RegistryReport faults = report(check);
  // One piece of advice for each place a definition can stand: namespace scope, inside a function
  // (where the entry names the bare local, "text") and thread_local, which needs the _THREAD
  // forms. The last part stops before the reason, leaving its wording free.
  for (const char* part : {
           ": tessel::planted::g_unentered\n      after its definition: TESSEL_STATE...(g_unentered) if a second "
           "session must find it fresh, or TESSEL_PROCESS_LIFETIME(g_unentered, \"why it lives for the process\")",
           "inside tessel::planted::local_unentered(), after the definition: TESSEL_STATE...(text)",
           "TESSEL_STATE_THREAD(t_unentered) if a second session must find it fresh, or "
           "TESSEL_PROCESS_LIFETIME_THREAD(t_unentered, ",
       }) {
    EXPECT_TRUE(contains(faults.unentered, part)) << part << "\nin:" << faults.unentered;
  }
  EXPECT_TRUE(contains(faults.unentered, "\n  planted ")) << faults.unentered;
  // A variable and its guard variable make one line.
  const std::string local = ": tessel::planted::local_unentered[abi:cxx11]()::text\n";
  // The first and last occurrence being at the same position means the line is not repeated.
  EXPECT_EQ(faults.unentered.find(local), faults.unentered.rfind(local)) << faults.unentered;
  EXPECT_TRUE(contains(faults.both, "tessel::planted::g_both")) << faults.both;
  EXPECT_FALSE(contains(faults.both, "g_reset")) << faults.both;
  // The entry is listed by the name given to the macro, without its namespace, followed by its
  // reason.
  EXPECT_TRUE(contains(faults.stale, "\n  kConstant (\"not writable\")")) << faults.stale;
  EXPECT_TRUE(contains(faults.stale, "tessel::planted::gone()::value")) << faults.stale;
  // The parenthesis in "kept (" ties the match to the entry named kept; the bare word also occurs
  // in the reason "kept for the test".
  for (const char* kept : {"g_lives", "kept (", "t_lives", "foreign()::cached"}) {
    EXPECT_FALSE(contains(faults.stale, kept)) << kept << " matched its symbol:" << faults.stale;
  }
}

}  // namespace
