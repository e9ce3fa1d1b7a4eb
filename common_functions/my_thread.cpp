/*
 * my_thread.cpp - one detached thread with a pending-exit flag.
 */
#include "common_functions/my_thread.h"

#include "common_functions/common_log.h"

#include <sched.h>

#include <atomic>
#include <cstdlib>

namespace {

void *my_thread_main(void *arg)
{
	auto *prop = static_cast<MyThreadProp *>(arg);
	/* Owners free the record once the routine has signalled its end, so
	 * nothing here may touch it after the routine returns. */
	if (MyThreadRoutine routine = prop->m_pThreadRoutine)
		routine(prop);
	return nullptr;
}

// Gives an atomic view of the plain int8_t field, so one thread can set the flag while another
// polls it; accesses that may overlap must go through here.
std::atomic_ref<int8_t> pending_exit(MyThreadProp *prop)
{
	return std::atomic_ref<int8_t>(prop->m_bPendingExit);
}

} // namespace

MyThreadProp *MyThreadCreate()
{
	// Zeroing matters: a new record starts with no valid thread, no exit request and no routine or
	// callback.
	auto *prop = static_cast<MyThreadProp *>(std::calloc(1, sizeof(MyThreadProp)));
	if (!prop) {
		CAMD_LOG(CLOG_ERROR, "MyThreadCreate: malloc MyThreadProp failed!");
		return nullptr;
	}
	CAMD_LOG(CLOG_INFO, "MyThreadCreate ===");
	return prop;
}

// Only frees the record and stops nothing, so the routine must have ended before.
void MyThreadDestroy(MyThreadProp *prop)
{
	if (!prop) {
		CAMD_LOG(CLOG_ERROR, "MyThreadDestroy failed: pProp is NULL!");
		return;
	}
	CAMD_LOG(CLOG_INFO, "MyThreadDestroy ===");
	std::free(prop);
}

void MyThread_Start(MyThreadProp *prop)
{
	if (!prop) {
		CAMD_LOG(CLOG_ERROR, "MyThread_Start failed: pProp is NULL!");
		return;
	}
	/* The thread may call MyThread_Exit on itself at once: handle and flag
	 * are in place before it runs. */
	const pthread_t old_handle = prop->m_hThread;
	const int8_t old_valid = prop->m_bThreadValid;
	prop->m_bThreadValid = 1;
	if (pthread_create(&prop->m_hThread, nullptr, my_thread_main, prop) != 0) {
		// A failed pthread_create leaves the handle's contents undefined, so the saved one goes
		// back.
		prop->m_hThread = old_handle;
		prop->m_bThreadValid = old_valid;
		return;
	}
	// From here on nobody can join the thread; its resources are released when it ends.
	pthread_detach(prop->m_hThread);
}

void MyThread_Exit(MyThreadProp *prop, int8_t wait)
{
	if (!prop) {
		CAMD_LOG(CLOG_ERROR, "MyThread_Exit failed: pProp is NULL!");
		return;
	}
	if (!prop->m_bThreadValid) {
		CAMD_LOG(CLOG_ERROR, "MyThread_Exit failed: m_bThreadValid is false!");
		return;
	}
	// Set before the callback runs, so a routine that the callback wakes already finds the
	// request.
	pending_exit(prop).store(1, std::memory_order_seq_cst);
	if (prop->m_pStopCallback)
		prop->m_pStopCallback(prop);
	if (!wait)
		return;
	if (!pthread_equal(pthread_self(), prop->m_hThread))
		prop->m_bThreadValid = 0;
	CAMD_LOG(CLOG_INFO, "MyThread_Exit End ===");
}

int32_t MyThread_IsPendingExit(MyThreadProp *prop)
{
	if (!prop) {
		CAMD_LOG(CLOG_ERROR, "MyThread_IsPendingExit failed: pProp is NULL!");
		return 0;
	}
	return pending_exit(prop).load(std::memory_order_seq_cst) ? 1 : 0;
}

void MyThread_SetPriority(MyThreadProp *prop, int32_t level)
{
	if (!prop) {
		CAMD_LOG(CLOG_ERROR, "MyThread_SetPriority failed: pProp is NULL!");
		return;
	}
	if (!prop->m_bThreadValid) {
		CAMD_LOG(CLOG_ERROR, "MyThread_SetPriority failed: m_bThreadValid is false!");
		return;
	}
	int lo = sched_get_priority_min(SCHED_OTHER);
	int hi = sched_get_priority_max(SCHED_OTHER);
	sched_param param{};
	// Level 6 gives hi and lower levels a smaller share: with limits 0 and 12, level 5 gives 0 +
	// 12 / 2 = 6. Levels from 7 up take lo, which also keeps the divisor above zero. On Linux both
	// SCHED_OTHER limits are 0, so the result is 0.
	param.sched_priority = level < 7 ? lo + (hi - lo) / (7 - level) : lo;
	pthread_setschedparam(prop->m_hThread, SCHED_OTHER, &param);
}

// Returns the handle of the calling thread, not the one stored in the record; prop is only checked
// for null.
pthread_t MyThread_GetCurrentThread(MyThreadProp *prop)
{
	if (!prop) {
		CAMD_LOG(CLOG_ERROR, "MyThread_GetCurrentThread failed: pProp is NULL!");
		return 0;
	}
	return pthread_self();
}
