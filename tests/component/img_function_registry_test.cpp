// The image-function registry: skipping unchanged sets, what is cached after
// clamping, failing and partial handlers, refused numbers and channels,
// re-registration, re-apply, close, and handlers never running two at once.
#include "component/img_function_registry/img_function_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Plain integers are enough here because the handlers that write them run on the test's own
// thread; the threaded test further down counts with atomics instead.
struct call_log {
	int32_t sets = 0;
	int32_t gets = 0;
	uint32_t last_p1 = 0;
	int32_t last_p2 = 0;
};
// Global because a handler receives just channel, type and the two value pointers, so it has no
// argument through which a test could pass its own log.
call_log g_calls;

// Leaves the pair as it came and succeeds, so the registry ends up caching exactly what the caller
// asked for.
int32_t counting_set(int32_t, uint32_t, uint32_t *p1, int32_t *p2)
{
	g_calls.sets++;
	g_calls.last_p1 = *p1;
	g_calls.last_p2 = *p2;
	return 0;
}

/* A setter that clamps the level into 0..100. */
int32_t clamping_set(int32_t, uint32_t, uint32_t *, int32_t *p2)
{
	// The level is changed through p2, which is how the registry learns of it: a request for 250
	// comes back as 100, and -5 would come back as 0.
	g_calls.sets++;
	*p2 = *p2 < 0 ? 0 : *p2 > 100 ? 100 : *p2;
	return 0;
}

/* A setter with a failure code of its own. */
int32_t failing_set(int32_t, uint32_t, uint32_t *, int32_t *)
{
	// Counted before failing, so a test can tell a setter that ran and failed from a call that was
	// skipped.
	g_calls.sets++;
	return -7;
}

/* A getter that only reports the level. */
int32_t level_only_get(int32_t, uint32_t, uint32_t *, int32_t *p2)
{
	// p1 is left untouched on purpose: whatever the caller had in it stays and becomes half of the
	// cached pair.
	g_calls.gets++;
	*p2 = 55;
	return 0;
}

// The code -5 differs from the registry's own -1 and from failing_set's -7, so a test can see
// whose result was handed back.
int32_t failing_get(int32_t, uint32_t, uint32_t *, int32_t *)
{
	g_calls.gets++;
	return -5;
}

// Gives each test a freshly initialised registry and a cleared call log; both are process-wide and
// would otherwise carry over from the test before.
class Registry : public ::testing::Test {
protected:
	void SetUp() override
	{
		g_calls = {};
		ASSERT_EQ(img_function_registry_init(), 0);
	}
	void TearDown() override { img_function_registry_close(); }
};

TEST_F(Registry, UnchangedValuesWithoutForceReachNoHandler)
{
	// With no getter registered, a get is answered from the cache, so these tests can use it to
	// look at what was cached.
	ASSERT_EQ(img_function_register(0, IMG_FUNCTION_BRIGHTNESS, nullptr, counting_set), 0);
	/* The fresh cache holds the unset pair, so setting it is skipped. */
	EXPECT_EQ(img_function_set(0, IMG_FUNCTION_BRIGHTNESS, static_cast<uint32_t>(IMG_FUNCTION_UNSET),
				   IMG_FUNCTION_UNSET, 0),
		  0);
	EXPECT_EQ(g_calls.sets, 0);
	// The first call differs from the unset pair and runs the setter, which caches (1, 40); the
	// second finds that same pair and returns 0 without a call.
	EXPECT_EQ(img_function_set(0, IMG_FUNCTION_BRIGHTNESS, 1, 40, 0), 0);
	EXPECT_EQ(img_function_set(0, IMG_FUNCTION_BRIGHTNESS, 1, 40, 0), 0);
	EXPECT_EQ(g_calls.sets, 1) << "same values, no force: one call";
	EXPECT_EQ(img_function_set(0, IMG_FUNCTION_BRIGHTNESS, 1, 40, 1), 0);
	EXPECT_EQ(g_calls.sets, 2) << "forced: the handler runs again";
	// The level stays at 40 and just the first value moves from 1 to 2, so the comparison has to
	// cover both halves of the pair.
	EXPECT_EQ(img_function_set(0, IMG_FUNCTION_BRIGHTNESS, 2, 40, 0), 0);
	EXPECT_EQ(g_calls.sets, 3) << "either value changing counts";
	EXPECT_EQ(g_calls.last_p1, 2u);
	EXPECT_EQ(g_calls.last_p2, 40);
}

