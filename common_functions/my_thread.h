/*
 * my_thread.h - a long-running thread that is stopped by asking, not killing.
 *
 * Shutdown is cooperative: MyThread_Exit raises a flag (and calls the
 * optional stop callback, e.g. to wake a blocking read) and the routine
 * notices it via MyThread_IsPendingExit at its next turn. A MyThreadProp
 * needs no set-up beyond zero fill, so owners embed it as the first member
 * of their own state and cast the routine's argument back to that state.
 * Errors are reported through the log writer.
 */
#ifndef COMMON_FUNCTIONS_MY_THREAD_H
#define COMMON_FUNCTIONS_MY_THREAD_H

#include <pthread.h>

#include <cstdint>

struct MyThreadProp;

/* Thread routine and stop callback; both get the record itself. */
typedef void (*MyThreadRoutine)(MyThreadProp *prop);

struct MyThreadProp {
	int8_t m_bPendingExit;     /* 0 run, 1 exit requested; accessed atomically */
	pthread_t m_hThread;
	int8_t m_bThreadValid;     /* 1 from a successful start until an exit with wait */
	MyThreadRoutine m_pThreadRoutine;
	MyThreadRoutine m_pStopCallback; /* may be none */
};

/* ---- create / destroy ---- */

/* A zeroed record; none when memory is short (logged). */
MyThreadProp *MyThreadCreate();

/* Frees a record made by MyThreadCreate; the owner calls it once the thread
 * has ended (the thread is detached, so the owner learns that through a
 * signal of its own). */
void MyThreadDestroy(MyThreadProp *prop);

/* ---- running ---- */

/* Starts a detached thread that calls the routine (if set) with the record
 * and then ends without touching the record again; m_bThreadValid becomes 1.
 * A failed start changes nothing. */
void MyThread_Start(MyThreadProp *prop);

/* Requests the exit (atomically) and runs the stop callback if set. With
 * `wait` set and a caller other than the thread itself the thread is given
 * up: m_bThreadValid becomes 0 (the call does not wait for the thread's end).
 * Logs and does nothing else when the thread was not started. Any thread. */
void MyThread_Exit(MyThreadProp *prop, int8_t wait);

/* 1 when an exit was requested, else 0 (0 for none). Any thread. */
int32_t MyThread_IsPendingExit(MyThreadProp *prop);

/* Puts the thread under the time-sharing policy at min + (max - min) / (7 -
 * level) of that policy's bounds; level 7 (or above) gives min. */
void MyThread_SetPriority(MyThreadProp *prop, int32_t level);

/* The calling thread's handle; 0 for none. */
pthread_t MyThread_GetCurrentThread(MyThreadProp *prop);

#endif
