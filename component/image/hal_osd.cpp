/*
 * Draws text windows (date, names, status words) over the video streams, by laying FreeType glyphs
 * into arrays of cells that an attached chip back end puts on the picture. One record holds the
 * streams, their windows and the font session; hal_osd_init builds it, and start, stop, parameter
 * changes and refreshes then reach it as jobs of one queue. The start job creates the windows,
 * picks a font size and posts a periodic job, which redraws what has changed and posts itself
 * again until the service stops. The back end must be attached before hal_osd_init, and
 * hal_osd_init must succeed before the other service calls do anything.
 */
#include "component/image/hal_osd.h"

#include "camd/freetype/freetype_lib.h"
#include "common_functions/attached_table.h"
#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "common_functions/job_queue.h"
#include "component/events/event_manager.h"
#include "component/events/eventm_digital_io.h"
#include "component/image/hal_dptz.h"
#include "component/events/speeddom_data_analysis.h"
#include "component/video_setting.h"
#include "nvramd/nvram_client.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace {

/* The chip's back end and the status sources above, attached at start-up. */
attached_table<hal_osd_backend_ops> g_backend;
attached_table<hal_osd_status_ops> g_status;

constexpr const char *k_font_path = "/usr/share/fonts/mingliu.ttc";
constexpr int32_t k_streams = 4;
constexpr int32_t k_windows = 4;
constexpr int32_t k_indicators = 10;
// Limit on the code points taken from one text, and the cell index past which no status indicator
// may reach.
constexpr int32_t k_text_max = 39;
constexpr int32_t k_period_ms = 500;

enum osd_job : int32_t {
	JOB_START = 0,
	JOB_STOP = 1,
	JOB_PERIODIC = 2,
	JOB_REFRESH_KIND = 3,
	JOB_SET_PARAM = 4,
	JOB_GET_PARAM = 5,
	JOB_RESET_PARAM = 6,
};

// What a window shows, which is not the same as its index: windows 0 to 3 get the kinds 0, 1, 2
// and 4. No window has KIND_MOTION; a refresh of that kind just carries the motion flag.
enum item_kind : int32_t { KIND_TIME = 0, KIND_NAME = 1, KIND_STATUS = 2, KIND_MOTION = 3, KIND_USER = 4 };

constexpr const char *k_date_formats[] = {
	"%y/%m/%d %H:%M:%S",
	"%Y/%m/%d %H:%M:%S",
	"%m/%d/%Y %H:%M:%S",
	"%d/%m/%Y %H:%M:%S",
};

// The position of a word is its colour number: "blue" gives 2. The backgrounds in draw_status use
// the same numbers.
constexpr const char *k_colour_words[] = {"red", "white", "blue", "green", "yellow", "black", "cyan", "magenta"};

// One word of the status window, owning the cells from first to first + length - 1. The ranges
// must not overlap: "SMB" starts at 9 with length 3, so the next word starts at 12.
struct hal_osd_status_indicator {
	int32_t id;
	int32_t cls; /* 0 plain, 1 focus, 2 SD recording, 3 Samba recording */
	int32_t value;
	int32_t first;
	int32_t length;
	int32_t def_bg;
	int32_t def_fg;
	const char *text;
};

// The order is tied to the values array in update_status_values, which is copied in by index, and
// first must rise from row to row for draw_status. The last row ends at cell 18, well below
// k_text_max.
constexpr hal_osd_status_indicator k_indicator_table[k_indicators] = {
	{.id = 0, .cls = 0, .value = 0, .first = 0, .length = 3, .def_bg = 0, .def_fg = 1, .text = "HDR"},
	{.id = 1, .cls = 0, .value = 0, .first = 3, .length = 2, .def_bg = 0, .def_fg = 1, .text = "AP"},
	{.id = 2, .cls = 1, .value = 0, .first = 5, .length = 2, .def_bg = 0, .def_fg = 1, .text = "AF"},
	{.id = 3, .cls = 2, .value = 0, .first = 7, .length = 2, .def_bg = 0, .def_fg = 1, .text = "SD"},
	{.id = 4, .cls = 3, .value = 0, .first = 9, .length = 3, .def_bg = 0, .def_fg = 1, .text = "SMB"},
	{.id = 5, .cls = 0, .value = 0, .first = 12, .length = 1, .def_bg = 0, .def_fg = 1, .text = "T"},
	{.id = 6, .cls = 0, .value = 0, .first = 13, .length = 1, .def_bg = 0, .def_fg = 1, .text = "A"},
	{.id = 7, .cls = 0, .value = 0, .first = 14, .length = 1, .def_bg = 0, .def_fg = 1, .text = "M"},
	{.id = 8, .cls = 0, .value = 0, .first = 15, .length = 1, .def_bg = 0, .def_fg = 1, .text = "D"},
	{.id = 9, .cls = 0, .value = 0, .first = 16, .length = 3, .def_bg = 0, .def_fg = 1, .text = "EIS"},
};

// One window of one stream. glyph_limit and line_height are the widest and tallest ASCII glyph at
// font_size; they stay 0 until a size has been found, and window_ready refuses to draw before
// that. The cells own their bitmaps, which are kept between redraws.
struct osd_window {
	const char *name;
	int32_t id;
	int32_t enable;
	int32_t redraw;
	int32_t font_size;
	int32_t x, y, width, height;
	int32_t kind;
	int32_t date_format;
	int32_t glyph_limit;
	int32_t line_height;
	int32_t fg, bg;
	uint8_t opacity;
	int32_t shown;
	int32_t cut;
	int64_t last_time;
	hal_osd_glyph_cell cells[HAL_OSD_CELLS];
	// Bits for a redraw still owed: 1 camera name, 2 status, 4 user text. A bit stays set while
	// the window is disabled or hidden and is cleared once the window has been drawn.
	uint8_t pending;
};