TEST_F(Registry, CacheHoldsWhatTheSetterLeftAndSurvivesFailures)
{
	ASSERT_EQ(img_function_register(0, IMG_FUNCTION_SATURATION, nullptr, clamping_set), 0);
	// 250 is sent, the setter turns it into 100, and the get below must show 100 and not the
	// requested number.
	EXPECT_EQ(img_function_set(0, IMG_FUNCTION_SATURATION, 1, 250, 0), 0);
	uint32_t p1 = 0;
	int32_t p2 = 0;
	ASSERT_EQ(img_function_get(0, IMG_FUNCTION_SATURATION, &p1, &p2), 0);
	EXPECT_EQ(p1, 1u);
	EXPECT_EQ(p2, 100) << "the clamped pair is cached";

	ASSERT_EQ(img_function_register(0, IMG_FUNCTION_HUE, nullptr, counting_set), 0);
	ASSERT_EQ(img_function_set(0, IMG_FUNCTION_HUE, 0, 10, 0), 0);
	ASSERT_EQ(img_function_register(0, IMG_FUNCTION_SHARPNESS, nullptr, failing_set), 0);
	EXPECT_EQ(img_function_set(0, IMG_FUNCTION_SHARPNESS, 1, 30, 0), -7) << "the setter's own code";
	// The failure did not store (1, 30), so the cache still holds the unset pair and the retry
	// counts as a change even without force.
	EXPECT_EQ(img_function_set(0, IMG_FUNCTION_SHARPNESS, 1, 30, 0), -7);
	// Taken before the get so it holds set calls up to here: one clamping, one for hue and two
	// failing ones, four in all.
	const int32_t failing_calls = g_calls.sets;
	ASSERT_EQ(img_function_get(0, IMG_FUNCTION_SHARPNESS, &p1, &p2), 0);
	EXPECT_EQ(p2, IMG_FUNCTION_UNSET) << "a failed set leaves the cache";
	EXPECT_EQ(failing_calls, 2 + 2) << "the unforced retry with the same values still calls the setter";
}

TEST_F(Registry, GettersAndTheCache)
{
	// Both start at 7 so that the unset pair seen afterwards must have been written by the get.
	uint32_t p1 = 7;
	int32_t p2 = 7;
	ASSERT_EQ(img_function_register(0, IMG_FUNCTION_EV, nullptr, counting_set), 0);
	ASSERT_EQ(img_function_get(0, IMG_FUNCTION_EV, &p1, &p2), 0);
	EXPECT_EQ(static_cast<int32_t>(p1), IMG_FUNCTION_UNSET) << "never set: the unset pair";
	EXPECT_EQ(p2, IMG_FUNCTION_UNSET);

	/* A getter writing only the level caches the caller's own first value. */
	ASSERT_EQ(img_function_register(0, IMG_FUNCTION_AGC, level_only_get, counting_set), 0);
	// The 3 goes in through p1, the getter fills in 55, and (3, 55) is what gets cached; the
	// unforced set below relies on exactly that pair.
	p1 = 3;
	ASSERT_EQ(img_function_get(0, IMG_FUNCTION_AGC, &p1, &p2), 0);
	EXPECT_EQ(p2, 55);
	const int32_t before = g_calls.sets;
	EXPECT_EQ(img_function_set(0, IMG_FUNCTION_AGC, 3, 55, 0), 0);
	EXPECT_EQ(g_calls.sets, before) << "the read pair is cached, so setting it again is skipped";

	ASSERT_EQ(img_function_register(0, IMG_FUNCTION_WDR, failing_get, counting_set), 0);
	// Puts (1, 3) in the cache first; if the failing get disturbed it, the repeated set below
	// would reach the setter and raise the count.
	ASSERT_EQ(img_function_set(0, IMG_FUNCTION_WDR, 1, 3, 0), 0);
	EXPECT_EQ(img_function_get(0, IMG_FUNCTION_WDR, &p1, &p2), -5) << "the getter's own code";
	const int32_t sets = g_calls.sets;
	EXPECT_EQ(img_function_set(0, IMG_FUNCTION_WDR, 1, 3, 0), 0);
	EXPECT_EQ(g_calls.sets, sets) << "a failed get leaves the cache";
}

