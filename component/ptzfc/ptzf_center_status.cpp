/*
 * ptzf_center_status.cpp - the PTZ status text shown on the picture.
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

/* ============================ PTZ status text ============================ */

std::atomic<int32_t> ptzfc_osd_preset_number{0};

namespace {

/* The stored title of preset number n (1-based), bounded like its record. */
std::string preset_title(int32_t n)
{
	char key[32];
	// The number is padded to three digits, so preset 7 is looked up as PresetTitle_007.
	snprintf(key, sizeof key, "PresetTitle_%03d", n);
	std::string t = st_get(key).value_or("");
	if (t.size() > sizeof(ptzfc_preset::title) - 1)
		t.resize(sizeof(ptzfc_preset::title) - 1);
	return t;
}

/* What the line says while a preset is reached or shown. */
std::string goto_text(const ptzfc_stream_state &s)
{
	// A goto marked as silent gives an empty line and leaves the reported preset number as it was.
	if (s.go.no_text)
		return {};
	// Presets are held from 0 and shown from 1, so index 4 appears as 5.
	const int32_t n = s.go.preset + 1;
	const std::string title = preset_title(n);
	char b[64];
	// The self-return wording goes before the AI home wording, and both before the plain one. The
	// AI home line gives the number even if the preset has a title.
	if (s.go.return_flag) {
		if (title.empty())
			snprintf(b, sizeof b, "RECOVERY HOME P %3d", n);
		else
			snprintf(b, sizeof b, "RECOVERY HOME %s", title.c_str());
	} else if (ptzfc_ai_home_flag.load() == 1) {
		snprintf(b, sizeof b, "AI HOME PRESET   %3d", n);
	} else if (title.empty()) {
		snprintf(b, sizeof b, "PRESET   %3d", n);
	} else {
		snprintf(b, sizeof b, "%s", title.c_str());
	}
	ptzfc_osd_preset_number = n;
	return b;
}

/* What the line says while a tour (its number `tour`, 1-based) or, with
 * `tour` 0, the sequence visits preset number n. */
std::string stepping_text(int32_t n, int32_t tour)
{
	const std::string title = preset_title(n);
	char head[32];
	// Tour 3 at the untitled preset 12 reads "AUTO TOUR 3  P  12"; a title would take the place of
	// "P  12".
	if (tour)
		snprintf(head, sizeof head, "AUTO TOUR%2d  ", tour);
	else
		snprintf(head, sizeof head, "AUTO SEQ.    ");
	char b[80];
	if (title.empty())
		snprintf(b, sizeof b, "%sP %3d", head, n);
	else
		snprintf(b, sizeof b, "%s%s", head, title.c_str());
	ptzfc_osd_preset_number = n;
	return b;
}

// The format must hold exactly one integer conversion, and the result is cut at 63 characters.
std::string fmt_text(const char *fmt, int32_t n)
{
	char b[64];
	snprintf(b, sizeof b, fmt, n);
	return b;
}

/* What the line says while stream 0 returns by itself. */
std::string recovery_text(const ptzfc_center *c, const ptzfc_stream_state &s)
{
	// During a self-return the state machine says RETURN, so the mode being returned to has to be
	// taken from sub_mode.
	switch (s.ret.sub_mode) {
	case PTZF_STATE_GOTO:
		return goto_text(s);
	case PTZF_STATE_TOUR:
		return fmt_text("RECOVERY TOUR %3d", s.tour.tour + 1);
	case PTZF_STATE_SEQUENCE: {
		const int32_t n = s.seq.current.index + 1;
		const std::string title = preset_title(n);
		ptzfc_osd_preset_number = n;
		return title.empty() ? fmt_text("RECOVERY SEQ. %3d", n) : "RECOVERY SEQ. " + title;
	}
	case PTZF_STATE_AUTOSCAN:
		return fmt_text("RECOVERY SCAN %3d", s.scan.path + 1);
	case PTZF_STATE_PATROL:
		if (s.patrol.patrol_mode == 1)
			return fmt_text("RECOVERY PATROL%2d", s.patrol.path + 1);
		// A patrol being recorded counts down from 600 seconds. The learning time is in
		// microseconds, so 45700000 is cut to 45 and the line shows 555.
		return fmt_text("RECORD  REMAIN  %3d",
				600 - static_cast<int32_t>(ptzfc_patrol_learning_time(&s) / 1000000));
	case PTZF_STATE_AUTO_TRACKING:
		(void)c;
		return "RECOVERY TRACKING MODE";
	default:
		return {};
	}
}

} // namespace

// Rebuilds the status line from stream 0 alone. The old text is blanked and redrawn first, then
// the new one is worked out, stored and drawn. The text helpers also update
// ptzfc_osd_preset_number on the way, so that number is only as fresh as the last call of this
// function.
int32_t ptzfc_update_ptzf_osd()
{
	ptzfc_center *c = centre();
	st_set("preset.name", "");
	hal_osd_refresh_osd_item(4, 1);
	std::string text;
	if (c) {
		const ptzfc_stream_state &s = c->stream[0];
		switch (s.state_machine) {
		case PTZF_STATE_MANUAL:
			// In manual mode the preset just reached stays on the picture until preset_shown is
			// cleared; after that the reported number drops to 0 too. States such as scanning or
			// patrol leave the number untouched.
			if (c->preset_shown == 1)
				text = goto_text(s);
			else
				ptzfc_osd_preset_number = 0;
			break;
		case PTZF_STATE_GOTO:
			text = goto_text(s);
			break;
		case PTZF_STATE_CALIBRATION:
			break;
		case PTZF_STATE_RETURN:
			text = recovery_text(c, s);
			break;
		case PTZF_STATE_AUTO_TRACKING:
			text = c->tracking_by_self_return == 1 ? "RECOVERY TRACKING MODE" : "AUTO TRACKING MODE";
			break;
		case PTZF_STATE_TOUR:
			text = stepping_text(s.tour.run.current.index + 1, s.tour.tour + 1);
			break;
		case PTZF_STATE_SEQUENCE:
			text = stepping_text(s.seq.current.index + 1, 0);
			break;
		case PTZF_STATE_AUTOSCAN:
			text = fmt_text("AUTO  SCANNING %3d", s.scan.path + 1);
			break;
		case PTZF_STATE_PATROL:
			text = s.patrol.patrol_mode == 1
				       ? fmt_text("AUTO  PATROL   %3d", s.patrol.path + 1)
				       : fmt_text("RECORD REMAIN  %3d", 600 - static_cast<int32_t>(
										  ptzfc_patrol_learning_time(&s) / 1000000));
			break;
		default:
			PTZF_LOG_AT(CLOG_INFO, "no mapping l_stream_data->state_machine clear osd");
			ptzfc_osd_preset_number = 0;
		}
	}
	// Checked last so that it replaces whatever the state produced, and it works even without a
	// centre.
	if (ptzfc_correction_text_flag.load() == 1)
		text = "Pan-Tilt Correction";
	if (text.size() > 511)
		text.resize(511);
	st_set("preset.name", text.c_str());
	return hal_osd_refresh_osd_item(4, 1);
}

// Gives the number last noted while a status text was built, counted from 1, with 0 for none.
int32_t ptzfc_get_current_preset_number() { return ptzfc_osd_preset_number.load(); }

int32_t ptzfc_get_osd_trigger_status()
{
	ptzfc_center *c = centre();
	// A missing or uninitialised centre reads as 0, the same as an idle trigger.
	return c && c->initialised ? c->eis[1].load() : 0;
}