struct osd_stream {
	int32_t unused;
	std::atomic<int32_t> enabled;
	osd_window win[k_windows];
	hal_osd_status_indicator ind[k_indicators];
};

/* The back end and the two status sources, filled at init. */
struct osd_slots : hal_osd_backend_ops {
	int32_t (*patrol_status)(int32_t *);
	int32_t (*record_status)(int32_t *);
};

struct hal_osd_prop {
	// Written by the start and stop jobs but also read by the threads that call the public
	// functions, hence atomic.
	std::atomic<int32_t> running{0};
	job_queue *queue = nullptr;
	freetype_session_s *session = nullptr;
	nvram_client *nv = nullptr;
	nvram_node_cache *name_node = nullptr;
	nvram_node_cache *text_node = nullptr;
	// Revision of the name text that was last drawn. It differs from the node's revision when the
	// text has changed since, which is what triggers a redraw.
	int64_t name_rev_seen = 0;
	int64_t text_rev_seen = 0;
	int32_t motion = 0;
	int32_t hide_stream3 = 1;
	/* Value-initialised: the cells' bitmap pointers are freed at close. */
	osd_stream streams[k_streams]{};
	int32_t inputs = 0;
	osd_slots slots{};
	/* lens state of the previous pass: -1 neither */
	int32_t zoom_state = -1;
	int32_t af_state = -1;
};

// Set as the last step of hal_osd_init, so other threads see either no record or a complete one.
std::atomic<hal_osd_prop *> g_prop{nullptr};
int32_t g_hdr = 0;

// Fills status[0..3] with the patrol state of the streams; status[4] carries the number of entries
// in. Without a source or a running digital PTZ the entries are zeroed, so that no stream shows as
// patrolling, and the count is clamped to 4 to keep the loop off the count itself.
int32_t patrol_status_source(int32_t *status)
{
	if (auto f = g_status.slot(&hal_osd_status_ops::dptz_patrol_status))
		if (hal_dptz_prop *prop = hal_dptz_service_handle())
			return f(prop, status);
	if (!status)
		return -1;
	int32_t n = std::clamp(status[4], 0, 4);
	for (int32_t i = 0; i < n; i++)
		status[i] = 0;
	return 0;
}

int32_t record_status_source(int32_t *target)
{
	return g_status.call(&hal_osd_status_ops::record_status, 0, target);
}

/* The attached back end with the two status sources; false when the back
 * end is missing or leaves an operation out. */
bool fill_slots(osd_slots *s)
{
	const hal_osd_backend_ops *b = g_backend.get();
	// Checking the whole table once here lets the jobs call these slots without testing them for
	// null each time.
	if (!b || !b->init || !b->deinit || !b->start_service || !b->stop_service || !b->close_all_win ||
	    !b->create_window || !b->set_win_enable || !b->set_win_param || !b->fill_win || !b->get_win_size ||
	    !b->draw_font || !b->get_video_setting || !b->get_orientation)
		return false;
	// Assigns just the base part of the slots; the two status pointers are not in the back end's
	// table and are set separately below.
	static_cast<hal_osd_backend_ops &>(*s) = *b;
	s->patrol_status = patrol_status_source;
	s->record_status = record_status_source;
	return true;
}

bool turned(int32_t r) { return r == 1 || r == 3 || r == 5 || r == 7; }

int32_t nv_int(hal_osd_prop *p, const char *key) { return nvramc_get_int_by_key(p->nv, key); }

// Turns a colour word from the configuration into its number, or gives -1 when the key cannot be
// read or the word is unknown.
int32_t nv_colour(hal_osd_prop *p, const char *key)
{
	char word[32] = {};
	if (nvramc_get_data_by_key(p->nv, key, word, sizeof word, nullptr, nullptr) < 0)
		return -1;
	for (int32_t i = 0; i < 8; i++)
		if (strcmp(word, k_colour_words[i]) == 0)
			return i;
	return -1;
}

// Gives the windows a known state before read_item_config overwrites kind, position and colours.
// Colour 8 in the cells lies outside the valid 0 to 7, so a fresh cell matches no real colour.
void set_window_defaults(hal_osd_prop *p)
{
	static constexpr const char *names[k_windows] = {"Date OSD", "CAMName OSD", "Status OSD", "UserDemand OSD"};
	for (osd_stream &s : p->streams) {
		for (int32_t w = 0; w < k_windows; w++) {
			osd_window &win = s.win[w];
			win.name = names[w];
			win.id = w;
			win.enable = 0;
			win.kind = KIND_TIME;
			win.fg = 1;
			win.bg = 5;
			win.opacity = 255;
			win.x = 0, win.y = 0, win.width = 5000, win.height = 500;
			win.pending = 0;
			for (hal_osd_glyph_cell &c : win.cells) {
				c.bg_color = 8;
				c.fg_color = 8;
				c.opacity = 0;
			}
		}
		std::copy(std::begin(k_indicator_table), std::end(k_indicator_table), s.ind);
	}
}

