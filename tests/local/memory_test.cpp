// The run's memory budget: what holds take and give back, and the one-line
// error that ends the run when a take passes the limit.

#include "local/local.h"

#include "test_support.h"

namespace {

constexpr uint64_t mib = uint64_t(1) << 20;

TEST(MemoryBudget, HoldsTakeAndGiveBackAsTheyChangeAndGo)
{
	memory_budget budget(64 * mib);
	{
		memory_hold a(budget);
		memory_hold b(budget);
		a.hold(40 * mib, "/usr/src/a");
		b.hold(24 * mib, "/usr/src/b");
		EXPECT_EQ(budget.used(), 64 * mib);
		EXPECT_EQ(budget.in_hand(), "/usr/src/b");
		a.hold(10 * mib, "/usr/src/a");	// gives back, names nothing new
		EXPECT_EQ(budget.used(), 34 * mib);
		EXPECT_EQ(budget.in_hand(), "/usr/src/b");
		memory_hold c(std::move(b));
		EXPECT_EQ(c.held(), 24 * mib);
		EXPECT_EQ(b.held(), 0u);
		b = std::move(a);
		EXPECT_EQ(budget.used(), 34 * mib);
	}
	EXPECT_EQ(budget.used(), 0u);
	EXPECT_EQ(budget.in_hand_or("an answer"), "/usr/src/b");
	memory_budget fresh(mib);
	EXPECT_EQ(fresh.in_hand_or("an answer"), "an answer");
}

TEST(MemoryBudgetDeathTest, PassingTheLimitEndsTheRunNamingWhatAndTheLimit)
{
	const struct {
		uint64_t limit;
		uint64_t first;
		uint64_t second;
		const char* message;
	} cases[] = {
		{64 * mib, 64 * mib, 1, "/usr/src/x\\x0ay: needs more than the memory limit of 64 MB (memory_limit=)."},
		{3 * mib, 0, UINT64_MAX, "/usr/src/x\\x0ay: needs more than the memory limit of 3 MB (memory_limit=)."},
	};
	for (const auto& c : cases) {
		EXPECT_EXIT(
		    {
			    memory_budget budget(c.limit);
			    memory_hold a(budget);
			    memory_hold b(budget);
			    a.hold(c.first, "/usr/src/a");
			    b.hold(c.second, "/usr/src/x\ny");
		    },
		    testing::ExitedWithCode(1), errx_text(c.message));
	}
	// Exactly the limit fits.
	memory_budget budget(64 * mib);
	memory_hold a(budget);
	a.hold(64 * mib, "x");
	EXPECT_EQ(budget.used(), budget.limit());
}

} // namespace
