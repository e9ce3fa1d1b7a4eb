/*
 * Drives a zoom camera module over a serial link with VISCA frames. The operations installed by
 * visca_fill_ops take the handler's lock, build a frame and pass it through send_locked into a
 * request slot; the module's replies come back through visca_check_received_data, which
 * acknowledges or completes that slot. Zoom, focus and initialisation moves stay in their slots
 * until a reply ends them or until read_zoom and read_focus see the position stand still. Sending
 * may release the lock while it waits, so state read before a sending can differ after it.
 */
#include "component/ptzfc/ptzf_protocol_visca.h"

#include "common_functions/common_function.h"
#include "common_functions/serial_link.h"
#include "component/image/hal_dptz.h"
#include "component/ptzfc/ptzf_privacy.h"
#include "platform/platform.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#define VISCA_SRC "ptzf_protocol_visca.c"
#define VISCA_LOG(fmt, ...) printf("[%s][%d]" fmt, VISCA_SRC, __LINE__, ##__VA_ARGS__)

// Major times 1000000 plus minor times 10000, so version 3.05 gives 3050000. It stays 0 until
// visca_get_fw_version has succeeded on a module other than index 8.
int64_t visca_fw_version_number = 0;
// dsp_zoom keeps this between 1.0 and 8.0, and zoom_move puts it back to 1.0 when a continuous
// move starts below the optical end with digital zoom not requested.
std::atomic<float> ptzfc_digital_zoom_ratio{1.0f};

namespace {

// The values index visca_data::caps and CAP_COUNT gives that array its size, so a new capability
// belongs before CAP_COUNT.
enum : int32_t { CAP_MASK, CAP_DZOOM, CAP_IRCUT, CAP_NR, CAP_APERTURE, CAP_BRIGHT, CAP_BRIGHT_LEVEL, CAP_WB, CAP_DEFOG,
		 CAP_STABILIZER, CAP_GAIN_LIMIT, CAP_EXPOSURE, CAP_IR_CORRECTION, CAP_BAD_PIXEL, CAP_COUNT };

// is_move tests the range 3 to 5, so the three move kinds must stay next to each other. The number
// is also passed to the completion callback as the kind of the move that ended.
enum : int32_t { REQ_PLAIN = 0, REQ_ZOOM = 3, REQ_FOCUS = 4, REQ_INIT = 5 };
/* The facts a request keeps for the move calls. */
enum : int32_t { FACT_MOVE_MODE, FACT_DIRECTION, FACT_SPEED };
/* A free slot and no outstanding acknowledgement are awaited 10 s; a
 * sending waits 1 s for its acknowledgement and is made at most five
 * times, 100 ms more apart each time; a request whose socket a newer one
 * took ends within 10 s unless a move (those end by their kind). */
constexpr serial_async_policy kSendPolicy = {.flow_us = 10'000'000,
					     .ack_us = 1'000'000,
					     .attempts = 5,
					     .backoff_us = 100'000,
					     .orphan_us = 10'000'000,
					     .bad_length = -3};

// Magnification is in hundredths, so 250 means 2.5 times; position is in the module's own zoom
// units. Rows must rise strictly in both columns, because the lookups stop at the first larger row
// and divide by the difference between neighbours.
struct zoom_row {
	int32_t magnification, position;
};

/* A setting code table row: the value the user knows, the module's code. */
struct code_row {
	int32_t value, code;
};

/* One zoom module: its zoom range, the requests it can hold at once, its
 * capabilities (all, or the in-module masks only) and its zoom curve. */
struct module_entry {
	// The two maxima mark the optical end, while the curve may go on past it into the digital
	// range. records is both the number of request slots and the highest socket number accepted in
	// a reply.
	int32_t max_position, max_magnification, records;
	bool all_caps, mask_only;
	std::vector<zoom_row> zoom;
};

// Continues the list with evenly spaced rows after its last one. A list ending in {2000, 1281}
// with steps of 2000 and 16 up to 32000 gains {4000, 1297}, {6000, 1313} and so on to {32000,
// 1521}. A magnification step of 0 leaves the list as it is.
std::vector<zoom_row> rows(std::initializer_list<zoom_row> head, int32_t step_mag = 0, int32_t last_mag = 0,
			   int32_t step_pos = 0)
{
	std::vector<zoom_row> v(head);
	if (step_mag)
		for (int32_t m = v.back().magnification + step_mag; m <= last_mag; m += step_mag)
			v.push_back({m, v.back().position + step_pos});
	return v;
}

const std::array<module_entry, 10> &modules()
{
	// Built on the first call and kept until the program ends, so handlers can hold pointers to
	// the curves. The place in the array is the module index, which other functions compare with
	// fixed numbers, so an entry must not change its place.
	static const std::array<module_entry, 10> t = {{
		{.max_position = 307,
		 .max_magnification = 300,
		 .records = 2,
		 .all_caps = false,
		 .mask_only = false,
		 .zoom = rows({{100, 0}, {200, 191}, {300, 307}})},
		{.max_position = 673,
		 .max_magnification = 350,
		 .records = 2,
		 .all_caps = false,
		 .mask_only = false,
		 .zoom = rows({{100, 0}, {200, 274}, {300, 548}, {350, 673}})},
		{.max_position = 275,
		 .max_magnification = 300,
		 .records = 2,
		 .all_caps = false,
		 .mask_only = false,
		 .zoom = rows({{100, 0}, {200, 164}, {300, 275}})},
		{.max_position = 422,
		 .max_magnification = 330,
		 .records = 2,
		 .all_caps = false,
		 .mask_only = false,
		 .zoom = rows({{100, 0}, {200, 169}, {330, 422}})},
		{.max_position = 1281,
		 .max_magnification = 2000,
		 .records = 2,
		 .all_caps = true,
		 .mask_only = false,
		 .zoom = rows({{100, 0},     {200, 488},   {300, 696},   {400, 821},   {500, 907},	 {600, 972},   {700, 1024},
		       {800, 1068},  {900, 1104},  {1000, 1136}, {1100, 1163}, {1200, 1187}, {1300, 1207}, {1400, 1225},
		       {1500, 1239}, {1600, 1251}, {1700, 1261}, {1800, 1270}, {1900, 1276}, {2000, 1281}},
		      2000, 32000, 16)},
		{.max_position = 1527,
		 .max_magnification = 2500,
		 .records = 2,
		 .all_caps = true,
		 .mask_only = false,
		 .zoom = rows({{100, 0},     {200, 575},   {300, 818},   {400, 963},   {500, 1063},  {600, 1139},  {700, 1201},
		       {800, 1252},  {900, 1297},  {1000, 1335}, {1100, 1369}, {1200, 1398}, {1300, 1423}, {1400, 1443},
		       {1500, 1461}, {1600, 1475}, {1700, 1486}, {1800, 1496}, {1900, 1503}, {2000, 1510}, {2100, 1515},
		       {2200, 1520}, {2300, 1523}, {2400, 1526}, {2500, 1527}, {4000, 1543}},
		      2000, 32000, 16)},
		{.max_position = 3014,
		 .max_magnification = 3000,
		 .records = 2,
		 .all_caps = true,
		 .mask_only = false,
		 .zoom = rows({{100, 0},     {200, 1087},  {300, 1551},  {400, 1826},  {500, 2016},  {600, 2159},  {700, 2276},
		       {800, 2376},  {900, 2464},  {1000, 2543}, {1100, 2615}, {1200, 2679}, {1300, 2733}, {1400, 2783},
		       {1500, 2822}, {1602, 2854}, {1700, 2886}, {1800, 2906}, {1902, 2917}, {2002, 2927}, {2102, 2937},
		       {2202, 2948}, {2305, 2958}, {2400, 2968}, {2502, 2978}, {2600, 2989}, {2702, 2999}, {2807, 3009},
		       {2914, 3011}, {3000, 3014}, {6000, 3100}},
		      3000, 48000, 100)},
		{.max_position = 16384,
		 .max_magnification = 2800,
		 .records = 2,
		 .all_caps = true,
		 .mask_only = false,
		 .zoom = rows({{100, 0},      {200, 5241},   {300, 7287},   {400, 8660},   {500, 9701},	{600, 10560},
		       {700, 11239},  {800, 11817},  {900, 12308},  {1000, 12726}, {1100, 13111}, {1200, 13442},
		       {1300, 13735}, {1400, 14029}, {1500, 14254}, {1602, 14479}, {1700, 14695}, {1800, 14901},
		       {1900, 15080}, {2000, 15264}, {2100, 15420}, {2200, 15571}, {2300, 15727}, {2400, 15883},
		       {2500, 16003}, {2600, 16140}, {2700, 16264}, {2800, 16384}, {6000, 17751}, {9000, 19118},
		       {12000, 20485}, {15000, 21853}, {18000, 23220}, {21000, 24587}, {24000, 25954}, {27000, 27322},
		       {30000, 28689}, {33000, 30056}, {36000, 31424}})},
		{.max_position = 16384,
		 .max_magnification = 3000,
		 .records = 3,
		 .all_caps = false,
		 .mask_only = true,
		 .zoom = rows({{100, 0},      {200, 4286},   {300, 7014},   {400, 8792},   {500, 10025},  {600, 10945},
		       {700, 11656},  {800, 12238},  {900, 12729},  {1000, 13152}, {1100, 13532}, {1200, 13869},
		       {1300, 14176}, {1400, 14458}, {1500, 14716}, {1600, 14955}, {1700, 15163}, {1800, 15353},
		       {1900, 15525}, {2000, 15672}, {2100, 15801}, {2200, 15911}, {2300, 16003}, {2400, 16089},
		       {2500, 16163}, {2600, 16224}, {2700, 16279}, {2800, 16328}, {2900, 16365}, {3000, 16384},
		       {6000, 24576}, {9000, 27264}, {12000, 28672}, {15000, 29440}, {18000, 30016}, {21000, 30400},
		       {24000, 30720}, {27000, 30912}, {30000, 31104}, {33000, 31232}, {36000, 31424}, {39000, 31552},
		       {42000, 31616}, {45000, 31680}, {48000, 31744}, {51000, 31808}, {54000, 31872}, {57000, 31936},
		       {63000, 32000}, {69000, 32064}, {75000, 32128}, {84000, 32192}, {96000, 32256}})},
		{.max_position = 2675,
		 .max_magnification = 3000,
		 .records = 2,
		 .all_caps = true,
		 .mask_only = false,
		 .zoom = rows({{100, 0},     {200, 699},   {300, 1144},  {400, 1434},  {500, 1635},  {600, 1785},  {700, 1901},
		       {800, 1996},  {900, 2076},  {1000, 2145}, {1100, 2207}, {1200, 2262}, {1300, 2312}, {1400, 2358},
		       {1500, 2400}, {1602, 2439}, {1700, 2473}, {1800, 2504}, {1902, 2532}, {2002, 2556}, {2102, 2577},
		       {2202, 2595}, {2305, 2611}, {2400, 2624}, {2502, 2636}, {2600, 2646}, {2702, 2655}, {2807, 2663},
		       {2914, 2670}, {3000, 2675}},
		      3000, 48000, 16)},
	}};
	return t;
}

int64_t now_us() { return plat_mono_us(); }

/* A moving zoom changes its reported position at least this often. */
constexpr int64_t kZoomStillUs = 5000;

/* Shutter speed (1/s) and F-number (x100) codes of the modules that have
 * them. */
const std::vector<code_row> kShutterCodes = {
	{1, 0},	   {2, 1},     {4, 2},	   {8, 3},     {15, 4},	   {30, 5},    {60, 6},	   {90, 7},
	{100, 8},  {125, 9},   {180, 10},  {250, 11},  {350, 12},  {500, 13},  {725, 14},  {1000, 15},
	{1500, 16}, {2000, 17}, {3000, 18}, {4000, 19}, {6000, 20}, {10000, 21}};
// The values rise so that lookup can take the first row at or above the requested F-number: 300
// finds 340 and gives code 9. The closing row catches values from 1401 to 99999 and gives code 0.
const std::vector<code_row> kIrisCodes = {{160, 13}, {200, 12}, {240, 11}, {280, 10}, {340, 9},
					  {400, 8},  {480, 7},	{560, 6},  {680, 5},  {800, 4},
					  {960, 3},  {1100, 2}, {1400, 1}, {99999, 0}};
// F-numbers shared with the table above have codes three higher here, except the closing 0, and
// 120 is added at the start.
const std::vector<code_row> kIrisCodes7 = {{120, 17}, {160, 16}, {200, 15}, {240, 14}, {280, 13},
					   {340, 12}, {400, 11}, {480, 10}, {560, 9},	{680, 8},
					   {800, 7},  {960, 6},	 {1100, 5}, {1400, 4},	{99999, 0}};

/* Indexes 4..7 and 9: the large modules with every setting. */
bool large_module(int32_t index) { return (index >= 4 && index <= 7) || index == 9; }

} // namespace