TEST_F(Registry, RefusedNumbersChannelsAndEntries)
{
	uint32_t p1 = 0;
	int32_t p2 = 0;
	struct refused {
		const char *name;
		int32_t channel;
		uint32_t type;
	};
	// Valid channels are just 0 and valid types run from 1 to 37, so each row breaks one of the
	// two limits and keeps the other argument valid.
	const refused cases[] = {
		{"type 0", 0, IMG_FUNCTION_UNKNOW},
		{"type 38", 0, IMG_FUNCTION_MAX},
		{"type far above", 0, 1000},
		{"channel 1", 1, IMG_FUNCTION_BRIGHTNESS},
		{"negative channel", -1, IMG_FUNCTION_BRIGHTNESS},
	};
	for (const refused &c : cases) {
		EXPECT_EQ(img_function_register(c.channel, c.type, nullptr, counting_set), -1) << c.name;
		// Forced, so the unchanged-value shortcut, which returns 0, cannot stand in for the
		// refusal.
		EXPECT_EQ(img_function_set(c.channel, c.type, 1, 1, 1), -1) << c.name;
		EXPECT_EQ(img_function_get(c.channel, c.type, &p1, &p2), -1) << c.name;
	}
	EXPECT_EQ(g_calls.sets, 0);
	ASSERT_EQ(img_function_register(0, IMG_FUNCTION_BRIGHTNESS, nullptr, counting_set), 0);
	EXPECT_EQ(img_function_set(1, IMG_FUNCTION_BRIGHTNESS, 1, 1, 1), -1) << "registered, but channel 1";
	EXPECT_EQ(img_function_set(0, IMG_FUNCTION_CONSTRAST, 1, 1, 1), -1) << "unregistered";
	EXPECT_EQ(img_function_get(0, IMG_FUNCTION_CONSTRAST, &p1, &p2), -1) << "unregistered";
	EXPECT_EQ(img_function_get(0, IMG_FUNCTION_BRIGHTNESS, nullptr, &p2), -1) << "missing pointer";
	// One handler is enough for an entry: a set without a setter is refused, while the get still
	// runs the getter.
	ASSERT_EQ(img_function_register(0, IMG_FUNCTION_EIS, level_only_get, nullptr), 0);
	EXPECT_EQ(img_function_set(0, IMG_FUNCTION_EIS, 1, 1, 1), -1) << "no setter";
	EXPECT_EQ(img_function_get(0, IMG_FUNCTION_EIS, &p1, &p2), 0) << "the getter alone works";
	EXPECT_EQ(img_function_register(0, IMG_FUNCTION_LOADIQ, nullptr, counting_set), 0) << "1 is the lowest";
	EXPECT_EQ(img_function_register(0, IMG_FUNCTION_EIS, nullptr, counting_set), 0) << "37 is the highest";
	// Still zero after the successful registrations too: registering a setter does not call it.
	EXPECT_EQ(g_calls.sets, 0);
}

TEST_F(Registry, SecondRegistrationReplacesHandlersAndResetsTheCache)
{
	ASSERT_EQ(img_function_register(0, IMG_FUNCTION_IRCUT, nullptr, clamping_set), 0);
	// Caches (0, 1), so the unset level read after the second registration can only come from a
	// reset.
	ASSERT_EQ(img_function_set(0, IMG_FUNCTION_IRCUT, 0, 1, 0), 0);
	ASSERT_EQ(img_function_register(0, IMG_FUNCTION_IRCUT, nullptr, counting_set), 0);
	uint32_t p1 = 0;
	int32_t p2 = 0;
	ASSERT_EQ(img_function_get(0, IMG_FUNCTION_IRCUT, &p1, &p2), 0);
	EXPECT_EQ(p2, IMG_FUNCTION_UNSET) << "cache reset";
	// Drops the call made by the old setter, leaving the count to the re-apply alone.
	g_calls = {};
	/* One entry only: a forced re-apply calls the new setter once, with the
	 * reset cache. */
	ASSERT_EQ(img_function_reapply_all(0, 1), 0);
	EXPECT_EQ(g_calls.sets, 1);
	EXPECT_EQ(g_calls.last_p2, IMG_FUNCTION_UNSET);
}

TEST_F(Registry, ReapplyRunsTheCachedPairsInOrderAndStopsAtAFailure)
{
	ASSERT_EQ(img_function_register(0, IMG_FUNCTION_BRIGHTNESS, nullptr, counting_set), 0);
	ASSERT_EQ(img_function_register(0, IMG_FUNCTION_HUE, nullptr, counting_set), 0);
	ASSERT_EQ(img_function_set(0, IMG_FUNCTION_BRIGHTNESS, 1, 11, 0), 0);
	ASSERT_EQ(img_function_set(0, IMG_FUNCTION_HUE, 0, 22, 0), 0);
	g_calls = {};
	// Each cached pair equals itself, so without force there is no change to send.
	EXPECT_EQ(img_function_reapply_all(0, 0), 0);
	EXPECT_EQ(g_calls.sets, 0) << "without force nothing is called";
	EXPECT_EQ(img_function_reapply_all(0, 1), 0);
	EXPECT_EQ(g_calls.sets, 2);
	EXPECT_EQ(g_calls.last_p2, 22) << "registration order: hue last";
	// Unlike register, set and get, which refuse channel 1 with -1, the re-apply answers 0 for it.
	EXPECT_EQ(img_function_reapply_all(1, 1), 0) << "channel above 0";
	ASSERT_EQ(img_function_register(0, IMG_FUNCTION_SHARPNESS, nullptr, failing_set), 0);
	// The setter's own -7 is not passed on here; a failing re-apply is reported as -1.
	EXPECT_EQ(img_function_reapply_all(0, 1), -1);
}