// Reads the keys once and copies the result to the four streams, so they start out alike. Negative
// positions become 0. The status window has no colour keys and gets white on red (1 on 0), though
// its indicators bring their own colours.
void read_item_config(hal_osd_prop *p)
{
	struct item_keys {
		int32_t kind;
		const char *enable, *x, *y, *fg, *bg;
	};
	static constexpr item_keys items[k_windows] = {
		{KIND_TIME, "osd.time", "osd.time.startx", "osd.time.starty", "osd.time.foreground", "osd.time.background"},
		{KIND_NAME, "osd.font", "osd.font.startx", "osd.font.starty", "osd.font.foreground", "osd.font.background"},
		{KIND_STATUS, "osd.status", "osd.status.startx", "osd.status.starty", nullptr, nullptr},
		{KIND_USER, "osd.ptz", "osd.ptz.startx", "osd.ptz.starty", "osd.ptz.foreground", "osd.ptz.background"},
	};
	int32_t values[k_windows][5];
	for (int32_t w = 0; w < k_windows; w++) {
		const item_keys &k = items[w];
		values[w][0] = nv_int(p, k.enable) == 1;
		values[w][1] = nv_int(p, k.x);
		values[w][2] = nv_int(p, k.y);
		values[w][3] = k.fg ? nv_colour(p, k.fg) : 1;
		values[w][4] = k.bg ? nv_colour(p, k.bg) : 0;
	}
	int32_t date_format = nv_int(p, "osd.time.type");
	for (osd_stream &s : p->streams) {
		for (int32_t w = 0; w < k_windows; w++) {
			osd_window &win = s.win[w];
			win.kind = items[w].kind;
			win.enable = values[w][0];
			win.x = std::max(values[w][1], 0);
			win.y = std::max(values[w][2], 0);
			win.fg = values[w][3];
			win.bg = values[w][4];
		}
		s.win[0].date_format = date_format;
		// Marks the name as owed, so the first refresh that finds this window enabled draws it
		// even if the revision looks unchanged.
		s.win[1].pending |= 1;
		s.win[2].font_size = 30;
		s.win[3].pending |= 4;
	}
}

/* ---- text layout ---- */

void grow(hal_osd_glyph_cell &c, int32_t bytes)
{
	if (bytes <= c.capacity)
		return;
	uint8_t *b;
	// Retries until memory is there, so callers use the bitmap without a null test. A failed
	// realloc leaves the old block intact, and c.bitmap is replaced only after success.
	while (!(b = static_cast<uint8_t *>(realloc(c.bitmap, static_cast<size_t>(bytes)))))
		;
	c.bitmap = b;
	c.capacity = bytes;
}

/* Finds the largest font size whose printable ASCII glyphs fit the window. */
int32_t choose_font_size(hal_osd_prop *p, int32_t st, osd_window &win, int32_t stream_width, int32_t cap)
{
	int32_t ww = 0, wh = 0;
	if (p->slots.get_win_size(st, win.id, &ww, &wh) != 0 || ww <= 0 || wh <= 0 || !p->session)
		return -1;
	// Widest glyph allowed, as a share of the stream's width: 2.5 percent, or 2 percent on a
	// turned picture. For 1920 pixels that is 48, or 38 when turned.
	int32_t limit = stream_width * 250 / 10000;
	if (stream_width > 352 && turned(p->slots.get_orientation(0)))
		limit = stream_width * 200 / 10000;
	// The search starts near the window height, 34 for a window of 54 pixels, and grows by one
	// while the glyphs fit. If 34 and 35 fit and 36 does not, the result is 35.
	int32_t size = wh > 20 ? wh - 20 : 5;
	int32_t fit_size = -1, fit_w = 0, fit_h = 0;
	for (int32_t step = 0; step < 15; step++) {
		if (size < 1 || size > cap - 1)
			break;
		freetype_set_font_size(p->session, size);
		int32_t widest = 0, tallest = 0;
		for (int32_t ch = 32; ch <= 126; ch++) {
			int32_t w = 0, h = 0;
			if (freetype_get_char_bitmap(p->session, ch, nullptr, 0, &w, &h) == 0) {
				widest = std::max(widest, w);
				tallest = std::max(tallest, h);
			}
		}
		if (tallest >= wh)
			break;
		/* The cell is two pixels taller than the line: it must fit too. */
		if (widest <= limit && tallest + 2 <= wh) {
			fit_size = size, fit_w = widest, fit_h = tallest;
			size++;
			continue;
		}
		if (fit_size > 0)
			break;
		// The starting size was too big and nothing has fitted yet, so the search goes on from
		// just below the width limit: 43 for a limit of 48.
		size = limit - 5;
	}
	if (fit_size <= 0) {
		CAMD_LOG(CLOG_INFO, "OSD: XXXXXX stream:%d/%d get font size:%d fail XXXXXX\n", st, win.id, size);
		return -1;
	}
	win.font_size = fit_size;
	win.glyph_limit = fit_w;
	win.line_height = fit_h;
	return 0;
}

// Gives the window's width in pixels, or -1 when it cannot be drawn: no font session, no font size
// found, or no usable size from the back end.
int32_t window_ready(hal_osd_prop *p, int32_t st, osd_window &win)
{
	if (st < 0 || st >= k_streams || !p->slots.get_win_size || !p->slots.draw_font || win.glyph_limit <= 0 ||
	    win.line_height <= 0 || !p->session)
		return -1;
	int32_t ww = 0, wh = 0;
	if (p->slots.get_win_size(st, win.id, &ww, &wh) != 0 || ww <= 0 || wh <= 0)
		return -1;
	return ww;
}

int32_t draw_text(hal_osd_prop *p, int32_t st, osd_window &win, const char *text, int32_t bg, int32_t fg,
		  uint8_t opacity)
{
	int32_t ww = window_ready(p, st, win);
	if (ww < 0)
		return -1;
	// The session has one current size, shared by the windows and left wherever the last probe or
	// draw put it, so it must be set before glyphs are laid out.
	freetype_set_font_size(p->session, win.font_size);
	int32_t placed = hal_osd_layout_text(p->session, text, win.cells, 0, ww, win.glyph_limit, win.line_height, bg,
					     fg, opacity, &win.cut);
	return p->slots.draw_font(st, win.id, win.cells, HAL_OSD_CELLS, 0, placed, 1);
}

