/*
 * ptzf_receive.cpp - the receive side of one serial interface: the line's
 * receive thread (serial_rx) hands over each read, whose bytes are fed to
 * the interface's handlers until one takes the frame.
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
#include "component/image/hal_dptz.h"
#include "component/image/hal_osd.h"
#include "component/img_function_registry/img_function_registry.h"
#include "component/media/protocol_http.h"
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

namespace {

/* One read's bytes, each offered to the handlers in turn until one takes
 * the frame gathered so far. */
void offer(void *user, const uint8_t *rd, size_t count)
{
	auto *itf = static_cast<ptzfc_interface *>(user);
	uint8_t *frame = itf->frame;
	int32_t &fill = itf->fill;
	const int32_t n = static_cast<int32_t>(count);
	fflush(stdout);
	for (int32_t i = 0; i < n; i++) {
		if (fill >= static_cast<int32_t>(sizeof itf->frame))
			fill = 0;
		frame[fill++] = rd[i];
		bool collecting = false, taken = false;
		for (ptzfc_protocol_handler *h : itf->handlers) {
			if (!h->ops.parse_received_data)
				continue;
			int32_t r = h->ops.parse_received_data(h->object, frame, fill, itf->scratch);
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
			memset(itf->frame, 0, sizeof itf->frame);
			fill = 0;
		}
	}
}

/* The line went quiet with a frame half gathered: it is given up. */
void quiet(void *user)
{
	auto *itf = static_cast<ptzfc_interface *>(user);
	uint8_t *frame = itf->frame;
	/* A full buffer wraps before the next read, so it has nothing pending. */
	if (itf->fill >= static_cast<int32_t>(sizeof itf->frame))
		itf->fill = 0;
	if (!itf->fill)
		return;
	PTZF_LOG("PTZFC: UART timeout , size:%d, %02X, %02X, %02X, %02X, %02X, %02X, %02X", itf->fill, frame[0],
		 frame[1], frame[2], frame[3], frame[4], frame[5], frame[6]);
	fflush(stdout);
	itf->fill = 0;
	memset(itf->frame, 0, sizeof itf->frame);
}

/* The stage number the exit line has always carried: stopped. */
constexpr int32_t stage_stopped = 0;

} // namespace

bool ptzfc_start_receive(ptzfc_interface *itf)
{
	return itf->rx.start(itf->uart,
			     {.thread_name = "ptzfc_rx", .chunk = 16, .wait_s = 1, .partial_us = 5000000, .read = itf->read},
			     {.user = itf, .bytes = offer, .quiet = quiet});
}

void ptzfc_stop_receive(ptzfc_interface *itf)
{
	itf->rx.stop();
	PTZF_LOG("PTZFC: Receive thread exit, ID:%d, stage:%d", itf->interface_id, stage_stopped);
}