TEST_F(Registry, CloseTwiceAndUseAfterClose)
{
	ASSERT_EQ(img_function_register(0, IMG_FUNCTION_BRIGHTNESS, nullptr, counting_set), 0);
	img_function_registry_close();
	// A second close must be tolerated, since the fixture's TearDown also closes whatever state a
	// test leaves.
	img_function_registry_close();
	uint32_t p1 = 0;
	int32_t p2 = 0;
	EXPECT_EQ(img_function_set(0, IMG_FUNCTION_BRIGHTNESS, 1, 1, 1), -1);
	EXPECT_EQ(img_function_get(0, IMG_FUNCTION_BRIGHTNESS, &p1, &p2), -1);
	EXPECT_EQ(img_function_register(0, IMG_FUNCTION_BRIGHTNESS, nullptr, counting_set), -1);
	EXPECT_EQ(img_function_reapply_all(0, 1), -1);
	EXPECT_EQ(g_calls.sets, 0);
	// Starts over after the close; the brightness setter registered earlier must not come back
	// with the new registry.
	ASSERT_EQ(img_function_registry_init(), 0);
	EXPECT_EQ(img_function_set(0, IMG_FUNCTION_BRIGHTNESS, 1, 1, 1), -1) << "a new registry starts empty";
}

/* Handlers run one at a time: eight threads hammer two functions and a
 * handler that finds another inside counts an overlap. */
std::atomic<int32_t> g_inside{0};
std::atomic<int32_t> g_overlaps{0};
std::atomic<int32_t> g_runs{0};

int32_t exclusive_set(int32_t, uint32_t, uint32_t *, int32_t *)
{
	// fetch_add returns the count before the increment, so anything but 0 means another handler
	// had entered and not yet left.
	if (g_inside.fetch_add(1) != 0)
		g_overlaps++;
	// Gives other threads a chance to run while this handler is still inside, which makes a
	// missing lock far more likely to show.
	std::this_thread::yield();
	g_runs++;
	g_inside.fetch_sub(1);
	return 0;
}

TEST_F(Registry, HandlersNeverRunTwoAtOnce)
{
	// The same function serves as getter and setter of both entries, so a get against a set, and
	// one entry against the other, count as overlaps too.
	ASSERT_EQ(img_function_register(0, IMG_FUNCTION_BRIGHTNESS, exclusive_set, exclusive_set), 0);
	ASSERT_EQ(img_function_register(0, IMG_FUNCTION_IRLED, exclusive_set, exclusive_set), 0);
	std::vector<std::thread> threads;
	for (int t = 0; t < 8; t++)
		threads.emplace_back([t] {
			for (int i = 0; i < 2000; i++) {
				// For the same i, odd and even threads pick different functions: at i = 0 thread 0
				// takes IRLED and thread 1 takes BRIGHTNESS.
				const uint32_t type = (i + t) % 2 ? IMG_FUNCTION_BRIGHTNESS : IMG_FUNCTION_IRLED;
				if (i % 3 == 0) {
					uint32_t p1;
					int32_t p2;
					img_function_get(0, type, &p1, &p2);
				} else {
					// The level follows i so that many sets are real changes, and every fifth i
					// forces the call whatever is cached.
					img_function_set(0, type, 1, i, i % 5 == 0);
				}
			}
		});
	for (std::thread &t : threads)
		t.join();
	// Without this the overlap check would also pass if no handler had ever run.
	EXPECT_GT(g_runs.load(), 0);
	EXPECT_EQ(g_overlaps.load(), 0);
}

// Uses no fixture: the names are looked up without an initialised registry.
TEST(RegistryNames, PrintedNames)
{
	EXPECT_STREQ(img_function_name(IMG_FUNCTION_UNKNOW), "UNKNOW");
	// The printed name drops the 2, so a name does not identify a type uniquely.
	EXPECT_STREQ(img_function_name(IMG_FUNCTION_IRLED2), "IRLED");
	EXPECT_STREQ(img_function_name(IMG_FUNCTION_3DNR), "3DNR");
	EXPECT_STREQ(img_function_name(IMG_FUNCTION_EIS), "EIS");
	// The first number past the valid range, and the far larger one below, fall back to the same
	// text as type 0.
	EXPECT_STREQ(img_function_name(IMG_FUNCTION_MAX), "UNKNOW");
	EXPECT_STREQ(img_function_name(5000), "UNKNOW");
}

} // namespace