// Redraws at most once per second unless forced: the periodic job comes about twice a second, and
// last_time filters out the pass that would show the same text.
void draw_time(hal_osd_prop *p, int32_t st, osd_window &win, int32_t force)
{
	if (win.date_format < 0 || win.date_format > 3)
		win.date_format = 0;
	// localtime_r is not required to look at the time zone setting again, so tzset does it here
	// and a changed zone shows without a restart.
	tzset();
	time_t now = time(nullptr);
	if (!force && now == win.last_time)
		return;
	tm t{};
	localtime_r(&now, &t);
	char buf[256];
	// strftime returns 0 when the result does not fit, and the buffer's content is then undefined.
	if (strftime(buf, sizeof buf, k_date_formats[win.date_format], &t) == 0)
		buf[0] = '\0';
	draw_text(p, st, win, buf, win.bg, win.fg, win.opacity);
	win.last_time = now;
}

// Lays each indicator into its own cell range. hal_osd_layout_text blanks the cells from its first
// one to the end of the array, so the indicators must be drawn in rising order of first; going
// back to an earlier one would hide those behind it. Inactive words are laid out too, with opacity
// 0, so their bitmaps can be reused.
void draw_status(hal_osd_prop *p, int32_t st, osd_window &win)
{
	int32_t ww = window_ready(p, st, win);
	if (ww < 0)
		return;
	for (hal_osd_status_indicator &ind : p->streams[st].ind) {
		int32_t bg = ind.def_bg, fg = ind.def_fg;
		uint8_t opacity = 0;
		if (ind.cls == 0) {
			opacity = ind.value > 0 ? win.opacity : 0;
		} else {
			// Backgrounds indexed by the indicator's value; entry 0 is a filler, since value 0 is
			// not shown. A focus value of 1 gives red, 2 blue and 3 black; recording adds 4 for
			// yellow.
			static constexpr int32_t focus_bg[] = {-1, 0, 2, 5};
			static constexpr int32_t record_bg[] = {-1, 0, 2, 5, 4};
			int32_t limit = ind.cls == 1 ? 3 : 4;
			if (ind.value >= 1 && ind.value <= limit) {
				bg = ind.cls == 1 ? focus_bg[ind.value] : record_bg[ind.value];
				fg = 1;
				opacity = win.opacity;
			}
		}
		if (!ind.text || ind.first > k_text_max)
			continue;
		freetype_set_font_size(p->session, win.font_size);
		if (ind.first + ind.length > k_text_max)
			continue;
		int32_t placed = hal_osd_layout_text(p->session, ind.text, win.cells, ind.first, ww, win.glyph_limit,
						     win.line_height, bg, fg, opacity, nullptr);
		p->slots.draw_font(st, win.id, win.cells, HAL_OSD_CELLS, ind.first, placed, 0);
	}
}

/* ---- refresh ---- */

/* A trigger that never reported (-999999) shows as inactive. */
int32_t trigger_value(int32_t type, int32_t index)
{
	int32_t v = emtrigger_get_status(type, index);
	return v == -999999 ? 0 : v;
}

// Answers 2 while the zoom moves, 1 while autofocus runs, 3 for the one pass after either has
// ended, else 0; zoom outranks autofocus. With the zoom moving in two passes and then at rest, the
// answers are 2, 2, 3 and then whatever autofocus gives. The call uses up the remembered state, so
// it must be made once per pass and its result shared among the streams.
int32_t lens_state(hal_osd_prop *p)
{
	auto lens_id = g_status.slot(&hal_osd_status_ops::lens_id);
	if (!lens_id || lens_id(0) < 1)
		return 0;
	int32_t moving = 0;
	auto zoom_moving = g_status.slot(&hal_osd_status_ops::zoom_moving);
	if (zoom_moving && zoom_moving(0, &moving) == 0) {
		if (moving) {
			p->zoom_state = 1;
			return 2;
		}
		if (p->zoom_state == 1) {
			p->zoom_state = 0;
			return 3;
		}
		p->zoom_state = 0;
	}
	int32_t running = 0;
	g_status.call(&hal_osd_status_ops::af_running, 0, 0, &running);
	if (running == 1) {
		p->af_state = 1;
		return 1;
	}
	if (p->af_state == 1) {
		p->af_state = 0;
		return 3;
	}
	p->af_state = 0;
	return 0;
}

void update_status_values(hal_osd_prop *p)
{
	// The last element tells the source how many entries there is room for.
	int32_t patrol[5] = {0, 0, 0, 0, 4};
	p->slots.patrol_status(patrol);
	int32_t af = lens_state(p);
	int32_t target = 0;
	int32_t sd = p->slots.record_status(&target);
	target = 1;
	int32_t smb = p->slots.record_status(&target);
	int32_t input = 0;
	// The first input in working mode 1 with a non-zero state decides the indicator; later inputs
	// are not looked at.
	for (int32_t i = 0; i < p->inputs; i++) {
		if (emdio_get_working_mode(1, 1, i) != 1)
			continue;
		int32_t v = trigger_value(1, i);
		if (v != 0) {
			input = v;
			break;
		}
	}
	int32_t tamper = trigger_value(21, 0);
	if (tamper != 0)
		CAMD_LOG(CLOG_INFO, "OSD: get tamper status %d\n", tamper);
	int32_t motion = trigger_value(16, 0);
	int32_t audio = trigger_value(20, 0);
	int32_t eis = g_status.call(&hal_osd_status_ops::ptz_osd_trigger, 0);
	bool changed = false;
	for (int32_t st = 0; st < k_streams; st++) {
		osd_stream &s = p->streams[st];
		if (!s.enabled.load())
			continue;
		// Must keep the order of k_indicator_table. Only the patrol value differs between streams.
		const int32_t values[k_indicators] = {g_hdr, patrol[st], af, sd, smb, tamper, input, motion, audio, eis};
		for (int32_t i = 0; i < k_indicators; i++) {
			if (s.ind[i].value != values[i])
				changed = true;
			s.ind[i].value = values[i];
		}
	}
	if (!changed)
		return;
	for (osd_stream &s : p->streams)
		for (osd_window &win : s.win)
			if (win.kind == KIND_STATUS) {
				// One changed value on one stream marks the status window of all streams. The bit
				// outlasts this pass, so a window hidden now still gets its redraw later.
				win.pending |= 2;
				break;
			}
}