struct visca_data {
	// Guards the changing fields below and the request slots. It is not recursive, so a function
	// that holds it must release it before calling frame_setting, setting or anything else that
	// locks.
	std::mutex mu;
	int32_t caps[CAP_COUNT] = {};
	int32_t module_index = 0;
	char fw_version[32] = {};
	int32_t records = 2;
	// -1 means that the module has not yet taken a value; kept writes the field after a successful
	// sending.
	int32_t focus_mode = -1, af_mode = -1, af_sensitivity = -1, af_search = -1, af_value = -1, domecover = -1;
	// focus_equal counts readings that repeated the last position, and focus_needed is the count
	// that proves a stop. zoom_stable is the mark to which zoom_equal jumps once the zoom is seen
	// at rest.
	int32_t last_focus = 0, focus_equal = 0, focus_needed = 5, zoom_stable = 5;
	int64_t last_focus_us = 0;
	// Set to 1 when a one-push focus starts, and cleared when read_focus finds the focus at rest
	// or a zoom move drops it.
	int32_t one_push_af = 0;
	// last_zoom is set to -1 when a move starts, so that the first reading cannot count as a
	// repeat. last_zoom_mag is -1 after a failed reading; otherwise magnification_of uses it for
	// positions past the end of the curve.
	int32_t last_zoom = 0, last_zoom_mag = 0, zoom_equal = 0;
	int64_t last_zoom_us = 0; /* when the last zoom position was first read */
	int32_t max_zoom_position = 0, max_optical_zoom_magnification = 0;
	int32_t divisor = -1;
	// The requested state is the caller's lasting choice, the current one is what the module last
	// accepted. zoom_move may switch the module for a single move and leave the choice alone.
	int32_t dzoom_requested = 0, dzoom_current = 0;
	// This pointer and the two below refer to static tables, which the handler must not free. The
	// shutter and iris tables stay null on the smaller modules, and lookup then answers -1.
	const std::vector<zoom_row> *zoom_table = nullptr;
	const std::vector<code_row> *shutter_table = nullptr, *iris_table = nullptr;
	// Module units in a full turn of 36000 hundredths of a degree.
	int32_t pan_scale = 4096, tilt_scale = 4096;
	int32_t mask_index = -1;
	// One enable frame carries the state of 24 masks, so the flags of the others must be known
	// whenever one of them changes.
	int32_t mask_enable[24] = {};
	int32_t mask_current = 0, mask_primary = 0;
	int32_t resend_colour[2] = {};
	/* One slot per request the module holds at once, guarded by mu. */
	std::unique_ptr<serial_requests> requests;
	ptzfc_moving_completed_fn completed = nullptr;
	uart_handle *uart = nullptr;
	ptzfc_write_fn write = nullptr;
};

namespace {

using lock_t = std::unique_lock<std::mutex>;

/* A move ended: the centre hears of it. */
void on_settled(void *user, const serial_async_request &req, int32_t result)
{
	auto *d = static_cast<visca_data *>(user);
	if (d->completed)
		d->completed(req.id, 0, static_cast<uint32_t>(req.kind), static_cast<uint32_t>(result), d);
}

void on_abandoned(void *) { printf("[%s %d] visca_update_requirement_result\n", VISCA_SRC, __LINE__); }

int32_t port_send(void *user, const uint8_t *frame, int32_t len)
{
	auto *d = static_cast<visca_data *>(user);
	// A handler can be created without a write function; its sendings then get -1 from here.
	return d->write ? d->write(d->uart, frame, len) : -1;
}

bool is_move(int32_t type) { return type >= REQ_ZOOM && type <= REQ_INIT; }

/* A reply record from a module's frame (a completion, or an error whose
 * code is its third byte). */
visca_reply make_reply(uint64_t cmd, std::span<const uint8_t> frame, int32_t result)
{
	visca_reply rep{};
	rep.cmd = cmd;
	// A frame longer than raw is cut, and length tells how many bytes were kept.
	const size_t keep = std::min(frame.size(), sizeof rep.raw);
	memcpy(rep.raw, frame.data(), keep);
	rep.length = static_cast<int32_t>(keep);
	// An error frame such as 90 61 41 FF yields its code 41 in byte[0] and zeros after it. Other
	// frames yield their bytes 2 to 5, including the terminator if it falls there: 90 50 02 FF
	// gives 02 FF 00 00.
	if (frame.size() > 2 && (frame[1] >> 4) == 6)
		rep.byte[0] = frame[2];
	else
		for (size_t i = 0; i < 4; i++)
			rep.byte[i] = 2 + i < frame.size() ? frame[2 + i] : 0;
	rep.result = result;
	return rep;
}

// The same number twice asks for one kind. Queries about zoom or focus often name REQ_INIT as the
// second kind, because an initialisation moves both.
struct type_pair {
	int32_t a, b;
};

bool of_type(const serial_async_request &r, const void *arg)
{
	const auto *t = static_cast<const type_pair *>(arg);
	return r.kind == t->a || r.kind == t->b;
}

const serial_async_request *pending_type(visca_data *d, lock_t &lk, int32_t a, int32_t b)
{
	const type_pair t{a, b};
	return d->requests->async_find(lk, of_type, &t);
}

bool pending_of(visca_data *d, lock_t &lk, int32_t a, int32_t b) { return pending_type(d, lk, a, b) != nullptr; }

void end_by_type(visca_data *d, lock_t &lk, int32_t type, int32_t result)
{
	// The search starts over after each ending, so several requests of the kind can end in one
	// call.
	while (const serial_async_request *hit = pending_type(d, lk, type, type)) {
		printf("[%s %d] ### require_type:%d action_type:%d\n", VISCA_SRC, __LINE__, hit->kind, result);
		d->requests->async_end(lk, hit, result);
	}
}

// The defaults describe a plain request that does not wait. move_mode, direction and speed do not
// change the frame; they are kept with the request, where zoom_move and the moving status look
// them up.
struct send_args {
	uint64_t cmd = 0;
	int32_t type = REQ_PLAIN, move_mode = 0, expected_len = 0, direction = 0, speed = 0;
	int32_t timeout_ms = 0;
	bool wait = false;
	const char *name = "";
};

/* Sends one frame with the lock held (released only inside the slots'
 * waits and between attempts). Returns the outcome; the settling reply
 * goes to *reply. */
int32_t send_locked(visca_data *d, lock_t &lk, const uint8_t *frame, int32_t len, const send_args &a,
		    visca_reply *reply)
{
	serial_async_request req;
	req.id = a.cmd;
	req.kind = a.type;
	req.tracked = is_move(a.type);
	req.wait = a.wait;
	// Widened before the multiplication, because in 32 bits a timeout above 2147483 ms would
	// overflow.
	req.timeout_us = int64_t{a.timeout_ms} * 1000;
	req.expected_len = static_cast<size_t>(std::max(a.expected_len, 0));
	req.facts[FACT_MOVE_MODE] = a.move_mode;
	req.facts[FACT_DIRECTION] = a.direction;
	req.facts[FACT_SPEED] = a.speed;
	uint8_t raw[sizeof visca_reply::raw];
	size_t n = 0;
	const int32_t r = d->requests->async_send(lk, std::span<const uint8_t>(frame, static_cast<size_t>(len)),
						  port_send, d, kSendPolicy, req, raw, &n);
	// A missing slot and a failed write both reach the caller as -3, and *reply is left untouched,
	// so callers that look at it must set it beforehand or test the result first.
	if (r == serial_requests::NO_SLOT) {
		VISCA_LOG("VISCA-%s: no requirement free\n", a.name);
		return -3;
	}
	if (r == serial_requests::SEND_FAILED) {
		VISCA_LOG("VISCA-%s: write data fail\n", a.name);
		return -3;
	}
	if (reply) {
		if (n) {
			*reply = make_reply(a.cmd, std::span<const uint8_t>(raw, std::min(n, sizeof raw)), r);
		} else {
			/* No frame settled it: still waiting, or ended by its
			 * deadline (-1) or its kind. */
			const bool settled = r != serial_requests::ACKNOWLEDGED && r != serial_requests::PENDING;
			*reply = visca_reply{};
			// Without a frame the id is filled in for the deadline case alone; for the other
			// outcomes it stays 0.
			reply->cmd = r == -1 ? a.cmd : 0;
			reply->result = settled ? r : 0;
		}
	}
	return r;
}

// Declared ahead because visca_wait_cmd_complete needs the two readers before they are defined.
void read_zoom_fwd(visca_data *d, lock_t &lk);
void read_focus_fwd(visca_data *d, lock_t &lk);

} // namespace

visca_data *visca_create(int32_t module_index, uart_handle *uart, ptzfc_write_fn write,
			 ptzfc_moving_completed_fn completed)
{
	// uart and completed are required, while write may be null. The index limits match the ten
	// entries of the module table.
	if (module_index < 0 || module_index > 9 || !uart || !completed)
		return nullptr;
	const module_entry &m = modules()[static_cast<size_t>(module_index)];
	auto *d = new visca_data;
	d->module_index = module_index;
	d->records = m.records;
	d->max_zoom_position = m.max_position;
	d->max_optical_zoom_magnification = m.max_magnification;
	d->zoom_table = &m.zoom;
	if (large_module(module_index)) {
		d->shutter_table = &kShutterCodes;
		d->iris_table = module_index == 7 ? &kIrisCodes7 : &kIrisCodes;
	}
	// The capabilities are all 1 or all 0 at first, and mask_only then raises just the privacy
	// mask. They do not change after this, which lets the support queries read them without the
	// lock.
	for (int32_t &c : d->caps)
		c = m.all_caps ? 1 : 0;
	if (m.mask_only)
		d->caps[CAP_MASK] = 1;
	// The slots keep the address of the lock and the hooks keep that of the handler, so the
	// handler must not be moved or copied to another place while it lives.
	d->requests = std::make_unique<serial_requests>(static_cast<size_t>(m.records), &d->mu,
							serial_async_hooks{.user = d, .settled = on_settled,
									   .abandoned = on_abandoned});
	d->completed = completed;
	d->uart = uart;
	d->write = write;
	VISCA_LOG("VISCA: Created visca handler, type:%d, max zoom magnification/position:%d/0x%X\n", module_index,
		  m.max_magnification, m.max_position);
	return d;
}

// The lock and the slots go with the handler, so no call may still be running on it. The uart is
// not closed here, as the handler merely borrows it.
void visca_destroy(visca_data *data) { delete data; }

// These support queries answer 0 for a null handler, so a caller need not tell a missing module
// from a missing capability.
int32_t visca_is_privacy_mask_supported(visca_data *d) { return d ? d->caps[CAP_MASK] : 0; }
int32_t visca_is_dzoom_supported(visca_data *d) { return d ? d->caps[CAP_DZOOM] : 0; }
int32_t visca_is_auto_ircut_supported(visca_data *d) { return d ? d->caps[CAP_IRCUT] : 0; }
int32_t visca_is_noise_reduction_supported(visca_data *d) { return d ? d->caps[CAP_NR] : 0; }
int32_t visca_is_aperture_supported(visca_data *d) { return d ? d->caps[CAP_APERTURE] : 0; }
int32_t visca_is_bright_supported(visca_data *d) { return d ? d->caps[CAP_BRIGHT] : 0; }
int32_t visca_is_bright_level_supported(visca_data *d) { return d ? d->caps[CAP_BRIGHT_LEVEL] : 0; }
int32_t visca_is_white_balance_supported(visca_data *d) { return d ? d->caps[CAP_WB] : 0; }
int32_t visca_is_defog_supported(visca_data *d) { return d ? d->caps[CAP_DEFOG] : 0; }
int32_t visca_is_stabilizer_supported(visca_data *d) { return d ? d->caps[CAP_STABILIZER] : 0; }
int32_t visca_is_gain_limit_supported(visca_data *d) { return d ? d->caps[CAP_GAIN_LIMIT] : 0; }
int32_t visca_is_exposure_supported(visca_data *d) { return d ? d->caps[CAP_EXPOSURE] : 0; }
int32_t visca_is_ir_correction_supported(visca_data *d) { return d ? d->caps[CAP_IR_CORRECTION] : 0; }
int32_t visca_is_bad_pixel_compensation_supported(visca_data *d) { return d ? d->caps[CAP_BAD_PIXEL] : 0; }

// Judges the bytes received so far: 1 when a whole frame was consumed, 0 when more bytes are
// needed, -1 when they cannot be a valid reply. scratch must have room for a visca_reply and is
// written when a completion or an error settles a request that is still held.
int32_t visca_check_received_data(void *obj, const uint8_t *data, int32_t len, void *scratch)
{
	auto *d = static_cast<visca_data *>(obj);
	if (!d || !data || !scratch || len <= 0)
		return -1;
	// The first byte of a reply has its top bit set and 0 in the low half, as in 90h from device
	// 1.
	if (!(data[0] & 0x80) || (data[0] & 0x0F))
		return -1;
	// Without the terminator the frame is still incomplete. Past 127 bytes it is given up, so that
	// a stream of noise does not leave the receiver waiting for an end that never comes.
	if (data[len - 1] != 0xFF)
		return len > 127 ? -1 : 0;
	if (len <= 2)
		return -1;
	const int32_t kind = data[1] >> 4, socket = data[1] & 0x0F;
	// Answers to inquiries carry socket 0, as in 90 50 .. FF, hence the exception for kind 5. A
	// socket above the number of slots cannot belong to a request held here.
	if ((socket == 0 && kind != 5) || socket > d->records)
		return -1;
	lock_t lk(d->mu);
	if (kind == 4) {
		if (len != 3)
			return -1;
		d->requests->async_ack(lk, socket);
		return 1;
	}
	if ((kind == 6 && len != 4) || (kind != 5 && kind != 6))
		return -1;
	// The VISCA codes 03, 04 and 05 (buffer full, cancelled, no socket) give -2 and other codes
	// -3. In a completion data[2] is no error code, which is why async_complete is also told
	// whether the frame is an error.
	const int32_t error = (data[2] == 0x03 || data[2] == 0x04 || data[2] == 0x05) ? -2 : -3;
	const std::span<const uint8_t> frame(data, static_cast<size_t>(len));
	const serial_async_outcome out = d->requests->async_complete(lk, socket, frame, kind == 6, error);
	// A reply that matches no request is still a whole frame, so it is consumed with 1, but
	// scratch keeps its old content.
	if (!out.taken)
		return 1;
	if (kind == 6)
		printf("[%s %d] visca_update_requirement_result\n", VISCA_SRC, __LINE__);
	const visca_reply rep = make_reply(out.id, frame, out.result);
	memcpy(scratch, &rep, sizeof rep);
	return 1;
}

int32_t visca_send_frame(visca_data *d, const uint8_t *frame, int32_t len, uint64_t cmd, int32_t timeout_ms,
			 int32_t expected_len, int32_t wait, visca_reply *reply)
{
	if (!d || !frame || len <= 0)
		return -3;
	lock_t lk(d->mu);
	// The type stays REQ_PLAIN. A raw frame that moves the lens is therefore not ended by the
	// position readings and does not appear in the moving status.
	send_args a;
	a.cmd = cmd;
	a.timeout_ms = timeout_ms;
	a.expected_len = expected_len;
	a.wait = wait != 0;
	a.name = "visca_send_frame";
	return send_locked(d, lk, frame, len, a, reply);
}

