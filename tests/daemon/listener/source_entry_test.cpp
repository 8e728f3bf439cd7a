// A connection's entry in the connected-source set: admission and a release that
// comes late.
#include <gtest/gtest.h>

#include "listener/source_entry.h"

namespace tally {
namespace {

TEST(SourceEntry, AdmitsOnceAndRefusesADuplicateWithTheSetLocked) {
  ConnectedSources sources = make_shared_guarded<std::unordered_set<std::string>>();
  SourceEntry first(sources, "modem");
  SourceEntry second(sources, "modem");
  EXPECT_TRUE(first.admit([] { FAIL() << "the first is admitted"; }));
  int refused = 0;
  EXPECT_FALSE(second.admit([&] { ++refused; }));
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(first.count(), 1u);
  second.release();  // never admitted: nothing to give back
  EXPECT_TRUE(sources->lock()->contains("modem"));
}

// The filter thread gives the source back after a failed write, a newer connection of
// the same source is admitted, then the old connection thread closes: the newer
// connection keeps its entry.
TEST(SourceEntry, ReleaseThatComesLateLeavesTheNewerConnectionsEntry) {
  ConnectedSources sources = make_shared_guarded<std::unordered_set<std::string>>();
  SourceEntry old_connection(sources, "gps");
  ASSERT_TRUE(old_connection.admit([] {}));
  old_connection.release();  // filter thread
  SourceEntry newer(sources, "gps");
  ASSERT_TRUE(newer.admit([] {}));
  old_connection.release();  // connection thread, late
  EXPECT_TRUE(sources->lock()->contains("gps"));
  SourceEntry third(sources, "gps");
  EXPECT_FALSE(third.admit([] {}));
  newer.release();
  EXPECT_FALSE(sources->lock()->contains("gps"));
}

}  // namespace
}  // namespace tally