// One drawing pass over the enabled streams; a negative kind means all windows. force redraws
// regardless of changes. It does nothing until running is set, so job_start must set that first.
void refresh_windows(hal_osd_prop *p, int32_t force, int32_t kind)
{
	if (!p->running.load())
		return;
	if (p->slots.patrol_status && p->slots.record_status)
		update_status_values(p);
	/* Reading a node brings its text up to date when the key changed and
	 * leaves the key's revision in the node. */
	auto revision = [](nvram_node_cache *node) -> int64_t {
		return node && nvramc_get_node_data(node) ? node->last_revision : -1;
	};
	// Both revisions are read once, before the loop, and noted as seen after it. Noting them
	// inside the loop would let the first stream use up the change and leave the others with the
	// old text.
	int64_t name_rev = revision(p->name_node);
	int64_t text_rev = revision(p->text_node);
	for (int32_t st = 0; st < k_streams; st++) {
		osd_stream &s = p->streams[st];
		if (!s.enabled.load())
			continue;
		for (osd_window &win : s.win) {
			if (win.enable != 1 || (kind >= 0 && win.kind != kind))
				continue;
			/* Stream 3 is the tracker's picture too: no OSD while it tracks. */
			if (st == 3 && ((p->motion && p->hide_stream3) || speeddom_auto_tracking.load() == 1)) {
				// Cleared once on the way into hiding. With shown at 0, the first pass after
				// tracking ends takes the branch below and draws the window again.
				if (win.shown) {
					p->slots.fill_win(st, win.id, 0, 0);
					win.shown = 0;
				}
				continue;
			}
			if (!win.shown) {
				win.shown = 1;
				// force stays set for the rest of the pass, so the windows and streams that follow
				// are redrawn as well.
				force = 1;
			}
			switch (win.kind) {
			case KIND_TIME:
				draw_time(p, st, win, force);
				break;
			case KIND_NAME:
			case KIND_USER: {
				bool name = win.kind == KIND_NAME;
				uint8_t bit = name ? 1 : 4;
				if (!((name ? name_rev != p->name_rev_seen : text_rev != p->text_rev_seen) ||
				      (win.pending & bit) || win.redraw || force))
					break;
				// The HDR setting is read again whenever the name is redrawn. The status values of
				// this pass are already collected, so the HDR indicator follows in the next pass.
				if (name)
					g_hdr = nv_int(p, "sensor0.hdr") == 1;
				nvram_node_cache *node = name ? p->name_node : p->text_node;
				const char *text = node ? node->value : nullptr;
				// The old text is wiped first, as the new one may be shorter.
				p->slots.fill_win(st, win.id, 0, 0);
				draw_text(p, st, win, text ? text : "", win.bg, win.fg, win.opacity);
				if (win.pending & bit) {
					if (name)
						CAMD_LOG(CLOG_INFO, "OSD: stream:%d, win:%d, update camname osd %s\n", st,
							 win.id, text ? text : "");
					win.pending &= static_cast<uint8_t>(~bit);
				}
				break;
			}
			case KIND_STATUS:
				if (force || (win.pending & 2)) {
					draw_status(p, st, win);
					win.pending &= static_cast<uint8_t>(~2);
				}
				break;
			default:
				break;
			}
			win.redraw = 0;
		}
	}
	/* A refresh of one kind of window has not drawn the texts of the
	 * others: their change stays unseen until a refresh that looks. */
	if (kind < 0 || kind == KIND_NAME)
		p->name_rev_seen = name_rev;
	if (kind < 0 || kind == KIND_USER)
		p->text_rev_seen = text_rev;
}

/* ---- jobs ---- */