// Answers -1 while the command is still open after the wait, -3 without a handler and otherwise 0,
// with the command's own outcome in *result. The position readings come before the timed wait and
// need their own time, so the call can last longer than timeout_ms.
int32_t visca_wait_cmd_complete(void *obj, uint64_t cmd, int32_t timeout_ms, int32_t *result)
{
	auto *d = static_cast<visca_data *>(obj);
	if (!d)
		return -3;
	/* The result is optional: the patrol waits only for the end. */
	int32_t ignored = 0;
	if (!result)
		result = &ignored;
	lock_t lk(d->mu);
	/* A reading lets the trackers end a move the module does not report. */
	if (pending_of(d, lk, REQ_FOCUS, REQ_INIT)) {
		printf("[%s %d]!!!visca_get_zoom_focus_pos_private\n", VISCA_SRC, __LINE__);
		read_focus_fwd(d, lk);
	}
	// For an initialisation this is the second zoom reading in a row, since read_focus has just
	// made one. The kZoomStillUs limit keeps such a close pair from being taken for a stop.
	if (pending_of(d, lk, REQ_ZOOM, REQ_INIT))
		read_zoom_fwd(d, lk);
	int32_t r = 0;
	if (!d->requests->async_wait(lk, cmd, int64_t{timeout_ms} * 1000, &r)) {
		*result = 0;
		return 0;
	}
	*result = r;
	return (r == serial_requests::ACKNOWLEDGED || r == serial_requests::PENDING) ? -1 : 0;
}

int32_t visca_get_fw_version(void *obj, uint64_t cmd, char *text, int32_t size)
{
	auto *d = static_cast<visca_data *>(obj);
	if (!d)
		return -3;
	lock_t lk(d->mu);
	int32_t result = 0;
	// The module is asked once; later calls use the kept text and send nothing. A failed inquiry
	// leaves the text empty, so the next call asks again.
	if (!d->fw_version[0]) {
		const bool i8 = d->module_index == 8;
		const uint8_t q8[] = {0x81, 0x09, 0x00, 0x37, 0xFF}, q[] = {0x81, 0x09, 0x00, 0x02, 0xFF};
		send_args a;
		a.cmd = cmd;
		a.timeout_ms = 3000;
		a.expected_len = i8 ? 8 : 10;
		a.wait = true;
		a.name = "visca_get_fw_version";
		visca_reply rep{};
		result = send_locked(d, lk, i8 ? q8 : q, 5, a, &rep);
		if (result != 0)
			return result;
		if (i8) {
			// Index 8 answers with a single 16-bit number in bytes 5 and 6: 01 and 2C are written
			// as 300.
			snprintf(d->fw_version, sizeof d->fw_version, "%d", rep.raw[5] * 256 + rep.raw[6]);
		} else {
			snprintf(d->fw_version, sizeof d->fw_version, "%d.%02d", rep.raw[6], rep.raw[7]);
			visca_fw_version_number = int64_t{rep.raw[6]} * 1000000 + int64_t{rep.raw[7]} * 10000;
		}
	}
	if (text && size > 0)
		snprintf(text, static_cast<size_t>(size), "%s", d->fw_version);
	return result;
}

/* ------------------------------ zoom and focus ------------------------------ */

