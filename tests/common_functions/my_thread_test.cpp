// MyThread: start, exit requests polled by the routine, the stop callback,
// exits from the thread itself, priorities and the logged faults.
#include "common_functions/my_thread.h"

#include "common_functions/common_log.h"
#include "containers_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <thread>

using testing::HasSubstr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

/* An owner's record with the thread record first, as owners build them. */
struct worker {
	// Must stay the first member: the routine and the stop callback get a MyThreadProp pointer and
	// cast it back to the worker around it.
	MyThreadProp thread;
	std::atomic<int> loops{0};
	std::atomic<int> stops{0};
	// Set as the routine's last access to the worker. Tests wait for it before the worker goes
	// away, because the thread is detached and cannot be joined.
	std::atomic<bool> ended{false};
	std::atomic<bool> exit_self{false};
	// -1 means nothing reported yet; real time-sharing priorities are 0 or more.
	std::atomic<int> priority{-1};
	std::atomic<int> policy{-1};
};

void polling_routine(MyThreadProp *prop)
{
	auto *w = reinterpret_cast<worker *>(prop);
	while (!MyThread_IsPendingExit(prop)) {
		w->loops++;
		sched_param param{};
		int policy = -1;
		pthread_getschedparam(pthread_self(), &policy, &param);
		w->policy = policy;
		w->priority = param.sched_priority; /* last: the test waits on it */
		if (w->exit_self) {
			MyThread_Exit(prop, 1); // from the thread itself: does not wait
			break;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	w->ended = true;
}

void count_stop(MyThreadProp *prop)
{
	reinterpret_cast<worker *>(prop)->stops++;
}

class MyThreadTest : public testing::Test {
protected:
	// The tests look for log lines on stdout, so the level is set before each one instead of
	// relying on what an earlier test left.
	void SetUp() override { common_set_log_level(CLOG_DEBUG); }
};

TEST_F(MyThreadTest, ExitRequestIsSeenByTheRoutineAndRunsTheStopCallback)
{
	// The empty braces zero the thread record, so it starts out not valid and with no exit
	// pending.
	worker w{};
	w.thread.m_pThreadRoutine = polling_routine;
	w.thread.m_pStopCallback = count_stop;
	MyThread_Start(&w.thread);
	EXPECT_EQ(w.thread.m_bThreadValid, 1);
	// At least one pass must have begun, so that the exit request meets a routine that is already
	// polling.
	ASSERT_TRUE(eventually([&] { return w.loops > 0; }));
	EXPECT_EQ(MyThread_IsPendingExit(&w.thread), 0);

	CaptureStdout();
	MyThread_Exit(&w.thread, 1);
	EXPECT_THAT(GetCapturedStdout(), HasSubstr("MyThread_Exit End ==="));
	// The request stays set after the call returns. The routine may be asleep between polls at
	// that moment and still has to find it.
	EXPECT_EQ(MyThread_IsPendingExit(&w.thread), 1);
	EXPECT_EQ(w.stops.load(), 1);
	EXPECT_EQ(w.thread.m_bThreadValid, 0);
	// The thread is detached: the owner learns of its end by its own signal.
	EXPECT_TRUE(eventually([&] { return w.ended.load(); }));

	CaptureStdout();
	// A second exit is refused before it reaches the callback, so the stop count stays at 1.
	MyThread_Exit(&w.thread, 1);
	EXPECT_THAT(GetCapturedStdout(), HasSubstr("MyThread_Exit failed: m_bThreadValid is false!"));
	EXPECT_EQ(w.stops.load(), 1);
	std::this_thread::sleep_for(std::chrono::milliseconds(20)); // let the thread finish returning
}

TEST_F(MyThreadTest, ExitWithoutWaitKeepsTheThreadValid)
{
	worker w{};
	w.thread.m_pThreadRoutine = polling_routine;
	MyThread_Start(&w.thread);
	// With 0 the request is still posted and the routine ends, but the record keeps its valid
	// mark; with 1 the test above sees that mark cleared.
	MyThread_Exit(&w.thread, 0);
	EXPECT_EQ(w.thread.m_bThreadValid, 1);
	EXPECT_TRUE(eventually([&] { return w.ended.load(); }));
	// The ended flag is raised just before the routine returns. The pause gives the thread time to
	// leave before the worker on this stack is destroyed.
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST_F(MyThreadTest, ExitFromTheThreadItselfDoesNotGiveItUp)
{
	MyThreadProp *prop = MyThreadCreate();
	ASSERT_NE(prop, nullptr);
	auto *w = new worker{};
	// The record is copied while no thread runs on it, so the created one can be destroyed at once
	// and the copy started in its place.
	w->thread = *prop;
	MyThreadDestroy(prop);
	w->thread.m_pThreadRoutine = polling_routine;
	w->thread.m_pStopCallback = count_stop;
	// Set before the start, so the very first pass calls MyThread_Exit and leaves the loop.
	w->exit_self = true;
	MyThread_Start(&w->thread);
	// The flag is raised after MyThread_Exit has returned inside the routine, so the stop count
	// and the valid mark read below are final.
	ASSERT_TRUE(eventually([&] { return w->ended.load(); }));
	EXPECT_EQ(w->stops.load(), 1);
	// The same call with 1 from the owner clears this mark; from the thread itself it runs the
	// callback but leaves the mark set.
	EXPECT_EQ(w->thread.m_bThreadValid, 1);
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	delete w;
}

TEST_F(MyThreadTest, NeverStartedThreadIsRefused)
{
	worker w{};
	// Set so that a count of 0 proves the refused exit never called it; without a callback the
	// check would pass for no reason.
	w.thread.m_pStopCallback = count_stop;
	CaptureStdout();
	MyThread_Exit(&w.thread, 1);
	MyThread_SetPriority(&w.thread, 3);
	std::string out = GetCapturedStdout();
	EXPECT_THAT(out, HasSubstr("MyThread_Exit failed: m_bThreadValid is false!"));
	EXPECT_THAT(out, HasSubstr("MyThread_SetPriority failed: m_bThreadValid is false!"));
	EXPECT_EQ(w.stops.load(), 0);
	EXPECT_EQ(MyThread_IsPendingExit(&w.thread), 0);
}

TEST_F(MyThreadTest, PriorityLevelsStayWithinTheTimeSharingBounds)
{
	// One level above, one at and one inside the small numbers. On Linux SCHED_OTHER has 0 as both
	// lowest and highest priority, so 7, 0 and 3 must all end up as 0.
	for (int32_t level : {7, 0, 3}) {
		worker w{};
		w.thread.m_pThreadRoutine = polling_routine;
		MyThread_Start(&w.thread);
		MyThread_SetPriority(&w.thread, level);
		// Discards what earlier passes reported, since the thread has been running from before the
		// priority call. The policy is stored before the priority, so it is there once the wait
		// ends.
		w.priority = -1;
		EXPECT_TRUE(eventually([&] { return w.priority >= 0; }));
		EXPECT_EQ(w.priority.load(), sched_get_priority_min(SCHED_OTHER));
		EXPECT_EQ(w.policy.load(), SCHED_OTHER);
		MyThread_Exit(&w.thread, 1);
		EXPECT_TRUE(eventually([&] { return w.ended.load(); }));
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
}

TEST_F(MyThreadTest, NoneAndFailuresAreLogged)
{
	CaptureStdout();
	MyThreadDestroy(nullptr);
	MyThread_Start(nullptr);
	MyThread_Exit(nullptr, 1);
	EXPECT_EQ(MyThread_IsPendingExit(nullptr), 0);
	MyThread_SetPriority(nullptr, 1);
	// Without a record the answer is 0; with one, further down, it is the calling thread's own id.
	EXPECT_EQ(MyThread_GetCurrentThread(nullptr), pthread_t(0));
	std::string out = GetCapturedStdout();
	for (const char *text : {"MyThreadDestroy failed: pProp is NULL!", "MyThread_Start failed: pProp is NULL!",
				 "MyThread_Exit failed: pProp is NULL!",
				 "MyThread_IsPendingExit failed: pProp is NULL!",
				 "MyThread_SetPriority failed: pProp is NULL!",
				 "MyThread_GetCurrentThread failed: pProp is NULL!"})
		EXPECT_THAT(out, HasSubstr(text));

	fault::scope guard;
	CaptureStdout();
	fault::fail_allocations(0, 1);
	EXPECT_EQ(MyThreadCreate(), nullptr);
	// Switched off before the captured text is read, because reading and matching it allocate
	// memory too.
	fault::reset();
	EXPECT_THAT(GetCapturedStdout(), HasSubstr("MyThreadCreate: malloc MyThreadProp failed!"));

	// A failed start changes nothing and logs nothing.
	MyThreadProp *prop = MyThreadCreate();
	EXPECT_EQ(MyThread_GetCurrentThread(prop), pthread_self());
	prop->m_pThreadRoutine = polling_routine;
	// Capturing begins only now, so the empty output checked below speaks for the failed start
	// alone.
	CaptureStdout();
	fault::fail_thread_starts(0, 1);
	MyThread_Start(prop);
	fault::reset();
	EXPECT_EQ(GetCapturedStdout(), "");
	// No thread runs on the record, so it can be destroyed without an exit request or a wait.
	EXPECT_EQ(prop->m_bThreadValid, 0);
	MyThreadDestroy(prop);
}

} // namespace