int32_t job_start(hal_osd_prop *p, int32_t rotate)
{
	// hal_osd_start_service tests running before it posts, so two callers can both get a start job
	// queued; the second one ends here.
	if (p->running.load())
		return 0;
	CAMD_LOG(CLOG_INFO, "Tavik OSD: start service ......\n");
	p->name_rev_seen = 0;
	p->text_rev_seen = 0;
	video_setting vs{};
	p->slots.get_video_setting(&vs);
	const video_sensor_setting &sensor = vs.sensors[0];
	for (int32_t st = 0; st < k_streams; st++) {
		osd_stream &s = p->streams[st];
		const video_stream_setting &ss = sensor.streams[st];
		bool on = st < AVSETTING_MAX_STREAMS && ss.width >= 1 && ss.height >= 1;
		s.enabled.store(on ? 1 : 0);
		CAMD_LOG(CLOG_INFO, "Tavik OSD: stream:%d, enable:%d\n", st, on ? 1 : 0);
		if (!on) {
			for (osd_window &win : s.win)
				win.shown = 0;
			continue;
		}
		// Upper bound for the font size search, which stays below it: at most 99 on streams
		// narrower than 2048 pixels, else 199.
		int32_t cap = ss.width < 2048 ? 100 : 200;
		osd_window *sized = nullptr;
		for (osd_window &win : s.win) {
			win.redraw = 0;
			win.shown = win.enable == 1;
			int32_t res = p->slots.create_window(st, win.id, 1, win.x, win.y, win.width, win.height);
			CAMD_LOG(CLOG_INFO, "Tavik OSD: stream%d create win_id:%d, enable:%d, res:%d\n", st, win.id,
				 win.enable, res);
			if (res != 0)
				continue;
			// The first window that finds a size passes it on to the later ones. They share one
			// look, and the search, which measures 95 glyphs per size tried, is not repeated.
			if (sized) {
				win.font_size = sized->font_size;
				win.glyph_limit = sized->glyph_limit;
				win.line_height = sized->line_height;
			} else if (choose_font_size(p, st, win, ss.width, cap) == 0) {
				sized = &win;
			}
			int32_t result = p->slots.set_win_enable(st, win.id, win.enable);
			CAMD_LOG(CLOG_INFO,
				 "Tavik OSD:  stream:%d, resolution:%dx%d, win:%d, set font_size:%d, w/h:%d/%d, result:%d\n",
				 st, ss.width, ss.height, win.id, win.font_size, win.glyph_limit, win.line_height, result);
			if (result == 0)
				win.redraw = 1;
		}
	}
	int32_t r = p->slots.start_service(rotate);
	if (r != 0) {
		CAMD_LOG(CLOG_ERROR, "HAL_OSD: start service fail!!\n");
		return -1;
	}
	// Clears out leftover jobs before the periodic one is posted below; a periodic job surviving
	// from an earlier run would otherwise start a second chain of refreshes.
	jobq_remove_job(p->queue, JOBQ_MATCH_ANY, JOBQ_MATCH_ANY, JOBQ_MATCH_ANY);
	p->running.store(1);
	refresh_windows(p, 1, -1);
	jobq_add_job(p->queue, 2, JOB_PERIODIC, 1, 1, 0, 0);
	CAMD_LOG(CLOG_INFO, "Tavik OSD: start service end......\n");
	return r;
}

void free_all_cells(hal_osd_prop *p)
{
	for (osd_stream &s : p->streams)
		for (osd_window &win : s.win)
			hal_osd_free_cells(win.cells, HAL_OSD_CELLS);
}

// The back end is stopped and waiting jobs are dropped before the glyph bitmaps are freed. The
// record, queue and windows' settings stay, so a later start works from the same configuration.
int32_t job_stop(hal_osd_prop *p)
{
	if (!p->running.load())
		return -1;
	p->slots.stop_service();
	jobq_remove_job(p->queue, JOBQ_MATCH_ANY, JOBQ_MATCH_ANY, JOBQ_MATCH_ANY);
	free_all_cells(p);
	p->running.store(0);
	p->name_rev_seen = 0;
	p->text_rev_seen = 0;
	return 0;
}

// Sets the redraw bit on the windows of this kind and refreshes them at once. For KIND_MOTION no
// window matches, so just the flag is stored and the next periodic pass hides or shows stream 3.
int32_t job_refresh_kind(hal_osd_prop *p, int32_t kind, int32_t value)
{
	if (!p->running.load())
		return 0;
	bool counted = false;
	for (osd_stream &s : p->streams)
		for (osd_window &win : s.win) {
			if (kind >= 0 && win.kind != kind)
				continue;
			counted = true;
			if (kind == KIND_NAME)
				win.pending |= 1;
			else if (kind == KIND_STATUS)
				win.pending |= 2;
			else if (kind == KIND_USER)
				win.pending |= 4;
		}
	if (kind == KIND_MOTION && value != p->motion) {
		p->motion = value;
		printf("[hal_osd] motion flag: %d\n", value);
	}
	if (counted)
		refresh_windows(p, 0, kind);
	return 0;
}

// Takes over the valid entries and tells the back end of changes in state, position or background.
// Values out of range leave a setting as it is, so a caller can change one field and put -1 in the
// others.
int32_t job_set_param(hal_osd_prop *p, const hal_osd_win_param *param)
{
	if (!param)
		return -999;
	if (!p->running.load() || !p->slots.set_win_param || param->stream < 0 || param->stream > 3)
		return -1;
	for (int32_t st = 0; st < k_streams; st++) {
		for (int32_t w = 0; w < k_windows; w++) {
			const hal_osd_window_param &e = param->windows[w];
			osd_window &win = p->streams[st].win[w];
			if (!e.valid)
				continue;
			const int32_t rect[4] = {win.x, win.y, win.width, win.height};
			if (e.apply_all == 1) {
				p->slots.set_win_param(st, win.id, win.enable, rect);
				return 0;
			}
			if (e.id != win.id)
				continue;
			bool changed = false;
			if ((e.enable == 0 || e.enable == 1) && e.enable != win.enable) {
				win.enable = e.enable;
				win.redraw = 1;
				changed = true;
			}
			/* Positions beyond the picture are refused, not wrapped. */
			if (e.x >= 0 && e.x <= 10000 && e.x != win.x) {
				win.x = e.x;
				changed = true;
			}
			if (e.y >= 0 && e.y <= 10000 && e.y != win.y) {
				win.y = e.y;
				changed = true;
			}
			if (e.fg_color >= 0 && e.fg_color <= 7 && e.fg_color != win.fg) {
				win.fg = e.fg_color;
				// Redraw has an effect on the name and user windows; the date window takes on a
				// new colour or format when the second next changes.
				win.redraw = 1;
			}
			if (e.bg_color >= 0 && e.bg_color <= 7 && e.bg_color != win.bg) {
				win.bg = e.bg_color;
				win.redraw = 1;
				changed = true;
			}
			// Numbers above 3 are accepted here and turned into format 0 by draw_time.
			if (e.date_format >= 0 && e.date_format != win.date_format) {
				win.date_format = e.date_format;
				win.redraw = 1;
			}
			if (changed) {
				const int32_t now[4] = {win.x, win.y, win.width, win.height};
				p->slots.set_win_param(st, win.id, win.enable, now);
			}
		}
	}
	return 0;
}