namespace {

constexpr uint8_t kZoomStop[] = {0x81, 0x01, 0x04, 0x07, 0x00, 0xFF};
constexpr uint8_t kFocusStop[] = {0x81, 0x01, 0x04, 0x08, 0x00, 0xFF};

// Arguments for a request that is not a move. Commands leave expected_len at 0, while inquiries
// give the full length of the answer including address and terminator: 7 for a position in four
// nibbles, 4 for a single value.
send_args plain(uint64_t cmd, int32_t timeout_ms, bool wait, const char *name, int32_t expected_len = 0)
{
	send_args a;
	a.cmd = cmd;
	a.timeout_ms = timeout_ms;
	a.wait = wait;
	a.name = name;
	a.expected_len = expected_len;
	return a;
}

int32_t nibble_value(const visca_reply &r)
{
	// Each byte carries four bits, the highest first: 01 02 0A 0F gives 12AFh, 4783. The masks
	// drop anything in the upper halves.
	return static_cast<int32_t>((r.byte[0] & 15) << 12 | (r.byte[1] & 15) << 8 | (r.byte[2] & 15) << 4 |
				    (r.byte[3] & 15));
}

// Interpolates in integers on the straight line between the neighbouring rows. On the first
// module's curve position 249 lies between {200, 191} and {300, 307}, which gives 200 + 100 * 58 /
// 116 = 250. The lock must be held, because last_zoom_mag can be the answer.
int32_t magnification_of(const visca_data *d, int32_t pos)
{
	const std::vector<zoom_row> &t = *d->zoom_table;
	if (t.empty())
		return 0;
	for (size_t i = 0; i < t.size(); i++) {
		if (t[i].position == pos)
			return t[i].magnification;
		if (t[i].position > pos) {
			if (i == 0)
				return t[0].magnification + pos * t[0].magnification / std::max(t[0].position, 1);
			const zoom_row &a = t[i - 1], &b = t[i];
			return a.magnification +
			       (b.magnification - a.magnification) * (pos - a.position) / (b.position - a.position);
		}
	}
	// Past the last row the curve says nothing, so the previous reading stands in, or the last
	// row's value if that reading failed.
	return d->last_zoom_mag >= 0 ? d->last_zoom_mag : t.back().magnification;
}

// The reverse of magnification_of: 250 on the first module's curve gives 191 + 116 * 50 / 100 =
// 249. Values outside the curve are held at its first or last position.
int32_t position_of(const visca_data *d, int32_t mag)
{
	const std::vector<zoom_row> &t = *d->zoom_table;
	if (t.empty())
		return 0;
	for (size_t i = 0; i < t.size(); i++) {
		if (t[i].magnification == mag)
			return t[i].position;
		if (mag < t[i].magnification) {
			if (i == 0)
				return t[0].position;
			const zoom_row &a = t[i - 1], &b = t[i];
			return a.position + (b.position - a.position) * (mag - a.magnification) /
						    (b.magnification - a.magnification);
		}
	}
	return t.back().position;
}

// Asks for the zoom position and also serves as the tracker that ends zoom moves. Whatever made
// the inquiry fail, the result is -3, the outputs given are -1 and the pending moves are left as
// they are.
int32_t read_zoom(visca_data *d, lock_t &lk, uint64_t cmd, int32_t *mag, int32_t *pos)
{
	const uint8_t q[] = {0x81, 0x09, 0x04, 0x47, 0xFF};
	visca_reply rep{};
	/* The module samples the position after this point. */
	const int64_t asked = now_us();
	int32_t r = send_locked(d, lk, q, 5, plain(cmd, 1000, true, "visca_get_zoom_pos_private", 7), &rep);
	if (r != 0) {
		d->last_zoom_mag = -1;
		if (mag)
			*mag = -1;
		if (pos)
			*pos = -1;
		return -3;
	}
	const int32_t p = nibble_value(rep);
	/* A moving module can report the same position twice within a few
	 * milliseconds (the combined read asks for the zoom twice in a row),
	 * so a repeat proves a stop only when the position has not changed
	 * for kZoomStillUs: from the reply that first showed it to the time
	 * this inquiry went out. Closer repeats decide nothing and keep the
	 * earlier time. */
	if (p != d->last_zoom) {
		// The clock starts at the reply that first shows a position. If that is at 100000 us, a
		// repeat asked for at 103000 decides nothing, while one asked for at 105000 ends the move.
		d->zoom_equal = 0;
		d->last_zoom_us = now_us();
	} else if (asked - d->last_zoom_us >= kZoomStillUs) {
		d->zoom_equal++;
		end_by_type(d, lk, REQ_ZOOM, 0);
		// An initialisation moves zoom and focus, so it ends here only if the focus has repeated
		// as well. read_focus makes the matching test from its side, and whichever axis comes to
		// rest last ends the request.
		if (d->focus_equal > 0)
			end_by_type(d, lk, REQ_INIT, 0);
		// One proven repeat is enough for the zoom, so the count jumps straight to the mark that
		// read_focus compares it with.
		d->zoom_equal = d->zoom_stable;
	}
	d->last_zoom = p;
	d->last_zoom_mag = magnification_of(d, p);
	if (mag)
		*mag = d->last_zoom_mag;
	if (pos)
		*pos = p;
	return 0;
}

// Reads the zoom first, so that one call feeds both trackers. If that fails there is no focus
// inquiry and *focus is not written, so callers must set it beforehand or test the result.
int32_t read_focus(visca_data *d, lock_t &lk, uint64_t cmd, int32_t *focus)
{
	if (read_zoom(d, lk, cmd, nullptr, nullptr) != 0) {
		VISCA_LOG("VISCA: Can't get zoom pos info for get focus position\n");
		return -3;
	}
	const uint8_t q[] = {0x81, 0x09, 0x04, 0x48, 0xFF};
	visca_reply rep{};
	int32_t r = send_locked(d, lk, q, 5, plain(cmd, 1000, true, "visca_get_focus_pos_without_lock", 7), &rep);
	if (r != 0) {
		if (focus)
			*focus = -1;
		return r;
	}
	const int32_t p = nibble_value(rep);
	const int64_t now = now_us();
	if (p != d->last_focus) {
		d->focus_equal = 0;
		d->last_focus_us = now;
	} else if (now - d->last_focus_us > 49999) {
		// A repeat counts at most once in 50 ms. With focus_needed at 5 the focus must stand still
		// for about 250 ms, and with the 30 of a one-push focus for about 1.5 s, so a short pause
		// in the search does not pass for its end.
		if (++d->focus_equal < d->focus_needed) {
			d->last_focus_us = now;
		} else {
			if (d->one_push_af) {
				VISCA_LOG("VISCA: focus stop, one_push_af:%d\n", d->one_push_af);
				d->one_push_af = 0;
			}
			end_by_type(d, lk, REQ_FOCUS, 0);
			if (d->zoom_equal >= d->zoom_stable)
				end_by_type(d, lk, REQ_INIT, 0);
			// Held at the limit, so the count does not grow while the next repeat still passes the
			// test and can end a request made in the meantime.
			d->focus_equal = d->focus_needed;
			d->last_focus_us = now;
		}
	}
	d->last_focus = p;
	if (focus)
		*focus = p;
	return 0;
}

/* Sends the zoom stop and, once it completed, reads until no zoom move is
 * left (the tracker ends it on a repeated reading). */
int32_t stop_zoom(visca_data *d, lock_t &lk, uint64_t cmd, bool poll)
{
	int32_t r = send_locked(d, lk, kZoomStop, 6, plain(cmd, 1000, true, "visca_stop_zoom_moving_private"), nullptr);
	if (r == 0 && poll)
		for (int32_t i = 0; i < 300 && pending_of(d, lk, REQ_ZOOM, REQ_INIT); i++) {
			// The sleep keeps the lock, so other callers get their turn only while read_zoom waits
			// for its answer. 10 ms is longer than kZoomStillUs, so two readings in a row at the
			// same position end the move. If 300 rounds are not enough the move stays pending, and
			// the caller still gets the result of the stop command.
			plat_sleep_us(10000);
			read_zoom(d, lk, 0, nullptr, nullptr);
		}
	return r;
}

int32_t stop_focus(visca_data *d, lock_t &lk, uint64_t cmd, bool poll)
{
	// A one-push focus leaves the limit at 30; after an explicit stop the shorter proof is enough.
	d->focus_needed = 5;
	int32_t r = send_locked(d, lk, kFocusStop, 6, plain(cmd, 1000, true, "visca_stop_focus_moving_private"), nullptr);
	if (r == 0 && poll)
		for (int32_t i = 0; i < 30 && pending_of(d, lk, REQ_FOCUS, REQ_INIT); i++) {
			read_focus(d, lk, 0, nullptr);
			plat_sleep_us(50);
		}
	return r;
}

// Callers count speeds from 1 to 8, while the low nibble of the frame takes 0 to 7. Speeds 0 and 1
// both give 0, and 12 gives 7.
int32_t clamp_speed(int32_t speed) { return std::clamp(speed, 1, 8) - 1; }

// remember separates a lasting choice from a switch made for one move, which must not change
// dzoom_requested. Neither field changes unless the module completed the command, so zoom_move
// tries again next time after a failure.
int32_t set_dzoom(visca_data *d, lock_t &lk, uint64_t cmd, int32_t on, bool remember)
{
	if (!d->caps[CAP_DZOOM])
		return -3;
	const uint8_t f[] = {0x81, 0x01, 0x04, 0x06, static_cast<uint8_t>(on ? 0x02 : 0x03), 0xFF};
	int32_t r = send_locked(d, lk, f, 6, plain(cmd, 2000, true, "visca_set_dzoom_enable_private"), nullptr);
	if (r == 0) {
		if (remember)
			d->dzoom_requested = on;
		d->dzoom_current = on;
	}
	return r;
}

/* The move waits: a bounded number of condition waits of 50 ms, reading the
 * axis between them so the trackers can end the move. */
int32_t wait_move(visca_data *d, lock_t &lk, uint64_t cmd, int32_t type, int32_t passes)
{
	// The id alone would not do, because the stop and digital zoom frames that belong to a move
	// are sent under the same id as the move itself.
	struct move_key {
		uint64_t cmd;
		int32_t type;
	} const key{cmd, type};
	auto still_pending = [&] {
		return d->requests->async_find(
			       lk,
			       [](const serial_async_request &r, const void *arg) {
				       const auto *k = static_cast<const move_key *>(arg);
				       return r.id == k->cmd && r.kind == k->type;
			       },
			       &key) != nullptr;
	};
	// At 50 ms a pass, 300 passes limit a zoom wait to about 15 s and 100 passes a focus wait to
	// about 5 s, plus the time taken by the readings.
	for (int32_t i = 0; i < passes && still_pending(); i++) {
		d->requests->async_settle_wait(lk, 50'000);
		if (!still_pending())
			break;
		if (type == REQ_ZOOM)
			read_zoom(d, lk, 0, nullptr, nullptr);
		else
			read_focus(d, lk, 0, nullptr);
	}
	// 1 tells the caller that the move is still under way. It is neither stopped nor dropped, so a
	// later reading can still end it.
	if (still_pending())
		return 1;
	int32_t result = 0;
	// If the ending is no longer on record, the move counts as successful.
	return d->requests->async_ended(lk, cmd, type, &result) ? result : 0;
}

/* Past the optical end the DSP zooms stream 0's window instead: one step in
 * the direction's sense (above 0 out, below 0 in), then the factor follows
 * the window. True when the DSP took the step; false when the window is back
 * at the full picture (or there is no DSP zoom), so the optical move goes. */
bool dsp_zoom(int32_t direction)
{
	hal_dptz_prop *prop = hal_dptz_service_handle();
	if (!prop) {
		VISCA_LOG(" no digital PTZ, optical move\n");
		return false;
	}
	// The step is made before the sizes are read, so the factor computed below describes the
	// window after it.
	hal_dptz_zoom(prop, 0, direction > 0 ? 1 : direction < 0 ? -1 : 0);
	/* Read through the record's back end, as its own jobs do. */
	int32_t vin_w = 0, vin_h = 0, out_w = 0, out_h = 0, x = 0, y = 0, w = 0, h = 0;
	const hal_dptz_backend &b = prop->backend;
	// The order of the tests matters: both function pointers are checked before either is called,
	// and the window is asked for only once the picture size is known.
	const bool sizes = b.ptz_get_main_buffer_conf && b.get_ptz_area &&
			   b.ptz_get_main_buffer_conf(&vin_w, &vin_h, &out_w, &out_h) == 0 &&
			   b.get_ptz_area(dptz_stream_buffer_map(0), &x, &y, &w, &h) == 0;
	if (!sizes || w <= 0 || h <= 0 || vin_w <= 0 || vin_h <= 0) {
		/* Without the sizes no factor can be told: treat it as full view. */
		VISCA_LOG(" digital PTZ sizes unknown, optical move\n");
		ptzfc_digital_zoom_ratio = 1.0f;
		return false;
	}
	printf("[%s %s %d] in_w:%d in_h:%d p_w:%d p_h:%d\n", VISCA_SRC, __func__, __LINE__, vin_w, vin_h, w, h);
	// The factor is the ratio of the diagonals: a 960 x 540 window in a 1920 x 1080 picture gives
	// 2.0.
	const double ratio = std::hypot(static_cast<double>(vin_w), static_cast<double>(vin_h)) /
			     std::hypot(static_cast<double>(w), static_cast<double>(h));
	printf("[%s %s %d] dz ratio:%f\n", VISCA_SRC, __func__, __LINE__, ratio);
	// Anything above 7.9 counts as 8.0, so a window a few pixels off still shows the full factor:
	// 242 x 136 in 1920 x 1080 is about 7.94 and reads 8.0.
	ptzfc_digital_zoom_ratio = ratio < 1.0 ? 1.0f : ratio > 7.9 ? 8.0f : static_cast<float>(ratio);
	// Zooming out arrives here when the window covers the whole picture again. The step then
	// counts as not taken, so that zoom_move goes on with the lens.
	if (w == vin_w && h == vin_h) {
		ptzfc_digital_zoom_ratio = 1.0f;
		hal_dptz_home_go(prop, 0);
		return false;
	}
	return true;
}

// Works in a fixed order: settle the moves under way, bring digital zoom into the state this move
// needs, build the frame, reset the tracker, then send the move as a tracked request. target is a
// direction for a continuous move, otherwise a position or, with magnification set, a factor in
// hundredths.
int32_t zoom_move(visca_data *d, lock_t &lk, uint64_t cmd, bool continuous, int32_t target, int32_t speed,
		  bool magnification, bool wait)
{
	const int32_t p = clamp_speed(speed);
	if (pending_of(d, lk, REQ_ZOOM, REQ_INIT)) {
		/* Every request under way goes the same way already. */
		const auto other_way = [](const serial_async_request &r, const void *arg) {
			return r.facts[FACT_DIRECTION] != *static_cast<const int32_t *>(arg);
		};
		// A repeated command with the same target replaces the old request without a stop frame,
		// so the lens runs on without a halt, and the old request ends with 0. Any other target
		// stops the lens first and reads until it rests.
		if (!d->requests->async_find(lk, other_way, &target)) {
			end_by_type(d, lk, REQ_ZOOM, 0);
		} else {
			VISCA_LOG(" pre get pos\n");
			stop_zoom(d, lk, cmd, true);
		}
	}
	if (pending_of(d, lk, REQ_FOCUS, REQ_INIT)) {
		// During a one-push focus, or with target 0, the focus request is given up with -2 and no
		// stop is sent. Otherwise the focus is halted before the zoom starts.
		if (target == 0 || d->one_push_af) {
			end_by_type(d, lk, REQ_FOCUS, -2);
			d->one_push_af = 0;
		} else {
			stop_focus(d, lk, cmd, true);
		}
	}
	uint8_t f[9] = {0x81, 0x01, 0x04};
	int32_t len;
	if (continuous) {
		// With digital zoom requested, the module only has to be switched on once; it then covers
		// the range past the optical end itself and the DSP is not used.
		if (d->caps[CAP_DZOOM] && d->dzoom_requested) {
			if (d->dzoom_current != d->dzoom_requested)
				set_dzoom(d, lk, cmd, 1, false);
		} else if (d->caps[CAP_DZOOM]) {
			printf("[%s %s %d](1) set zoom moving private,get pos\n", VISCA_SRC, __func__, __LINE__);
			int32_t m = -1;
			read_zoom(d, lk, 0, &m, nullptr);
			printf("l_zoom_magnification = %d,l_visca_data->max_optical_zoom_magnification = %d\n", m,
			       d->max_optical_zoom_magnification);
			// A failed reading leaves m at -1 and takes this branch too: the factor goes back to
			// 1.0, the module's digital zoom is switched off if it was left on, and the lens
			// moves.
			if (m < d->max_optical_zoom_magnification) {
				ptzfc_digital_zoom_ratio = 1.0f;
				if (d->dzoom_current != d->dzoom_requested)
					set_dzoom(d, lk, cmd, 0, false);
			} else {
				printf("[%s %s %d](2) z-magn >= max z-magn, dir:%d cur-dzoom:%d\n", VISCA_SRC, __func__,
				       __LINE__, target, d->dzoom_current);
				// A step taken by the DSP is finished at once. No request is made for it, so there
				// is nothing to wait for and no completion to report.
				if (ptzfc_store_get_int("DIGITALZOOM") == 1 && dsp_zoom(target))
					return 0;
			}
		}
		f[3] = 0x07;
		// Zero and negative directions send 2p (tele), positive ones 3p (wide): direction -1 at
		// speed 8 gives 27h. focus_move assigns the signs the other way round, so the two lines
		// must not be merged.
		f[4] = static_cast<uint8_t>((target <= 0 ? 0x20 : 0x30) | p);
		f[5] = 0xFF;
		len = 6;
	} else {
		int32_t pos = target;
		if (magnification) {
			VISCA_LOG(" get pos\n");
			pos = position_of(d, target);
		}
		// Four nibbles hold 16 bits: position 1234h goes out as 01 02 03 04.
		pos = std::clamp(pos, 0, 0xFFFF);
		// A factor past the optical end needs the module's digital zoom. It is switched on without
		// being remembered, so the next continuous move that starts below the optical end switches
		// it off again if it was not requested.
		if (d->caps[CAP_DZOOM] && !d->dzoom_current && magnification && target > d->max_optical_zoom_magnification)
			set_dzoom(d, lk, cmd, 1, false);
		f[3] = 0x47;
		for (int32_t i = 0; i < 4; i++)
			f[4 + i] = static_cast<uint8_t>((pos >> (12 - 4 * i)) & 15);
		f[8] = 0xFF;
		len = 9;
	}
	// Reset before the sending, because other callers can make readings while the sending waits.
	// -1 is no position, so the first reading of the new move merely starts the clock.
	d->zoom_stable = 5;
	d->last_zoom = -1;
	d->zoom_equal = 0;
	// Nothing here waits for the end of the move. The request stays in its slot, where the
	// trackers, visca_wait_cmd_complete and the moving status find it.
	send_args a = plain(cmd, 0, false, "visca_set_zoom_moving_private");
	a.type = REQ_ZOOM;
	a.move_mode = continuous ? 1 : 2;
	a.direction = target;
	a.speed = p;
	int32_t r = send_locked(d, lk, f, len, a, nullptr);
	// A move that could not be sent or was refused is followed by a stop, so the lens is not left
	// running without a request that tracks it.
	if (r == -3) {
		stop_zoom(d, lk, cmd, false);
		return -3;
	}
	if (r == 1 && wait)
		return wait_move(d, lk, cmd, REQ_ZOOM, 300);
	return r;
}

/* mode 0 to a position, 1 continuous, 2 one-push. */
int32_t focus_move(visca_data *d, lock_t &lk, uint64_t cmd, int32_t mode, int32_t target, int32_t speed, bool wait)
{
	const int32_t p = clamp_speed(speed);
	if (pending_of(d, lk, REQ_ZOOM, REQ_INIT)) {
		// A move to a position, or a target of 0, lets the zoom run on and merely gives up its
		// request with -2. A continuous focus with a direction stops the zoom first.
		if (target == 0 || mode == 0) {
			VISCA_LOG("VISCA: Don't Stop zoom moving for set focus position\n");
			end_by_type(d, lk, REQ_ZOOM, -2);
		} else {
			stop_zoom(d, lk, cmd, true);
		}
	}
	// A one-push search under way is not stopped; the new command is sent on top of it.
	if (pending_of(d, lk, REQ_FOCUS, REQ_INIT) && !d->one_push_af)
		stop_focus(d, lk, cmd, true);
	uint8_t f[9] = {0x81, 0x01, 0x04};
	int32_t len = 6, move_mode = 2;
	d->last_focus = -1;
	d->focus_equal = 0;
	d->focus_needed = 5;
	// A negative position also asks for a one-push focus, but with the shorter proof of 5 repeats
	// in place of 30.
	if (mode == 2 || (mode == 0 && target < 0)) {
		d->one_push_af = 1;
		d->focus_needed = mode == 2 ? 30 : 5;
		f[3] = 0x18;
		f[4] = 0x01;
		f[5] = 0xFF;
	} else if (mode == 0) {
		const int32_t pos = std::clamp(target, 0, 0xFFFF);
		f[3] = 0x48;
		for (int32_t i = 0; i < 4; i++)
			f[4 + i] = static_cast<uint8_t>((pos >> (12 - 4 * i)) & 15);
		f[8] = 0xFF;
		len = 9;
	} else {
		f[3] = 0x08;
		// Positive targets send 2p (far), others 3p (near): direction 1 at speed 3 gives 22h.
		f[4] = static_cast<uint8_t>((target > 0 ? 0x20 : 0x30) | p);
		f[5] = 0xFF;
		move_mode = 1;
	}
	send_args a = plain(cmd, 0, false, "visca_set_focus_moving_private");
	a.type = REQ_FOCUS;
	a.move_mode = move_mode;
	a.direction = target;
	a.speed = p;
	int32_t r = send_locked(d, lk, f, len, a, nullptr);
	if (r == -3) {
		VISCA_LOG("VISCA: Set focus fail by requirement is NULL, pos:%d/0x%04X\n", target, target);
		d->focus_needed = 5;
		// The stop goes out under id 0, so that it is not found when somebody looks for the
		// caller's command.
		send_locked(d, lk, kFocusStop, 6, plain(0, 1000, true, "visca_stop_focus_moving_private"), nullptr);
		return -3;
	}
	if (r == 1 && wait)
		return wait_move(d, lk, cmd, REQ_FOCUS, 100);
	return r;
}

visca_data *self(void *obj) { return static_cast<visca_data *>(obj); }

void read_zoom_fwd(visca_data *d, lock_t &lk) { read_zoom(d, lk, 0, nullptr, nullptr); }
void read_focus_fwd(visca_data *d, lock_t &lk) { read_focus(d, lk, 0, nullptr); }

// Callers pass this record as a void pointer, so its layout has to match theirs. refresh is read;
// the other fields are written.
struct moving_status {
	uint64_t word;
	int32_t move_mode, direction, speed, refresh;
};

int32_t get_zoom_focus(void *obj, uint64_t, void *out)
{
	visca_data *d = self(obj);
	if (!d)
		return -3;
	int32_t zoom = -1, magnification = -1, focus = -1;
	int32_t r;
	{
		lock_t lk(d->mu);
		r = read_zoom(d, lk, 0, &magnification, &zoom);
		if (r == 0)
			r = read_focus(d, lk, 0, &focus);
	}
	/* The centre's position record: only its zoom and focus fields are ours. */
	if (auto *pos = static_cast<ptzfc_position *>(out); pos && r != -3) {
		// When the zoom is read but the focus inquiry fails with a code other than -3, the zoom
		// values are still stored and focus becomes -1. With -3 the record keeps its old content.
		pos->zoom = zoom;
		pos->zoom_magnification = magnification;
		pos->focus = focus;
	}
	return r;
}

int32_t moving_status_of(void *obj, void *status, int32_t type)
{
	visca_data *d = self(obj);
	if (!d)
		return -3;
	lock_t lk(d->mu);
	auto *s = static_cast<moving_status *>(status);
	if (!s)
		return 0;
	// The optional reading comes first, so that a move which has just come to rest is ended before
	// the search and is reported as zeros.
	if (s->refresh) {
		if (type == REQ_ZOOM)
			read_zoom(d, lk, 0, nullptr, nullptr);
		else
			read_focus(d, lk, 0, nullptr);
	}
	s->word = 0;
	s->move_mode = s->direction = s->speed = 0;
	// The same kind is named twice, so an initialisation does not show up here although it moves
	// the lens.
	if (const serial_async_request *r = pending_type(d, lk, type, type)) {
		s->move_mode = r->facts[FACT_MOVE_MODE];
		s->direction = r->facts[FACT_DIRECTION];
		s->speed = r->facts[FACT_SPEED];
	}
	return 0;
}

/* Sends one whole frame under the lock. A frame whose data would carry the
 * terminator FFh is refused (-3): the module would cut it there. */
int32_t frame_setting(visca_data *d, uint64_t cmd, const uint8_t *f, int32_t n, int32_t timeout_ms, bool wait,
		      const char *name)
{
	if (!d)
		return -3;
	// The first byte and the closing terminator are outside the check. 81 01 04 57 FF FF, for
	// instance, is refused because of its fifth byte.
	for (int32_t i = 1; i + 1 < n; i++)
		if (f[i] == 0xFF)
			return -3;
	lock_t lk(d->mu);
	return send_locked(d, lk, f, n, plain(cmd, timeout_ms, wait, name), nullptr);
}

int32_t simple_setting(visca_data *d, uint64_t cmd, std::initializer_list<uint8_t> body, int32_t wait,
		       const char *name)
{
	// The buffer has room for 13 body bytes between the two header bytes and the terminator;
	// longer lists must not be passed.
	uint8_t f[16] = {0x81, 0x01};
	int32_t n = 2;
	for (uint8_t b : body)
		f[n++] = b;
	f[n++] = 0xFF;
	return frame_setting(d, cmd, f, n, 2000, wait != 0, name);
}

} // namespace

int32_t visca_get_zoom_magnification_by_pos(visca_data *d, int32_t pos, int32_t *mag)
{
	if (!d || !mag || pos < 0)
		return -3;
	lock_t lk(d->mu);
	*mag = magnification_of(d, pos);
	VISCA_LOG("VISCA: Get zoom magnification, pos:%d  => magnification: %dX\n", pos, *mag / 100);
	return 0;
}

static int32_t visca_get_zoom_focus_pos_private(void *obj, uint64_t cmd, void *out)
{
	return get_zoom_focus(obj, cmd, out);
}

static int32_t visca_get_zoom_moving_status(void *obj, uint64_t, int32_t, void *status)
{
	return moving_status_of(obj, status, REQ_ZOOM);
}

static int32_t visca_get_focus_moving_status(void *obj, uint64_t, int32_t, void *status)
{
	return moving_status_of(obj, status, REQ_FOCUS);
}

namespace {

/* Runs a move on the locked record; -3 without one. */
template <class F> int32_t locked(void *obj, F &&move)
{
	visca_data *d = self(obj);
	if (!d)
		return -3;
	lock_t lk(d->mu);
	return move(d, lk);
}

/* A relative move starts from rest: zoom and focus moves under way stop. */
void stop_moves(visca_data *d, lock_t &lk, uint64_t cmd)
{
	if (pending_of(d, lk, REQ_ZOOM, REQ_INIT))
		stop_zoom(d, lk, cmd, true);
	if (pending_of(d, lk, REQ_FOCUS, REQ_INIT))
		stop_focus(d, lk, cmd, true);
}

} // namespace

static int32_t visca_set_zoom_continue(void *obj, uint64_t cmd, int32_t, int32_t direction, int32_t speed,
				       int32_t wait)
{
	return locked(obj, [&](visca_data *d, lock_t &lk) {
		return zoom_move(d, lk, cmd, true, direction, speed, false, wait != 0);
	});
}

static int32_t visca_set_zoom_absolute(void *obj, uint64_t cmd, int32_t, int32_t target, int32_t speed,
				       int32_t magnification, int32_t wait)
{
	return locked(obj, [&](visca_data *d, lock_t &lk) {
		return zoom_move(d, lk, cmd, false, target, speed, magnification != 0, wait != 0);
	});
}

static int32_t visca_set_zoom_relative(void *obj, uint64_t cmd, int32_t, int32_t step, int32_t speed,
				       int32_t magnification, int32_t wait)
{
	visca_data *d = self(obj);
	if (!d)
		return -3;
	lock_t lk(d->mu);
	stop_moves(d, lk, cmd);
	int32_t mag = 0, pos = 0;
	if (read_zoom(d, lk, cmd, &mag, &pos) != 0)
		return -3;
	const int32_t cur = magnification ? mag : pos;
	/* In position mode the bound is the table's last position, not its
	 * magnification. */
	const std::vector<zoom_row> &t = *d->zoom_table;
	const int32_t top = t.empty() ? 0 : (magnification ? t.back().magnification : t.back().position);
	VISCA_LOG("VISCA: Set zoom relative moving, cur_pos:%d, moving_step:%d......\n", cur, step);
	// The bound is the end of the curve, which on some modules lies past the optical range. On the
	// first module a factor of 250 with a step of 100 is held at 300.
	const int32_t target = std::clamp(cur + step, 0, top);
	return zoom_move(d, lk, cmd, false, target, speed, magnification != 0, wait != 0);
}

static int32_t visca_stop_zoom_moving_private(void *obj, uint64_t cmd, int32_t, int32_t wait)
{
	return locked(obj, [&](visca_data *d, lock_t &lk) {
		return stop_zoom(d, lk, cmd, wait != 0);
	});
}

static int32_t visca_stop_focus_moving_private(void *obj, uint64_t cmd, int32_t, int32_t wait)
{
	return locked(obj, [&](visca_data *d, lock_t &lk) {
		return stop_focus(d, lk, cmd, wait != 0);
	});
}

static int32_t visca_set_focus_continue(void *obj, uint64_t cmd, int32_t, int32_t direction, int32_t speed,
					int32_t wait)
{
	return locked(obj, [&](visca_data *d, lock_t &lk) {
		return focus_move(d, lk, cmd, 1, direction, speed, wait != 0);
	});
}

static int32_t visca_set_focus_absolute(void *obj, uint64_t cmd, int32_t, int32_t position, int32_t speed,
					int32_t wait)
{
	return locked(obj, [&](visca_data *d, lock_t &lk) {
		return focus_move(d, lk, cmd, 0, position, speed, wait != 0);
	});
}

static int32_t visca_set_focus_relative(void *obj, uint64_t cmd, int32_t, int32_t step, int32_t speed, int32_t wait)
{
	visca_data *d = self(obj);
	if (!d)
		return -3;
	lock_t lk(d->mu);
	stop_moves(d, lk, cmd);
	int32_t pos = 0;
	if (read_focus(d, lk, cmd, &pos) != 0)
		return -3;
	// The lower bound matters, because focus_move takes a negative target as a request for a
	// one-push focus.
	return focus_move(d, lk, cmd, 0, std::clamp(pos + step, 0, 9999), speed, wait != 0);
}

static int32_t visca_set_focus_one_push(void *obj, uint64_t cmd, int32_t wait)
{
	return locked(obj, [&](visca_data *d, lock_t &lk) {
		return focus_move(d, lk, cmd, 2, 0, 8, wait != 0);
	});
}

/* Lens (01) or whole camera (03) initialisation: a type 5 move that the
 * trackers end once zoom and focus are both still. */
static int32_t initialize(visca_data *d, uint64_t cmd, int32_t wait, bool camera)
{
	const char *what = camera ? "camera" : "lens";
	lock_t lk(d->mu);
	if (pending_of(d, lk, REQ_ZOOM, REQ_INIT)) {
		VISCA_LOG("VISCA: Stop Zoom moving for initialize %s \n", what);
		stop_zoom(d, lk, cmd, true);
	}
	if (pending_of(d, lk, REQ_FOCUS, REQ_INIT)) {
		VISCA_LOG("VISCA: Stop focus moving for initialize %s \n", what);
		stop_focus(d, lk, cmd, true);
	}
	// Both trackers start afresh, since the initialisation may end only after zoom and focus have
	// each been seen at rest under the new request.
	d->last_focus = -1;
	d->focus_equal = 0;
	d->focus_needed = 5;
	d->zoom_stable = 5;
	d->last_zoom = -1;
	d->zoom_equal = 0;
	const uint8_t f[] = {0x81, 0x01, 0x04, 0x19, static_cast<uint8_t>(camera ? 0x03 : 0x01), 0xFF};
	send_args a = plain(cmd, 0, false, camera ? "visca_execute_initialize_camera" : "visca_execute_initialize_lens");
	a.type = REQ_INIT;
	a.move_mode = 2;
	int32_t r = send_locked(d, lk, f, 6, a, nullptr);
	if (r == -3) {
		VISCA_LOG("VISCA: Can't create require, stop Zoom moving \n");
		// Neither stop is followed by readings, as there is no initialisation request for them to
		// end.
		stop_zoom(d, lk, 0, false);
		stop_focus(d, lk, 0, false);
	} else if (r == 1 && wait) {
		// Up to 300 waits of 50 ms, about 15 s plus the readings. read_focus reads the zoom as
		// well, so one call a pass serves both trackers. r becomes 0 however the request ended and
		// stays 1 if the time runs out.
		for (int32_t i = 0; i < 300 && r == 1; i++) {
			d->requests->async_settle_wait(lk, 50'000);
			if (!pending_of(d, lk, REQ_INIT, REQ_INIT))
				r = 0;
			else
				read_focus(d, lk, 0, nullptr);
		}
	}
	return r;
}

static int32_t visca_execute_initialize_lens(void *obj, uint64_t cmd, int32_t wait)
{
	visca_data *d = self(obj);
	if (!d)
		return -3;
	int32_t r = initialize(d, cmd, wait, false);
	VISCA_LOG("[VISCA: Execute initialize lens, result:%d\n", r);
	return r;
}

int32_t visca_execute_initialize_camera(visca_data *d, uint64_t cmd, int32_t wait)
{
	if (!d)
		return -3;
	int32_t r = initialize(d, cmd, wait, true);
	VISCA_LOG("VISCA: Execute initialize camera, result:%d\n", r);
	return r;
}

static int32_t visca_get_focus_working_mode(void *obj, uint64_t cmd, int32_t *mode)
{
	visca_data *d = self(obj);
	if (!d)
		return -3;
	lock_t lk(d->mu);
	const uint8_t q[] = {0x81, 0x09, 0x04, 0x38, 0xFF};
	visca_reply rep{};
	int32_t r = send_locked(d, lk, q, 5, plain(cmd, 1000, true, "visca_get_focus_working_mode", 4), &rep);
	// The answer 02 becomes 1 and other answers 0, the same numbers that k_focus_working_mode
	// turns into 02 and 03. A failed inquiry gives -1, so it cannot be taken for a mode.
	if (mode)
		*mode = r == 0 ? (rep.byte[0] == 2 ? 1 : 0) : -1;
	return r;
}

namespace {

/* A focus setting the driver keeps: a value outside [min, max] is refused
 * (-3); otherwise 81 01 04 <prefix> <last(value)> FF goes out and the value
 * is kept once the module took it. */
struct kept_setting {
	const char *name;
	int32_t min, max;
	// A pointer to the member that receives the value, which lets the one function kept serve each
	// of these settings.
	int32_t visca_data::*field;
	// One or two command bytes. The array has a fixed size, so prefix_n must tell how many of them
	// are sent.
	uint8_t prefix[2];
	int32_t prefix_n;
	uint8_t (*last)(int32_t value);
	/* What is logged after the sending (value, result, kept value); nullptr
	 * nothing. `named`: the line names the setting's function. */
	const char *log = nullptr;
	bool named = false;
};

uint8_t as_is(int32_t v) { return static_cast<uint8_t>(v); }

// The open range refuses nothing: 1 sends 02 and any other value 03.
constexpr kept_setting k_focus_working_mode = {"visca_set_focus_working_mode_private", INT32_MIN, INT32_MAX,
					       &visca_data::focus_mode, {0x38}, 1,
					       [](int32_t v) -> uint8_t { return v == 1 ? 0x02 : 0x03; }};
/* AF mode 0 would put the terminator into the data byte: refused. */
constexpr kept_setting k_auto_focus_mode = {"visca_set_auto_focus_mode_private", 1, 3, &visca_data::af_mode, {0x57},
					    1, [](int32_t v) { return static_cast<uint8_t>(v - 1); },
					    "VISCA: set auto focus %d mode, result:%d, focus mode:%d\n", true};
// Sensitivities 0 to 3 go out as 1 to 4.
constexpr kept_setting k_focus_sensitivity = {"visca_set_focus_sensitivity_private", 0, 3,
					      &visca_data::af_sensitivity, {0x58}, 1,
					      [](int32_t v) { return static_cast<uint8_t>(v + 1); },
					      "VISCA: set focus sensitivity %d mode, result:%d, focus sensitivity:%d\n"};
constexpr kept_setting k_auto_focus_search = {
	"visca_set_auto_focus_search_private", 0, 1, &visca_data::af_search, {0x57, 0x17}, 2, as_is,
	"VISCA: set auto focus search %d mode, result:%d, auto focus search mode:%d\n"};
constexpr kept_setting k_af_value = {"visca_set_af_value_private", 0, 1, &visca_data::af_value, {0x57, 0x18}, 2,
				     [](int32_t) -> uint8_t { return 0x01; }};
constexpr kept_setting k_domecover = {"visca_set_domecover_private", 0, 1, &visca_data::domecover, {0xF0, 0x02}, 2,
				      as_is};

bool refused(void *obj, int32_t value, const kept_setting &k)
{
	return !self(obj) || value < k.min || value > k.max;
}

int32_t kept(void *obj, uint64_t cmd, int32_t value, int32_t wait, const kept_setting &k)
{
	visca_data *d = self(obj);
	if (refused(obj, value, k))
		return -3;
	uint8_t f[8] = {0x81, 0x01, 0x04};
	int32_t n = 3;
	for (int32_t i = 0; i < k.prefix_n; i++)
		f[n++] = k.prefix[i];
	f[n++] = k.last(value);
	f[n++] = 0xFF;
	const int32_t r = frame_setting(d, cmd, f, n, 2000, wait != 0, k.name);
	if (r == 0)
		d->*k.field = value;
	if (k.log) {
		char text[160];
		// The format comes from the setting and must take exactly three ints. The third is read
		// after the sending, so after a failure the line shows the old value beside the refused
		// one.
		snprintf(text, sizeof text, k.log, value, r, d->*k.field);
		if (k.named)
			printf("[%s %s %d]%s", VISCA_SRC, k.name, __LINE__, text);
		else
			printf("[%s][%d]%s", VISCA_SRC, __LINE__, text);
	}
	return r;
}

/* A kept setting as the operation its table slot takes. */
template <const kept_setting &K> int32_t kept_op(void *obj, uint64_t cmd, int32_t value, int32_t wait)
{
	return kept(obj, cmd, value, wait, K);
}

} // namespace

static int32_t visca_set_focus_near_limit_private(void *obj, uint64_t, int32_t position, int32_t wait)
{
	visca_data *d = self(obj);
	if (!d)
		return -3;
	// Only the low 16 bits count: C000h goes out as 0C 00 00 00. The frame is sent under id 0, so
	// the outcome is learned from the return value and not by waiting for the caller's id.
	const int32_t p = position & 0xFFFF;
	int32_t r = simple_setting(d, 0,
				   {0x04, 0x28, static_cast<uint8_t>(p >> 12), static_cast<uint8_t>((p >> 8) & 15),
				    static_cast<uint8_t>((p >> 4) & 15), static_cast<uint8_t>(p & 15)},
				   wait, "visca_set_focus_near_limit_private");
	VISCA_LOG("VISCA: Set focus near limit, pos:%04X, result:%d\n", p, r);
	return r;
}

/* ----------------------------- module settings ----------------------------- */

namespace {

// Replaces system() when set; null means the real one. It belongs to the whole program and not to
// a handler, and is atomic because the setter takes no lock.
std::atomic<visca_system_fn> g_system{nullptr};

int run_command(const char *command)
{
	printf("[%s %s %d] cmd:%s\n", VISCA_SRC, "visca_privacy_mask", __LINE__, command);
	visca_system_fn f = g_system.load();
	return f ? f(command) : system(command);
}

/* Mask colours as the DSP preview draws them: Y, U, V. */
constexpr uint8_t kMaskColours[14][3] = {{0, 128, 128},	  {50, 128, 128}, {101, 128, 128}, {126, 128, 128},
					 {153, 128, 128}, {179, 128, 128}, {203, 128, 128}, {255, 128, 128},
					 {76, 84, 255},	  {75, 84, 74},	  {29, 255, 107},  {178, 171, 0},
					 {255, 0, 148},	  {105, 212, 234}};

bool has(const visca_data *d, int32_t cap) { return d && d->caps[cap]; }

uint8_t on_off(int32_t on) { return on ? 0x02 : 0x03; }
// hi4 does not mask, so it yields a proper nibble only for 0 to 255. Where larger values are to be
// cut down, lo4(v >> 4) is used instead.
uint8_t hi4(int32_t v) { return static_cast<uint8_t>(v >> 4); }
uint8_t lo4(int32_t v) { return static_cast<uint8_t>(v & 0x0F); }

/* One setting frame with a timeout (ms) and a name; without the capability
 * (cap >= 0) nothing is sent and the result is -3. */
int32_t setting(visca_data *d, int32_t cap, uint64_t cmd, std::initializer_list<uint8_t> body, int32_t timeout_ms,
		bool wait, const char *name)
{
	if (!d || (cap >= 0 && !d->caps[cap]))
		return -3;
	// 17 body bytes fit beside the header and the terminator; the longest list in use, the mask
	// position, has 13.
	uint8_t f[20] = {0x81, 0x01};
	int32_t n = 2;
	for (uint8_t b : body)
		f[n++] = b;
	f[n++] = 0xFF;
	return frame_setting(d, cmd, f, n, timeout_ms, wait, name);
}

/* Module units of a pan and a tilt angle (hundredths of a degree): the low
 * 12 bits, three nibbles each. */
void pan_tilt_nibbles(const visca_data *d, int32_t pan, int32_t tilt, uint8_t *out)
{
	// Widened to 64 bits because the product passes 32 bits from a pan of 524288 on. 9000, or 90
	// degrees, gives 1024 = 400h and goes out as 04 00 00. 36000 gives 1000h, whose low 12 bits
	// are the same as for pan 0.
	const int32_t p = static_cast<int32_t>(int64_t{pan} * d->pan_scale / 36000);
	// On the large modules tilt is shifted by 6 degrees before its sign is turned. 3000 becomes
	// 3600 and then -409, whose low 12 bits are E67h, sent as 0E 06 07.
	const int32_t t = large_module(d->module_index) ? tilt + 600 : tilt;
	const int32_t tv = static_cast<int32_t>(-(int64_t{t} * d->tilt_scale) / 36000);
	for (int32_t i = 0; i < 3; i++) {
		out[i] = static_cast<uint8_t>((p >> (8 - 4 * i)) & 0x0F);
		out[3 + i] = static_cast<uint8_t>((tv >> (8 - 4 * i)) & 0x0F);
	}
}

/* Bytes 4..7 of the enable and colour frames: one bit per mask. */
void mask_bits(const int32_t *on, uint8_t *out)
{
	// Six masks share a byte, starting from the last one: mask 0 is bit 0 of out[3], mask 7 is bit
	// 1 of out[2] and mask 23 is bit 5 of out[0]. No byte goes above 3Fh, so none can be taken for
	// the terminator.
	out[0] = out[1] = out[2] = out[3] = 0;
	for (int32_t i = 0; i < 24; i++)
		if (on[i])
			out[3 - i / 6] = static_cast<uint8_t>(out[3 - i / 6] | (1 << (i % 6)));
}

int32_t colour_frame(visca_data *d, uint64_t cmd, bool wait)
{
	// Unlike the enable frame, this one marks only the mask whose colour is meant. An index
	// outside 0 to 23 leaves the bits empty. The index and colours are those last kept by
	// visca_set_privacy_mask_color.
	int32_t only[24] = {};
	if (d->mask_index >= 0 && d->mask_index < 24)
		only[d->mask_index] = 1;
	uint8_t b[4];
	mask_bits(only, b);
	return setting(d, CAP_MASK, cmd,
		       {0x04, 0x78, b[0], b[1], b[2], b[3], static_cast<uint8_t>(d->mask_primary),
			static_cast<uint8_t>(d->mask_current)},
		       3000, wait, "visca_set_privacy_mask_color_private");
}

int32_t lookup(const std::vector<code_row> *t, int32_t v, bool by_value)
{
	if (!t)
		return -1;
	// By value, the first row at or above v is taken: shutter speed 70 finds 90 and gives code 7.
	// By code the match must be exact. A shutter speed above 10000 has no row and gives -1.
	for (const code_row &r : *t) {
		if (by_value && r.value >= v)
			return r.code;
		if (!by_value && r.code == v)
			return r.value;
	}
	return -1;
}

} // namespace

// Passing null brings back the real system().
void visca_set_system_function(visca_system_fn fn) { g_system = fn; }

static int32_t visca_set_ae_operate_mode(void *obj, uint64_t cmd, int32_t ae, int32_t wait)
{
	printf("visca_set_ae_operate_mode...\n");
	visca_data *d = self(obj);
	const uint8_t v = ae ? 0x04 : 0x05;
	// The caller's id appears in the log line alone; the frame goes out under id 0, so the result
	// has to be taken from the return value.
	int32_t r = setting(d, -1, 0, {0x04, 0x0B, v}, 2000, wait != 0, "visca_set_ae_operate_mode");
	printf("VISCA: Set AE Mode, cmd_id: %lu, ae: %d, cmd: %02X %02X %02X %02X %02X %02X\n",
	       static_cast<unsigned long>(cmd), ae, 0x81, 0x01, 0x04, 0x0B, v, 0xFF);
	return r;
}

static int32_t visca_set_iris_to(void *obj, uint64_t, int32_t position, int32_t wait)
{
	printf("visca_set_iris_to...........%d\n", position);
	// The limit of 1000 is 3E8h and goes out as 00 03 0E 08, which is why the first nibble can
	// stay fixed at 0.
	const int32_t p = std::clamp(position, 0, 1000);
	const uint8_t a = static_cast<uint8_t>(p >> 8), b = static_cast<uint8_t>((p >> 4) & 0x0F), c = lo4(p);
	int32_t r = setting(self(obj), -1, 0, {0x04, 0x4B, 0x00, a, b, c}, 2000, wait != 0, "visca_set_iris_to");
	printf("VISCA: set iris position directly, pos:%d, result:%d, cmd:%02X %02X %02X %02X %02X %02X %02X %02X "
	       "%02X\n",
	       p, r, 0x81, 0x01, 0x04, 0x4B, 0x00, a, b, c, 0xFF);
	return r;
}

static int32_t visca_set_iris_continue(void *obj, uint64_t cmd, int32_t direction, int32_t wait)
{
	// A direction of 0 is treated like a negative one and sends 02; stepping has no neutral value.
	return setting(self(obj), -1, cmd, {0x04, 0x0C, static_cast<uint8_t>(direction > 0 ? 0x03 : 0x02)}, 2000,
		       wait != 0, "visca_set_iris_continue");
}

static int32_t visca_set_iris_reset(void *obj, uint64_t cmd, int32_t wait)
{
	return setting(self(obj), -1, cmd, {0x04, 0x0C, 0x00}, 2000, wait != 0, "visca_set_iris_reset");
}

static int32_t visca_set_ircut_filter_status(void *obj, uint64_t cmd, int32_t status, int32_t wait)
{
	return setting(self(obj), -1, cmd, {0x04, 0x01, static_cast<uint8_t>(status ? 0x03 : 0x02)}, 2000, wait != 0,
		       "visca_set_ircut_filter_status");
}

/* A 4-byte inquiry answered with 2 in byte 2 for "on": out 1, else 0, -1
 * when it failed. */
static int32_t on_inquiry(visca_data *d, uint64_t cmd, uint8_t what, int32_t timeout_ms, int32_t *out,
			  const char *name)
{
	if (!d)
		return -3;
	const uint8_t q[] = {0x81, 0x09, 0x04, what, 0xFF};
	visca_reply rep{};
	lock_t lk(d->mu);
	int32_t r = send_locked(d, lk, q, 5, plain(cmd, timeout_ms, true, name, 4), &rep);
	if (out)
		*out = r == 0 ? (rep.byte[0] == 2 ? 1 : 0) : -1;
	return r;
}

static int32_t visca_get_ircut_filter_status(void *obj, uint64_t cmd, int32_t *out)
{
	return on_inquiry(self(obj), cmd, 0x01, 1000, out, "visca_get_ircut_filter_status");
}

int32_t visca_set_day_night_mode(visca_data *d, uint64_t, int32_t night, int32_t wait)
{
	return setting(d, -1, 0, {0x04, 0x01, static_cast<uint8_t>(night ? 0x03 : 0x02)}, 2000, wait != 0,
		       "visca_set_day_night_mode");
}

static int32_t visca_set_auto_ircut_mode(void *obj, uint64_t cmd, int32_t on, int32_t wait)
{
	return setting(self(obj), CAP_IRCUT, cmd, {0x04, 0x51, on_off(on)}, 2000, wait != 0,
		       "visca_set_auto_ircut_mode");
}

int32_t visca_set_auto_ircut_threshold_value(visca_data *d, uint64_t cmd, int32_t value, int32_t wait)
{
	return setting(d, CAP_IRCUT, cmd, {0x04, 0x21, 0x00, 0x00, hi4(value), lo4(value)}, 2000, wait != 0,
		       "visca_set_auto_ircut_threshold_value");
}

static int32_t visca_set_irled_mode(void *obj, uint64_t cmd, int32_t mode, int32_t wait)
{
	// The mode shares command 04 11 with the IR correction switch and with irled_pwm, whose group
	// bytes 05 to 08 stand where the mode stands here.
	return setting(self(obj), CAP_IRCUT, cmd, {0x04, 0x11, static_cast<uint8_t>(mode)}, 2000, wait != 0,
		       "visca_set_irled_mode");
}

static int32_t irled_pwm(void *obj, uint64_t cmd, uint8_t group, int32_t duty, int32_t wait, const char *name)
{
	// Only the low 8 bits of duty are sent, as two nibbles: A5h gives 0A 05, and 300 (12Ch) is cut
	// to 02 0C.
	return setting(self(obj), CAP_IRCUT, cmd, {0x04, 0x11, group, lo4(duty >> 4), lo4(duty)}, 2000, wait != 0,
		       name);
}

static int32_t visca_set_irled_pwm_narrow(void *obj, uint64_t cmd, int32_t duty, int32_t wait)
{
	return irled_pwm(obj, cmd, 0x05, duty, wait, "visca_set_irled_pwm_narrow");
}

static int32_t visca_set_irled_pwm_wide(void *obj, uint64_t cmd, int32_t duty, int32_t wait)
{
	return irled_pwm(obj, cmd, 0x06, duty, wait, "visca_set_irled_pwm_wide");
}

static int32_t visca_set_irled_pwm_narrow_2(void *obj, uint64_t cmd, int32_t duty, int32_t wait)
{
	return irled_pwm(obj, cmd, 0x07, duty, wait, "visca_set_irled_pwm_narrow_2");
}

static int32_t visca_set_irled_pwm_wide_2(void *obj, uint64_t cmd, int32_t duty, int32_t wait)
{
	return irled_pwm(obj, cmd, 0x08, duty, wait, "visca_set_irled_pwm_wide_2");
}

static int32_t visca_set_ir_correction_mode(void *obj, uint64_t cmd, int32_t on, int32_t wait)
{
	return setting(self(obj), CAP_IR_CORRECTION, cmd, {0x04, 0x11, static_cast<uint8_t>(on ? 0x01 : 0x00)}, 2000,
		       wait != 0, "visca_set_ir_correction_mode");
}

static int32_t visca_set_privacy_mask_enable(void *obj, uint64_t cmd, int32_t mask, int32_t enable, int32_t wait)
{
	visca_data *d = self(obj);
	if (!has(d, CAP_MASK) || mask < 0 || mask > 23)
		return -3;
	// The choice is stored before the module is asked and stays stored if the sending fails. The
	// key counts from one, so mask 0 is MaskEnable_01. Values other than 0 and 1 enable the mask
	// without being stored.
	if (enable == 0 || enable == 1) {
		char key[24];
		snprintf(key, sizeof key, "MaskEnable_%02d", mask + 1);
		ptzfc_store_set(key, enable ? "1" : "0");
	}
	uint8_t b[4];
	{
		// The block ends the lock before setting is called, since frame_setting takes it again and
		// would deadlock. The bits are built while the lock is held, so they show one consistent
		// state of the 24 flags.
		lock_t lk(d->mu);
		d->mask_enable[mask] = enable != 0;
		mask_bits(d->mask_enable, b);
	}
	return setting(d, CAP_MASK, cmd, {0x04, 0x77, b[0], b[1], b[2], b[3]}, 3000, wait != 0,
		       "visca_set_privacy_mask_enable");
}

static int32_t visca_set_privacy_mask_all_disable(void *obj, uint64_t cmd, int32_t)
{
	visca_data *d = self(obj);
	if (!has(d, CAP_MASK))
		return -3;
	{
		lock_t lk(d->mu);
		// Clears the handler's flags alone; the stored MaskEnable_ values stay, so the saved
		// choice survives a general switch-off.
		std::fill(std::begin(d->mask_enable), std::end(d->mask_enable), 0);
	}
	return setting(d, CAP_MASK, cmd, {0x04, 0x77, 0x00, 0x00, 0x00, 0x00}, 3000, false,
		       "visca_set_privacy_mask_all_disable");
}

static int32_t visca_set_privacy_mask_color(void *obj, uint64_t cmd, int32_t mask, int32_t current, int32_t primary,
					    int32_t wait)
{
	visca_data *d = self(obj);
	if (!has(d, CAP_MASK))
		return -3;
	{
		lock_t lk(d->mu);
		// Kept in the handler because colour_frame builds its frame from these three fields, both
		// now and when the colour is sent again.
		d->mask_index = mask;
		d->mask_current = current;
		d->mask_primary = primary;
	}
	// A colour outside 0 to 13 is drawn with the first row in the preview, while the module is
	// sent the low byte of the number itself. Colour 8 gives -Y76 -U84 -V255.
	const uint8_t *yuv = kMaskColours[current >= 0 && current < 14 ? current : 0];
	char line[160];
	snprintf(line, sizeof line, "/usr/local/bin/test_privacymask -x%d -y%d -Y%d -U%d -V%d -w%d -h%d", 0, 0, yuv[0],
		 yuv[1], yuv[2], 1, 1);
	ptzf_privacy_exclusive([](void *command) { return run_command(static_cast<const char *>(command)); }, line);
	return colour_frame(d, cmd, wait != 0);
}

int32_t visca_resend_privacy_mask_color(visca_data *d, uint64_t cmd, int32_t first, int32_t second)
{
	if (!has(d, CAP_MASK))
		return -3;
	{
		lock_t lk(d->mu);
		d->resend_colour[0] = first;
		d->resend_colour[1] = second;
	}
	return colour_frame(d, cmd, false);
}

static int32_t visca_update_pan_tilt_pos_for_privacy_mask(void *obj, uint64_t cmd, int32_t pan, int32_t tilt,
							   int32_t wait)
{
	visca_data *d = self(obj);
	// Angles are in hundredths of a degree: pan covers one full turn, and tilt starts at -90
	// degrees. The check comes before the conversion, which would fold larger values into 12 bits.
	if (!has(d, CAP_MASK) || pan < 0 || pan > 36000 || tilt < -9000 || tilt > 36000)
		return -3;
	uint8_t n[6];
	pan_tilt_nibbles(d, pan, tilt, n);
	return setting(d, CAP_MASK, cmd, {0x04, 0x79, n[0], n[1], n[2], n[3], n[4], n[5]}, 500, wait != 0,
		       "visca_update_pan_tilt_pos_for_privacy_mask");
}

static int32_t visca_set_privacy_mask_width_height(void *obj, uint64_t cmd, int32_t mask, int32_t is_new,
						    int32_t width, int32_t height, int32_t wait)
{
	printf("[%s %s %d] entry set mask w/h, index:%d is_new:%d width:%d height:%d\n", VISCA_SRC, __func__, __LINE__,
	       mask, is_new, width, height);
	/* The DSP shows the mask being edited, centred, four pixels a unit;
	 * 269 is the full height. */
	run_command("/usr/local/bin/test_privacymask --disable");
	char line[160];
	const bool full = height == 269;
	// Width 100 and height 50 draw a 400 x 200 box at x = 960 - 200 = 760 and y = 540 - 100 = 440,
	// in the middle of a 1920 x 1080 picture. The preview comes before the checks below, so it is
	// drawn even when the module call is refused.
	snprintf(line, sizeof line, "/usr/local/bin/test_privacymask -x%d -y%d -w%d -h%d", 960 - 4 * (width / 2),
		 full ? 0 : 540 - 4 * (height / 2), width * 4, full ? 1080 : height * 4);
	run_command(line);
	visca_data *d = self(obj);
	if (full)
		height = 270;
	// At four pixels a unit, 480 x 270 units are the full 1920 x 1080 picture. This is also why a
	// height of 269 is raised to 270 before the check.
	if (!has(d, CAP_MASK) || mask < 0 || mask > 16 || width < 0 || width > 480 || height < 0 || height > 270)
		return -3;
	// Index 7 is sent a box 6 units narrower and 5 units less high: 100 x 50 goes out as 94 x 45,
	// in nibbles 05 0E 02 0D.
	if (d->module_index == 7) {
		width -= 6;
		height -= 5;
	}
	return setting(d, CAP_MASK, cmd,
		       {0x04, 0x76, static_cast<uint8_t>(mask), static_cast<uint8_t>(is_new == 1 ? 0x01 : 0x00),
			lo4(width >> 4), lo4(width), lo4(height >> 4), lo4(height)},
		       3000, wait != 0, "visca_set_privacy_mask_width_height");
}

static int32_t visca_set_privacy_mask_pos_info(void *obj, uint64_t cmd, int32_t mask, int32_t pan, int32_t tilt,
					       int32_t zoom, int32_t wait)
{
	printf("[%s %s %d] entry set mask pos info, index:%d pan_angle:%d tilt_angle:%d z_pos:%d\n", VISCA_SRC,
	       __func__, __LINE__, mask, pan, tilt, zoom);
	visca_data *d = self(obj);
	if (!has(d, CAP_MASK) || mask < 0 || mask > 23)
		return -3;
	uint8_t n[6];
	// The position stored for a mask has to be in the same units as the one sent by
	// visca_update_pan_tilt_pos_for_privacy_mask, so both use this helper.
	pan_tilt_nibbles(d, pan, tilt, n);
	return setting(d, CAP_MASK, cmd,
		       {0x04, 0x7B, static_cast<uint8_t>(mask), n[0], n[1], n[2], n[3], n[4], n[5], lo4(zoom >> 12),
			lo4(zoom >> 8), lo4(zoom >> 4), lo4(zoom)},
		       3000, wait != 0, "visca_set_privacy_mask_pos_info");
}

static int32_t visca_cancel_privacy_mask_edit_mode(void *obj, uint64_t cmd, int32_t wait)
{
	return setting(self(obj), CAP_MASK, cmd, {0x04, 0x7D, 0x00}, 3000, wait != 0,
		       "visca_cancel_privacy_mask_edit_mode");
}

int32_t visca_set_white_balance_mode(visca_data *d, uint64_t cmd, int32_t mode, int32_t wait)
{
	// The smaller modules are sent mode 0 whatever was asked for. The null test is needed because
	// setting makes its own only after m has been worked out.
	const uint8_t m = d && large_module(d->module_index) ? static_cast<uint8_t>(mode) : 0x00;
	return setting(d, CAP_WB, cmd, {0x04, 0x35, m}, 2000, wait != 0, "visca_set_white_balance_mode");
}

int32_t visca_white_balance_one_push(visca_data *d, uint64_t cmd, int32_t wait)
{
	return setting(d, CAP_WB, cmd, {0x04, 0x10, 0x05}, 2000, wait != 0, "visca_white_balance_one_push");
}

int32_t visca_set_manual_white_blance_rb_gain(visca_data *d, uint64_t cmd, int32_t r_gain, int32_t b_gain)
{
	// Red and blue are two commands, each awaited before the next. If red fails, blue is not sent;
	// if blue fails, the new red gain stays in force.
	int32_t r = setting(d, CAP_WB, cmd, {0x04, 0x43, 0x00, 0x00, hi4(r_gain), lo4(r_gain)}, 2000, true,
			    "visca_set_manual_white_blance_rb_gain");
	if (r != 0)
		return r;
	return setting(d, CAP_WB, cmd, {0x04, 0x44, 0x00, 0x00, hi4(b_gain), lo4(b_gain)}, 2000, true,
		       "visca_set_manual_white_blance_rb_gain");
}

int32_t visca_set_defog_status(visca_data *d, uint64_t cmd, int32_t on, int32_t wait)
{
	const bool i7 = d && d->module_index == 7;
	// Index 7 takes 02 and 03 for on and off, the other modules 01 and 00.
	const uint8_t v = i7 ? on_off(on) : static_cast<uint8_t>(on ? 0x01 : 0x00);
	return setting(d, CAP_DEFOG, cmd, {0x04, 0x37, v, 0x00}, 2000, wait != 0, "visca_set_defog_status");
}

int32_t visca_set_stabilizer_status(visca_data *d, uint64_t cmd, int32_t on, int32_t wait)
{
	// Index 7 has a stabilizer command of its own, with one more byte; the other modules use 04
	// 34.
	if (d && d->module_index == 7)
		return setting(d, CAP_STABILIZER, cmd, {0x04, 0x40, 0x0E, on_off(on)}, 2000, wait != 0,
			       "visca_set_stabilizer_status");
	return setting(d, CAP_STABILIZER, cmd, {0x04, 0x34, on_off(on)}, 2000, wait != 0,
		       "visca_set_stabilizer_status");
}

int32_t visca_set_gain_limit(visca_data *d, uint64_t cmd, int32_t value, int32_t wait)
{
	if (value < 0)
		return -3;
	// Index 7 takes the limit as two nibbles, the others as one plain byte. In the plain form 255
	// would equal the terminator, so frame_setting refuses it.
	if (d && d->module_index == 7)
		return setting(d, CAP_GAIN_LIMIT, cmd, {0x04, 0x4C, 0x00, 0x00, hi4(value), lo4(value)}, 2000,
			       wait != 0, "visca_set_gain_limit");
	return setting(d, CAP_GAIN_LIMIT, cmd, {0x04, 0x2C, static_cast<uint8_t>(value)}, 2000, wait != 0,
		       "visca_set_gain_limit");
}

int32_t visca_set_auto_exprosure_mode(visca_data *d, uint64_t cmd, int32_t type, int32_t wait)
{
	if (type < 0)
		return -3;
	uint8_t m = 0x00;
	// 0A, 0B and 03 are VISCA's shutter priority, iris priority and manual modes. Other types, and
	// the smaller modules in any case, get 00, full auto.
	if (d && large_module(d->module_index))
		m = type == 1 ? 0x0A : type == 2 ? 0x0B : type == 3 ? 0x03 : 0x00;
	return setting(d, CAP_EXPOSURE, cmd, {0x04, 0x39, m}, 2000, wait != 0, "visca_set_auto_exprosure_mode");
}

int32_t visca_set_slow_shutter_status(visca_data *d, uint64_t cmd, int32_t on, int32_t wait)
{
	return setting(d, CAP_EXPOSURE, cmd, {0x04, 0x5A, on_off(on)}, 2000, wait != 0, "visca_set_slow_shutter_status");
}

int32_t visca_set_backlight_compensation_status(visca_data *d, uint64_t cmd, int32_t on, int32_t wait)
{
	return setting(d, CAP_EXPOSURE, cmd, {0x04, 0x33, on_off(on)}, 2000, wait != 0,
		       "visca_set_backlight_compensation_status");
}

int32_t visca_set_shutter_speed(visca_data *d, uint64_t cmd, int32_t code, int32_t wait)
{
	// A -1 from visca_shutter_code_from_speed, meaning that no row was found, becomes code 0 here.
	// Code 21 goes out as 01 05.
	const int32_t c = std::max(code, 0);
	return setting(d, CAP_EXPOSURE, cmd, {0x04, 0x4A, 0x00, 0x00, hi4(c), lo4(c)}, 2000, wait != 0,
		       "visca_set_shutter_speed");
}

int32_t visca_set_iris_fno(visca_data *d, uint64_t cmd, int32_t code, int32_t wait)
{
	int32_t c = std::max(code, 0);
	// code is counted as in the common iris table, while index 7 has the same F-numbers three
	// codes higher. 13 becomes 16 and goes out as 01 00; 0 means the same in both tables and is
	// not shifted.
	if (d && d->module_index == 7 && c != 0)
		c += 3;
	return setting(d, CAP_EXPOSURE, cmd, {0x04, 0x4B, 0x00, 0x00, hi4(c), lo4(c)}, 2000, wait != 0,
		       "visca_set_iris_fno");
}

int32_t visca_set_noise_redution_level(visca_data *d, uint64_t cmd, int32_t level, int32_t wait)
{
	// Only the low four bits are sent, so a level of 17 arrives as 1.
	return setting(d, CAP_NR, cmd, {0x04, 0x53, lo4(level)}, 2000, wait != 0, "visca_set_noise_redution_level");
}

int32_t visca_reset_aperture(visca_data *d, uint64_t cmd, int32_t wait)
{
	return setting(d, CAP_APERTURE, cmd, {0x04, 0x02, 0x00}, 2000, wait != 0, "visca_reset_aperture");
}

int32_t visca_set_aperture_setp(visca_data *d, uint64_t cmd, int32_t up, int32_t wait)
{
	return setting(d, CAP_APERTURE, cmd, {0x04, 0x02, on_off(up)}, 2000, wait != 0, "visca_set_aperture_setp");
}

int32_t visca_set_aperture_to(visca_data *d, uint64_t cmd, int32_t value, int32_t wait)
{
	return setting(d, CAP_APERTURE, cmd, {0x04, 0x42, 0x00, 0x00, hi4(value), lo4(value)}, 2000, wait != 0,
		       "visca_set_aperture_to");
}

int32_t visca_set_digital_mirror_status(visca_data *d, uint64_t cmd, int32_t on)
{
	// The mirror has no capability of its own; CAP_BRIGHT decides whether it may be sent.
	return setting(d, CAP_BRIGHT, cmd, {0x04, 0x61, on_off(on)}, 2000, true, "visca_set_digital_mirror_status");
}

int32_t visca_reset_bright(visca_data *d, uint64_t cmd, int32_t wait)
{
	return setting(d, CAP_BRIGHT, cmd, {0x04, 0x0D, 0x00}, 2000, wait != 0, "visca_reset_bright");
}

int32_t visca_set_bright_step(visca_data *d, uint64_t cmd, int32_t up, int32_t wait)
{
	return setting(d, CAP_BRIGHT, cmd, {0x04, 0x0D, on_off(up)}, 2000, wait != 0, "visca_set_bright_step");
}

int32_t visca_set_bright_to(visca_data *d, uint64_t cmd, int32_t level, int32_t wait)
{
	int32_t v = level;
	// On index 7 the two halves of the range change places: 0 becomes 128, 127 becomes 255, 128
	// becomes 0 and 255 becomes 127. The level must lie in 0 to 255 for the two nibbles to hold
	// it.
	if (d && d->module_index == 7)
		v = v < 128 ? v + 128 : v - 128;
	return setting(d, CAP_BRIGHT_LEVEL, cmd, {0x04, 0x4D, 0x00, 0x00, hi4(v), lo4(v)}, 2000, wait != 0,
		       "visca_set_bright_to");
}

int32_t visca_execute_bad_pixel_compensation(visca_data *d, uint64_t cmd, int32_t wait)
{
	// Shares command 04 19 with the lens and camera initialisation but is sent as a plain request,
	// so the trackers do not watch it.
	return setting(d, CAP_BAD_PIXEL, cmd, {0x04, 0x19, 0x07}, 2000, wait != 0,
		       "visca_execute_bad_pixel_compensation");
}

int32_t visca_set_digital_flip_status(visca_data *d, uint64_t cmd, int32_t on)
{
	return setting(d, -1, cmd, {0x04, 0x66, on_off(on)}, 2000, true, "visca_set_digital_flip_status");
}

int32_t visca_get_digital_flip_status(visca_data *d, uint64_t cmd, int32_t *out)
{
	return on_inquiry(d, cmd, 0x66, 2000, out, "visca_get_digital_flip_status");
}

int32_t visca_set_register_value_without_lock(visca_data *d, uint64_t cmd, int32_t reg, int32_t value)
{
	// In spite of the name the lock is taken, inside frame_setting, so a caller must not hold it.
	// The value is cut to 8 bits and sent in two nibbles.
	return setting(d, -1, cmd, {0x04, 0x24, static_cast<uint8_t>(reg), lo4(value >> 4), lo4(value)}, 3000, false,
		       "visca_set_register_value_without_lock");
}

int32_t visca_set_register_divisor(visca_data *d, uint64_t cmd, int32_t n)
{
	if (!d)
		return -3;
	// The register takes 256 minus the n-th part of 256: n = 2 gives 128, and n = 3 gives 256 - 85
	// = 171 = ABh, sent as 0A 0B. n = 1, like any n outside 1 to 32, gives 0.
	const int32_t v = n >= 1 && n <= 32 ? 256 - 256 / n : 0;
	{
		lock_t lk(d->mu);
		// n is kept as given, even when it lies outside 1 to 32 or the sending fails afterwards.
		d->divisor = n;
	}
	return setting(d, -1, cmd, {0x04, 0x24, 0x52, lo4(v >> 4), lo4(v)}, 3000, false, "visca_set_register_divisor");
}

// The four conversions below answer -1 for a null handler, for the smaller modules, which have no
// tables, and when no row matches.
int32_t visca_shutter_code_from_speed(visca_data *d, int32_t speed) { return d ? lookup(d->shutter_table, speed, true) : -1; }
int32_t visca_shutter_speed_from_code(visca_data *d, int32_t code) { return d ? lookup(d->shutter_table, code, false) : -1; }
int32_t visca_iris_code_from_fno(visca_data *d, int32_t fno) { return d ? lookup(d->iris_table, fno, true) : -1; }
int32_t visca_iris_fno_from_code(visca_data *d, int32_t code) { return d ? lookup(d->iris_table, code, false) : -1; }

/* ------------------------- more zoom and lens calls ------------------------- */

static int32_t visca_set_ae_operate_mode(void *obj, uint64_t cmd, int32_t ae, int32_t wait);

int32_t visca_get_zoom_pos(visca_data *d, void *record)
{
	if (!d)
		return -3;
	lock_t lk(d->mu);
	int32_t mag = -1, pos = -1;
	int32_t r = read_zoom(d, lk, 0, &mag, &pos);
	// The record is filled after a failed reading as well, with -1 in both fields, whereas
	// get_zoom_focus leaves it alone in that case.
	if (record) {
		auto *p = static_cast<ptzfc_position *>(record);
		p->zoom = pos;
		p->zoom_magnification = mag;
	}
	return r;
}

int32_t visca_set_dzoom_enable_private(visca_data *d, uint64_t cmd, int32_t on, int32_t remember, int32_t take_lock)
{
	if (!d)
		return -3;
	(void)take_lock; /* an outside caller never holds the handler lock */
	lock_t lk(d->mu);
	return set_dzoom(d, lk, cmd, on ? 1 : 0, remember != 0);
}

int32_t visca_set_dzoom_operate_mode(visca_data *d, uint64_t cmd, int32_t separate, int32_t wait)
{
	if (!d)
		return -3;
	int32_t r = simple_setting(d, cmd, {0x04, 0x36, static_cast<uint8_t>(separate ? 0x01 : 0x00)}, wait,
				   "visca_set_dzoom_operate_mode");
	VISCA_LOG("VISCA: Set DZoom mode, %s mode, result:%d\n", separate ? "separte" : "combine", r);
	return r;
}

int32_t visca_set_auto_focus_score(visca_data *d, uint64_t cmd, uint32_t high, uint32_t low)
{
	if (!d)
		return -3;
	const uint32_t h = high, l = low;
	// The frame has four header bytes, nine data bytes, two bytes that hold the last score bit and
	// the sum, and the terminator. For high 0 and low 3 the ninth data byte is 1, b is 64 and s is
	// 65, so f[13] is 50h and f[14] is 20h.
	uint8_t f[16] = {0x81, 0x01, 0x04, 0xA7};
	const uint32_t data[9] = {h >> 25,
				  (h >> 18) & 0x7F,
				  (h >> 11) & 0x7F,
				  (h >> 4) & 0x7F,
				  ((h << 3) | ((l >> 29) & 0x7F)) & 0xFF,
				  (l >> 22) & 0x7F,
				  (l >> 15) & 0x7F,
				  (l >> 8) & 0x7F,
				  (l >> 1) & 0x7F};
	uint32_t sum = 0;
	for (int32_t i = 0; i < 9; i++) {
		f[4 + i] = static_cast<uint8_t>(data[i]);
		sum += data[i];
	}
	const uint32_t b = (l & 1) << 6, s = (sum + b) & 0xFF;
	f[13] = static_cast<uint8_t>(b | (s >> 2));
	f[14] = static_cast<uint8_t>((s & 7) << 5);
	f[15] = 0xFF;
	return frame_setting(d, cmd, f, 16, 2000, true, "visca_set_auto_focus_score");
}

int32_t visca_initialize_module_settings(visca_data *d, uint64_t cmd)
{
	if (!d)
		return -3;
	{
		// These helpers expect the lock to be held, while the calls after the block take it
		// themselves, so it has to be released in between.
		lock_t lk(d->mu);
		stop_zoom(d, lk, cmd, true);
		stop_focus(d, lk, cmd, true);
		if (large_module(d->module_index) || d->module_index == 8)
			set_dzoom(d, lk, cmd, 1, true); /* index 8 lacks it: refused */
	}
	// The results are not looked at, so a module that refuses one setting still gets the next and
	// the function answers 0. Indexes 0 to 3 get the two stops and nothing else.
	if (large_module(d->module_index)) {
		visca_set_dzoom_operate_mode(d, cmd, 0, 1);
		visca_set_focus_near_limit_private(d, cmd, ptzfc_store_get_int("NEARLIMIT"), 1);
	} else if (d->module_index == 8) {
		visca_set_dzoom_operate_mode(d, cmd, 0, 1);
		visca_set_focus_near_limit_private(d, cmd, 0xC000, 1);
		visca_set_ae_operate_mode(d, cmd, 1, 1);
	}
	return 0;
}

int32_t visca_send_visca_cmd(visca_data *d, uint64_t cmd, visca_cmd_request *request)
{
	// A reply_size of 0 is allowed and gives 0, with nothing copied. Failures of any kind come
	// back as -1, without the finer codes of send_locked.
	if (!d || !request || !request->frame || !request->reply || request->length <= 0 || request->reply_size < 0)
		return -1;
	visca_reply rep{};
	lock_t lk(d->mu);
	int32_t r = send_locked(d, lk, request->frame, request->length,
				plain(cmd, request->timeout_s * 1000, true, "visca_send_visca_cmd"), &rep);
	if (r != 0)
		return -1;
	// The caller gets the raw answer from its address byte on, cut to the buffer offered.
	const int32_t n = std::min(request->reply_size, rep.length);
	memcpy(request->reply, rep.raw, static_cast<size_t>(n));
	return n;
}

int32_t visca_reset_power(visca_data *d, uint64_t cmd, int32_t wait)
{
	if (!d)
		return -3;
	int32_t r = simple_setting(d, cmd, {0x04, 0x00, 0x03}, wait, "visca_reset_power");
	VISCA_LOG("VISCA: reset power, result:%d\n", r);
	return r;
}

static int32_t visca_regular_check(void *obj, int32_t) { return obj ? 0 : -3; }

void visca_fill_ops(visca_data *d, ptzfc_protocol_ops *ops, int32_t protocol_type, int32_t second_irled_groups)
{
	if (!d || !ops)
		return;
	// Slots that this function does not reach keep what the caller had in them, so the table must
	// be cleared beforehand if an empty slot is to mean that the operation is missing.
	ops->parse_received_data = visca_check_received_data;
	ops->regular_check = visca_regular_check;
	ops->get_fw_version = visca_get_fw_version;
	ops->wait_cmd_complete = visca_wait_cmd_complete;
	ops->get_zoom_focus_position = visca_get_zoom_focus_pos_private;
	ops->stop_zoom = visca_stop_zoom_moving_private;
	ops->stop_focus = visca_stop_focus_moving_private;
	ops->get_zoom_moving_status = visca_get_zoom_moving_status;
	ops->get_focus_moving_status = visca_get_focus_moving_status;
	ops->set_zoom_continue = visca_set_zoom_continue;
	ops->set_zoom_relative = visca_set_zoom_relative;
	ops->set_zoom_absolute = visca_set_zoom_absolute;
	ops->set_focus_continue = visca_set_focus_continue;
	ops->set_focus_relative = visca_set_focus_relative;
	ops->set_focus_absolute = visca_set_focus_absolute;
	ops->get_focus_working_mode = visca_get_focus_working_mode;
	// Each instantiation is an ordinary function with its setting built in, so it fits the table's
	// plain function pointers without extra state.
	ops->set_focus_working_mode = kept_op<k_focus_working_mode>;
	ops->set_focus_sensitivity = kept_op<k_focus_sensitivity>;
	ops->set_auto_focus_search = kept_op<k_auto_focus_search>;
	ops->set_af_value = kept_op<k_af_value>;
	ops->set_domecover = kept_op<k_domecover>;
	ops->set_auto_focus_mode = kept_op<k_auto_focus_mode>;
	ops->set_focus_one_push = visca_set_focus_one_push;
	ops->set_focus_near_limit = visca_set_focus_near_limit_private;
	ops->initialize_lens = visca_execute_initialize_lens;
	ops->set_ae_mode = visca_set_ae_operate_mode;
	ops->set_iris_to = visca_set_iris_to;
	ops->set_iris_continue = visca_set_iris_continue;
	ops->set_iris_reset = visca_set_iris_reset;
	ops->set_ircut_filter_status = visca_set_ircut_filter_status;
	ops->get_ircut_filter_status = visca_get_ircut_filter_status;
	if (d->caps[CAP_IRCUT])
		ops->set_auto_ircut_mode = visca_set_auto_ircut_mode;
	// Installed for any module; without CAP_IRCUT the infrared calls answer -3 and send nothing.
	// The automatic switch above is handled differently: its slot is not filled at all.
	ops->set_irled_mode = visca_set_irled_mode;
	ops->set_irled_pwm_narrow = visca_set_irled_pwm_narrow;
	ops->set_irled_pwm_wide = visca_set_irled_pwm_wide;
	if (second_irled_groups) {
		ops->set_irled_pwm_narrow_2 = visca_set_irled_pwm_narrow_2;
		ops->set_irled_pwm_wide_2 = visca_set_irled_pwm_wide_2;
	}
	// Indexes 4 to 9 are the ones with CAP_MASK in the module table, so a new module there must
	// keep this comparison true.
	if (d->module_index >= 4) {
		ops->set_privacy_mask_enable = visca_set_privacy_mask_enable;
		ops->set_privacy_mask_all_disable = visca_set_privacy_mask_all_disable;
		ops->set_privacy_mask_color = visca_set_privacy_mask_color;
		ops->update_pan_tilt_pos_for_privacy_mask = visca_update_pan_tilt_pos_for_privacy_mask;
		ops->set_privacy_mask_width_height = visca_set_privacy_mask_width_height;
		ops->set_privacy_mask_pos_info = visca_set_privacy_mask_pos_info;
		if (protocol_type != PTZF_PROTOCOL_KP3716M_28X)
			ops->cancel_privacy_mask_edit_mode = visca_cancel_privacy_mask_edit_mode;
	}
	if (d->caps[CAP_IR_CORRECTION])
		ops->set_ir_correction_mode = visca_set_ir_correction_mode;
}
