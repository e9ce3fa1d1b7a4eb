/*
 * ptzf_receive.cpp - the receive thread of one serial interface: reads bytes
 * and feeds them to the interface's handlers until one takes the frame.
 */
#include "component/ptzfc/ptzf_center_internal.h"
#include "component/ptzfc/ptzf_auto_tracking_mode.h"
#include "component/ptzfc/ptzf_goto_mode.h"
#include "component/ptzfc/ptzf_patrol_mode.h"
#include "component/ptzfc/ptzf_return_mode.h"
#include "component/ptzfc/ptzf_scan_mode.h"
#include "component/ptzfc/ptzf_schedule_mode.h"
#include "component/ptzfc/ptzf_sequence_mode.h"
#include "component/ptzfc/ptzf_tour_mode.h"
#include "common_functions/common_function.h"
#include "common_functions/job_queue.h"
#include "common_functions/uart_functions.h"
#include "component/hal_dptz.h"
#include "component/hal_osd.h"
#include "component/img_function_registry.h"
#include "component/protocol_http.h"
#include "component/ptzfc/ptzf_privacy.h"
#include "component/ptzfc/ptzf_protocol_pelco_d.h"
#include "component/ptzfc/ptzf_protocol_pelco_p.h"
#include "component/ptzfc/ptzf_protocol_tavik_pt.h"
#include "component/ptzfc/ptzf_protocol_tavik_transfer.h"
#include "component/ptzfc/ptzf_protocol_tavik_ztp2.h"
#include "component/ptzfc/ptzf_protocol_visca.h"
#include <algorithm>
#include <array>
#include <cerrno>
#include <pthread.h>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <thread>
#include <unistd.h>

using namespace ptzfc_in;

/* The thread reports only what went wrong on the port. */
#define PTZF_LOG(fmt, ...) PTZF_LOG_AT(CLOG_WARN, fmt __VA_OPT__(, ) __VA_ARGS__)

void ptzfc_receive_thread(ptzfc_interface *itf)
{
	pthread_setname_np(pthread_self(), "ptzfc_rx");
	uint8_t rd[16];
	uint8_t frame[512] = {};
	int32_t fill = 0;
	uint8_t scratch[312] = {};
	int64_t deadline = 0;
	for (;;) {
		int32_t s = itf->state.load();
		if (s == PTZF_IF_STOPPED)
			break;
		if (s == PTZF_IF_STOP_REQUEST) {
			itf->state = PTZF_IF_STOPPED;
			break;
		}
		if (s == PTZF_IF_PAUSE_REQUEST)
			itf->state.compare_exchange_strong(s, PTZF_IF_PAUSED);
		else if (s == PTZF_IF_RUN_REQUEST)
			itf->state.compare_exchange_strong(s, PTZF_IF_RUNNING);
		if (itf->state.load() != PTZF_IF_RUNNING) {
			usleep(100000);
			continue;
		}
		if (fill >= static_cast<int32_t>(sizeof frame))
			fill = 0;
		const int64_t started = common_get_monotonic_us();
		int32_t n = itf->read ? itf->read(itf->uart, rd, sizeof rd, 1) : -1;
		if (n <= 0) {
			const int64_t now = common_get_monotonic_us();
			if (deadline && now > deadline) {
				deadline = 0;
				if (fill) {
					PTZF_LOG("PTZFC: UART timeout , size:%d, %02X, %02X, %02X, %02X, %02X, %02X, %02X", fill,
						 frame[0], frame[1], frame[2], frame[3], frame[4], frame[5], frame[6]);
					fflush(stdout);
					fill = 0;
					memset(frame, 0, sizeof frame);
				}
			}
			/* A port that fails at once (hung up) is not read again
			 * before the read time-out would have passed. */
			for (int64_t t = now; t - started < 1000000 && itf->state.load() == PTZF_IF_RUNNING;
			     t = common_get_monotonic_us())
				usleep(100000);
			continue;
		}
		fflush(stdout);
		for (int32_t i = 0; i < n; i++) {
			if (fill >= static_cast<int32_t>(sizeof frame))
				fill = 0;
			frame[fill++] = rd[i];
			bool collecting = false, taken = false;
			for (ptzfc_protocol_handler *h : itf->handlers) {
				if (!h->ops.parse_received_data)
					continue;
				int32_t r = h->ops.parse_received_data(h->object, frame, fill, scratch);
				if (r == 1) {
					taken = true;
					break;
				}
				if (r == 0) {
					collecting = true;
					continue;
				}
				if (r != -1)
					PTZF_LOG("PTZFC: UART unknow result=%d , type:%u, size:%d / %d, %02X, %02X, %02X, %02X, %02X, %02X, %02X",
						 r, h->protocol_type, fill, n, frame[0], frame[1], frame[2], frame[3], frame[4],
						 frame[5], frame[6]);
			}
			if (taken || !collecting) {
				memset(frame, 0, sizeof frame);
				fill = 0;
			}
		}
		deadline = common_get_monotonic_us() + 5000000;
	}
	PTZF_LOG("PTZFC: Receive thread exit, ID:%d, stage:%d", itf->interface_id, itf->state.load());
	itf->state = PTZF_IF_STOPPED;
}