int32_t job_handler(int32_t type, int64_t param1, int64_t param2, void *user)
{
	auto *p = static_cast<hal_osd_prop *>(user);
	switch (type) {
	case JOB_START:
		return job_start(p, static_cast<int32_t>(param1));
	case JOB_STOP:
		return job_stop(p);
	case JOB_PERIODIC:
		// The job posts its successor only while the service runs, so a stop ends the chain. The
		// delay counts from the end of the drawing, which makes the real period slightly longer
		// than 500 ms.
		if (p->running.load()) {
			refresh_windows(p, 0, -1);
			if (param1)
				jobq_add_delay_job(p->queue, k_period_ms, 2, JOB_PERIODIC, 1, 1, 1);
		}
		return 0;
	case JOB_REFRESH_KIND:
		return job_refresh_kind(p, static_cast<int32_t>(param1), static_cast<int32_t>(param2));
	case JOB_SET_PARAM:
		return job_set_param(p, reinterpret_cast<const hal_osd_win_param *>(param1));
	case JOB_GET_PARAM:
		if (param1)
			printf("OSD_JOB_GET_PARAM\n");
		return -999;
	case JOB_RESET_PARAM:
		if (param1)
			printf("OSD_JOB_RESET_PARAM\n");
		return -999;
	default:
		return -999;
	}
}

// Releases the two nodes and the record, nothing else: the queue, the font library and the glyph
// bitmaps must be gone before, since their pointers are lost here.
void free_prop(hal_osd_prop *p)
{
	if (p->name_node)
		nvramc_free_node_cache(p->name_node);
	if (p->text_node)
		nvramc_free_node_cache(p->text_node);
	delete p;
}

} // namespace

// Lays a UTF-8 text into cells from index first and returns how many were placed. It stops at the
// glyph that would reach the window's edge: with glyphs 30 wide and a window of 100, three go to x
// 0, 32 and 64, and the fourth, which would end at 128, is dropped with *cut set to 96. Line feeds
// are skipped.
int32_t hal_osd_layout_text(freetype_session_s *session, const char *text, hal_osd_glyph_cell *cells,
			    int32_t first, int32_t window_width, int32_t glyph_limit, int32_t line_height, int32_t bg,
			    int32_t fg, uint8_t opacity, int32_t *cut)
{
	if (!cells || first < 0 || first >= HAL_OSD_CELLS)
		return 0;
	// Blanks the cells to the end of the array, so a shorter text leaves no visible remains of a
	// longer one.
	for (int32_t c = first; c < HAL_OSD_CELLS; c++)
		cells[c].opacity = 0;
	if (!text || !session)
		return 0;
	int32_t code_points[k_text_max + 1] = {};
	int32_t count = common_utf8_to_unicode(text, code_points, k_text_max);
	int32_t x = 0, idx = first;
	for (int32_t k = 0; k < count && idx < HAL_OSD_CELLS; k++) {
		int32_t cp = code_points[k];
		if (cp == 0)
			break;
		if (cp == 10)
			continue;
		hal_osd_glyph_cell &c = cells[idx];
		/* An invisible redraw of the same glyph at the same place keeps its bitmap. */
		bool reuse = c.code_point == cp && c.line_x == x && c.bg_color == bg && c.fg_color == fg && c.bitmap &&
			     c.pixel_count > 0 && opacity == 0;
		int32_t w = c.glyph_width, h = c.glyph_height;
		bool ok = reuse;
		if (!reuse) {
			// The first call, without a buffer, just measures the glyph; the second renders it
			// once the cell's bitmap is large enough.
			ok = freetype_get_char_bitmap(session, cp, nullptr, 0, &w, &h) == 0 && w > 0 && h > 0;
			if (ok) {
				grow(c, w * h);
				ok = freetype_get_char_bitmap(session, cp, c.bitmap, c.capacity, &w, &h) == 0;
			}
		}
		if (!ok) {
			CAMD_LOG(CLOG_ERROR, "OSD: get font:0x%x bmp fail.......\n", static_cast<unsigned>(cp));
			// A glyph that cannot be rendered becomes an invisible blank of the usual size, so the
			// rest of the line keeps its spacing. Its code point 0 matches no character, so the
			// next layout tries the glyph again.
			w = std::max(glyph_limit, 1);
			h = std::max(line_height, 1);
			grow(c, w * h);
			memset(c.bitmap, 0, static_cast<size_t>(w) * h);
			c.code_point = 0;
		} else {
			c.code_point = cp;
		}
		uint8_t o = ok ? opacity : 0;
		c.bg_color = bg;
		c.fg_color = fg;
		c.opacity = o;
		c.glyph_width = w;
		c.glyph_height = h;
		c.pixel_count = w * h;
		c.x = 0;
		c.y = 0;
		c.line_x = x;
		c.advance = w + 2;
		// Cells are normally two pixels taller than the line: with a line of 30, a glyph 22 high
		// gets 32. A glyph whose height is a whole multiple of the line keeps its own height, so
		// 60 gives 62.
		c.cell_height = (line_height > 0 && h % line_height == 0) ? h + 2 : line_height + 2;
		c.draw = o != 0;
		int32_t next = x + c.advance;
		if (next >= window_width) {
			c.opacity = 0;
			c.draw = 0;
			if (cut)
				*cut = x;
			break;
		}
		x = next;
		idx++;
	}
	return idx - first;
}

// Leaves the cells empty but usable: grow can allocate again from the null pointer, and a second
// call does no harm, as happens when the service is stopped and then closed.
void hal_osd_free_cells(hal_osd_glyph_cell *cells, int32_t n)
{
	if (!cells)
		return;
	for (int32_t i = 0; i < n; i++) {
		free(cells[i].bitmap);
		cells[i].bitmap = nullptr;
		cells[i].capacity = 0;
		cells[i].pixel_count = 0;
	}
}

void hal_osd_attach_backend(const hal_osd_backend_ops *ops) { g_backend.attach(ops); }
// The status sources are looked up at each use, unlike the back end, which hal_osd_init copies
// into the record.
void hal_osd_attach_status(const hal_osd_status_ops *ops) { g_status.attach(ops); }

// Builds the record in steps and undoes the finished ones in reverse when a later step fails. A
// second call with a record in place answers 0 and changes nothing.
int32_t hal_osd_init(nvram_client *client)
{
	if (g_prop.load())
		return 0;
	hal_osd_prop *p;
	while (!(p = new (std::nothrow) hal_osd_prop))
		;
	p->nv = client;
	p->name_node = nvramc_get_node_cache(client, "device.name");
	p->text_node = nvramc_get_node_cache(client, "preset.name");
	p->motion = nv_int(p, "alarm.motion") == 1;
	p->hide_stream3 = 1;
	g_hdr = nv_int(p, "sensor0.hdr") == 1;
	if (!fill_slots(&p->slots)) {
		CAMD_LOG(CLOG_ERROR, "Tavik OSD: no chip back end attached!!\n");
		free_prop(p);
		return -1;
	}
	CAMD_LOG(CLOG_INFO, "Tavik OSD: initialize %d KB\n", 0);
	if (freetype_init() != 0) {
		CAMD_LOG(CLOG_ERROR, "Tavik OSD: Freetype initialize fail!!\n");
		free_prop(p);
		return -1;
	}
	set_window_defaults(p);
	CAMD_LOG(CLOG_INFO, "Tavik OSD: create osd job queue .......\n");
	while (!(p->queue = jobq_create_with_name(10, job_handler, p, "hal_osd_job")))
		;
	if (p->slots.init() != 0) {
		CAMD_LOG(CLOG_INFO, "Tavik OSD: initialize fail!!\n");
		jobq_destroy(p->queue);
		freetype_deinit();
		free_prop(p);
		return -1;
	}
	// A session that fails to open does not fail the init: the service still runs, but the drawing
	// functions find no session and leave the windows empty.
	p->session = freetype_open_session(k_font_path);
	read_item_config(p);
	int32_t max_inputs = nv_int(p, "FEATURE_MAX_DIGITAL_INPUT");
	// Counts inputs up to the first gap: with a maximum of 4 and triggers 0, 1 and 3 present,
	// inputs is 2.
	for (p->inputs = 0; p->inputs < max_inputs && emtrigger_is_exist(1, p->inputs); p->inputs++)
		;
	g_prop.store(p);
	return 0;
}

int32_t hal_osd_start_service(int32_t orientation)
{
	hal_osd_prop *p = g_prop.load();
	if (!p)
		return -1;
	if (p->running.load())
		return 0;
	CAMD_LOG(CLOG_INFO, "Tavik OSD: hal osd start service start .......\n");
	int32_t r = jobq_add_job(p->queue, 1, JOB_START, orientation, 0, 1, 1);
	CAMD_LOG(CLOG_INFO, "Tavik OSD: hal osd start service end .......\n");
	return r;
}

// Answers 0 when the service is already stopped, whereas the job itself would answer -1.
int32_t hal_osd_stop_service()
{
	hal_osd_prop *p = g_prop.load();
	if (!p)
		return -1;
	if (!p->running.load())
		return 0;
	CAMD_LOG(CLOG_INFO, "Tavik OSD: hal osd stop service start .......\n");
	int32_t r = jobq_add_job(p->queue, 1, JOB_STOP, 0, 0, 1, 1);
	CAMD_LOG(CLOG_INFO, "Tavik OSD: hal osd stop service end.......\n");
	return r;
}

int32_t hal_osd_set_param(const hal_osd_win_param *param)
{
	hal_osd_prop *p = g_prop.load();
	if (!p || !param)
		return -1;
	// The job gets the caller's pointer, not a copy, so the structure must stay valid until the
	// job has run.
	return jobq_add_job(p->queue, 1, JOB_SET_PARAM, reinterpret_cast<int64_t>(param), 0, 1, 0);
}

int32_t hal_osd_refresh_osd_item(int32_t item_kind, int32_t value)
{
	hal_osd_prop *p = g_prop.load();
	// A negative kind is refused because inside the jobs it stands for all windows.
	if (!p || item_kind < 0)
		return -1;
	return jobq_add_job(p->queue, 1, JOB_REFRESH_KIND, item_kind, value, 1, 0);
}

void hal_osd_close()
{
	// The exchange hands the record to one caller alone, so a second close finds nothing to free.
	hal_osd_prop *p = g_prop.exchange(nullptr);
	if (!p)
		return;
	/* The job thread goes first, so nothing draws while the back end and
	 * the font go away. */
	jobq_remove_job(p->queue, JOBQ_MATCH_ANY, JOBQ_MATCH_ANY, JOBQ_MATCH_ANY);
	jobq_destroy(p->queue);
	p->slots.close_all_win();
	freetype_deinit();
	free_all_cells(p);
	free_prop(p);
}
