#include "component/ptzfc/ptzf_protocol_visca.h"

#include "common_functions/common_function.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#define VISCA_SRC "ptzf_protocol_visca.c"
#define VISCA_LOG(fmt, ...) printf("[%s][%d]" fmt, VISCA_SRC, __LINE__, ##__VA_ARGS__)

int64_t visca_fw_version_number = 0;
float ptzfc_digital_zoom_ratio = 1.0f;

namespace {

enum : int32_t { CAP_MASK, CAP_DZOOM, CAP_IRCUT, CAP_NR, CAP_APERTURE, CAP_BRIGHT, CAP_BRIGHT_LEVEL, CAP_WB, CAP_DEFOG,
		 CAP_STABILIZER, CAP_GAIN_LIMIT, CAP_EXPOSURE, CAP_IR_CORRECTION, CAP_BAD_PIXEL, CAP_COUNT };

enum : int32_t { REQ_PLAIN = 0, REQ_ZOOM = 3, REQ_FOCUS = 4, REQ_INIT = 5 };
enum : int32_t { ST_SENT = 0, ST_ACKED = 1, ST_COMPLETED = 2, ST_FAILED = 3 };
constexpr int32_t RES_PENDING = -999;
constexpr int32_t ORPHAN_SOCKET = 100000;
/* Longest wait for a free record or an outstanding acknowledge. */
constexpr int64_t FLOW_LIMIT_US = 10'000'000;

struct zoom_row {
	int32_t magnification, position;
};

struct module_entry {
	int32_t max_position, max_magnification, records;
	bool all_caps, mask_only;
	std::vector<zoom_row> zoom;
};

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
	static const std::array<module_entry, 10> t = {{
		{307, 300, 2, false, false, rows({{100, 0}, {200, 191}, {300, 307}})},
		{673, 350, 2, false, false, rows({{100, 0}, {200, 274}, {300, 548}, {350, 673}})},
		{275, 300, 2, false, false, rows({{100, 0}, {200, 164}, {300, 275}})},
		{422, 330, 2, false, false, rows({{100, 0}, {200, 169}, {330, 422}})},
		{1281, 2000, 2, true, false,
		 rows({{100, 0},     {200, 488},   {300, 696},   {400, 821},   {500, 907},	 {600, 972},   {700, 1024},
		       {800, 1068},  {900, 1104},  {1000, 1136}, {1100, 1163}, {1200, 1187}, {1300, 1207}, {1400, 1225},
		       {1500, 1239}, {1600, 1251}, {1700, 1261}, {1800, 1270}, {1900, 1276}, {2000, 1281}},
		      2000, 32000, 16)},
		{1527, 2500, 2, true, false,
		 rows({{100, 0},     {200, 575},   {300, 818},   {400, 963},   {500, 1063},  {600, 1139},  {700, 1201},
		       {800, 1252},  {900, 1297},  {1000, 1335}, {1100, 1369}, {1200, 1398}, {1300, 1423}, {1400, 1443},
		       {1500, 1461}, {1600, 1475}, {1700, 1486}, {1800, 1496}, {1900, 1503}, {2000, 1510}, {2100, 1515},
		       {2200, 1520}, {2300, 1523}, {2400, 1526}, {2500, 1527}, {4000, 1543}},
		      2000, 32000, 16)},
		{3014, 3000, 2, true, false,
		 rows({{100, 0},     {200, 1087},  {300, 1551},  {400, 1826},  {500, 2016},  {600, 2159},  {700, 2276},
		       {800, 2376},  {900, 2464},  {1000, 2543}, {1100, 2615}, {1200, 2679}, {1300, 2733}, {1400, 2783},
		       {1500, 2822}, {1602, 2854}, {1700, 2886}, {1800, 2906}, {1902, 2917}, {2002, 2927}, {2102, 2937},
		       {2202, 2948}, {2305, 2958}, {2400, 2968}, {2502, 2978}, {2600, 2989}, {2702, 2999}, {2807, 3009},
		       {2914, 3011}, {3000, 3014}, {6000, 3100}},
		      3000, 48000, 100)},
		{16384, 2800, 2, true, false,
		 rows({{100, 0},      {200, 5241},   {300, 7287},   {400, 8660},   {500, 9701},	{600, 10560},
		       {700, 11239},  {800, 11817},  {900, 12308},  {1000, 12726}, {1100, 13111}, {1200, 13442},
		       {1300, 13735}, {1400, 14029}, {1500, 14254}, {1602, 14479}, {1700, 14695}, {1800, 14901},
		       {1900, 15080}, {2000, 15264}, {2100, 15420}, {2200, 15571}, {2300, 15727}, {2400, 15883},
		       {2500, 16003}, {2600, 16140}, {2700, 16264}, {2800, 16384}, {6000, 17751}, {9000, 19118},
		       {12000, 20485}, {15000, 21853}, {18000, 23220}, {21000, 24587}, {24000, 25954}, {27000, 27322},
		       {30000, 28689}, {33000, 30056}, {36000, 31424}})},
		{16384, 3000, 3, false, true,
		 rows({{100, 0},      {200, 4286},   {300, 7014},   {400, 8792},   {500, 10025},  {600, 10945},
		       {700, 11656},  {800, 12238},  {900, 12729},  {1000, 13152}, {1100, 13532}, {1200, 13869},
		       {1300, 14176}, {1400, 14458}, {1500, 14716}, {1600, 14955}, {1700, 15163}, {1800, 15353},
		       {1900, 15525}, {2000, 15672}, {2100, 15801}, {2200, 15911}, {2300, 16003}, {2400, 16089},
		       {2500, 16163}, {2600, 16224}, {2700, 16279}, {2800, 16328}, {2900, 16365}, {3000, 16384},
		       {6000, 24576}, {9000, 27264}, {12000, 28672}, {15000, 29440}, {18000, 30016}, {21000, 30400},
		       {24000, 30720}, {27000, 30912}, {30000, 31104}, {33000, 31232}, {36000, 31424}, {39000, 31552},
		       {42000, 31616}, {45000, 31680}, {48000, 31744}, {51000, 31808}, {54000, 31872}, {57000, 31936},
		       {63000, 32000}, {69000, 32064}, {75000, 32128}, {84000, 32192}, {96000, 32256}})},
		{2675, 3000, 2, true, false,
		 rows({{100, 0},     {200, 699},   {300, 1144},  {400, 1434},  {500, 1635},  {600, 1785},  {700, 1901},
		       {800, 1996},  {900, 2076},  {1000, 2145}, {1100, 2207}, {1200, 2262}, {1300, 2312}, {1400, 2358},
		       {1500, 2400}, {1602, 2439}, {1700, 2473}, {1800, 2504}, {1902, 2532}, {2002, 2556}, {2102, 2577},
		       {2202, 2595}, {2305, 2611}, {2400, 2624}, {2502, 2636}, {2600, 2646}, {2702, 2655}, {2807, 2663},
		       {2914, 2670}, {3000, 2675}},
		      3000, 48000, 16)},
	}};
	return t;
}

int64_t now_us() { return common_get_monotonic_us(); }

} // namespace

struct visca_requirement {
	int32_t done = 0;
	int32_t state = ST_SENT;
	uint64_t cmd = 0;
	int32_t socket = 0;
	int32_t expected_len = 0;
	int64_t deadline = 0;
	int32_t type = REQ_PLAIN;
	uint64_t reserved = 0;
	int32_t move_mode = 0, direction = 0, speed = 0;
	visca_reply reply{};
	int32_t result = RES_PENDING;
	/* Its sender still has to read the outcome: a settled record stays out
	 * of the free list until then, so no other operation can reuse it. */
	bool held = false;
	bool acked = false;
};

struct visca_data {
	std::mutex mu;
	std::condition_variable cv;
	int32_t caps[CAP_COUNT] = {};
	int32_t module_index = 0;
	char fw_version[32] = {};
	int32_t records = 2;
	int32_t focus_mode = -1, af_mode = -1, af_sensitivity = -1, af_search = -1, af_value = -1, domecover = -1;
	int32_t last_focus = 0, focus_equal = 0, focus_needed = 5, zoom_stable = 5;
	int64_t last_focus_us = 0;
	int32_t one_push_af = 0;
	int32_t last_zoom = 0, last_zoom_mag = 0, zoom_equal = 0;
	int64_t last_zoom_us = 0;
	int32_t max_zoom_position = 0, max_optical_zoom_magnification = 0;
	int32_t divisor = -1;
	int32_t dzoom_requested = 0, dzoom_current = 0;
	const std::vector<zoom_row> *zoom_table = nullptr;
	std::vector<visca_requirement> pool;
	std::vector<visca_requirement *> free_list, pending;
	ptzfc_moving_completed_fn completed = nullptr;
	uart_handle *uart = nullptr;
	ptzfc_write_fn write = nullptr;
};

namespace {

using lock_t = std::unique_lock<std::mutex>;

void to_free(visca_data *d, visca_requirement *r)
{
	std::erase(d->pending, r);
	if (!r->held && std::find(d->free_list.begin(), d->free_list.end(), r) == d->free_list.end())
		d->free_list.push_back(r);
	d->cv.notify_all();
}

/* Settles a pending record with a result; moves report to the centre. */
void settle(visca_data *d, visca_requirement *r, int32_t result)
{
	r->done = 1;
	r->result = result;
	r->reply.result = result;
	if (r->type >= REQ_ZOOM && r->type <= REQ_INIT && d->completed)
		d->completed(r->cmd, 0, static_cast<uint32_t>(r->type), static_cast<uint32_t>(result), d);
	to_free(d, r);
}

/* The sender has read its record: it may be reused from now on. */
void release(visca_data *d, visca_requirement *r)
{
	r->held = false;
	if (r->done)
		to_free(d, r);
}

void expire(visca_data *d)
{
	for (bool again = true; again;) {
		again = false;
		const int64_t now = now_us();
		for (visca_requirement *r : d->pending) {
			if (!r->done && r->deadline && now > r->deadline) {
				r->reply = visca_reply{};
				r->reply.cmd = r->cmd;
				settle(d, r, -1);
				again = true;
				break;
			}
		}
	}
}

bool awaiting_ack(const visca_data *d)
{
	for (const visca_requirement *r : d->pending)
		if (r->socket == 0)
			return true;
	return false;
}

void wait_for(visca_data *d, lock_t &lk, int64_t us)
{
	if (us > 0)
		d->cv.wait_for(lk, std::chrono::microseconds(us));
}

[[maybe_unused]] void end_by_type(visca_data *d, int32_t type, int32_t result)
{
	for (;;) {
		visca_requirement *hit = nullptr;
		for (visca_requirement *r : d->pending)
			if (r->type == type) {
				hit = r;
				break;
			}
		if (!hit)
			return;
		printf("[%s %d] ### require_type:%d action_type:%d\n", VISCA_SRC, __LINE__, hit->type, result);
		settle(d, hit, result);
	}
}

[[maybe_unused]] bool pending_of(const visca_data *d, int32_t a, int32_t b)
{
	for (const visca_requirement *r : d->pending)
		if (r->type == a || r->type == b)
			return true;
	return false;
}

struct send_args {
	uint64_t cmd = 0;
	int32_t type = REQ_PLAIN, move_mode = 0, expected_len = 0, direction = 0, speed = 0;
	int32_t timeout_ms = 0;
	bool wait = false;
	const char *name = "";
};

/* Sends one frame with the lock held (released only inside condition
 * waits and between attempts). Returns the outcome; the settling reply
 * goes to *reply. */
int32_t send_locked(visca_data *d, lock_t &lk, const uint8_t *frame, int32_t len, const send_args &a,
		    visca_reply *reply)
{
	for (int32_t attempt = 0;;) {
		expire(d);
		const int64_t flow_end = now_us() + FLOW_LIMIT_US;
		while (d->free_list.empty() || awaiting_ack(d)) {
			const int64_t left = flow_end - now_us();
			if (left <= 0) {
				VISCA_LOG("VISCA-%s: no requirement free\n", a.name);
				return -3;
			}
			wait_for(d, lk, std::min<int64_t>(left, 1'000'000));
			expire(d);
		}
		visca_requirement *r = d->free_list.front();
		d->free_list.erase(d->free_list.begin());
		*r = visca_requirement{};
		r->cmd = a.cmd;
		r->expected_len = a.expected_len;
		r->type = a.type;
		r->move_mode = a.move_mode;
		r->direction = a.direction;
		r->speed = a.speed;
		r->held = true;
		r->deadline = a.timeout_ms ? now_us() + int64_t{a.timeout_ms} * 1000 : 0;
		d->pending.push_back(r);
		if (!d->write || d->write(d->uart, frame, len) != 0) {
			VISCA_LOG("VISCA-%s: write data fail\n", a.name);
			settle(d, r, -3);
			release(d, r);
			return -3;
		}
		const int64_t ack_end = now_us() + 1'000'000;
		while (r->state == ST_SENT && !r->done && !(r->deadline && now_us() > r->deadline)) {
			const int64_t left = ack_end - now_us();
			if (left <= 0)
				break;
			wait_for(d, lk, left);
		}
		expire(d);
		int32_t result = -3;
		if (r->state == ST_COMPLETED && r->done) {
			result = r->result;
		} else if (r->state == ST_ACKED && !r->done) {
			if (!a.wait) {
				r->result = 1;
				result = 1;
			} else {
				const int64_t step = a.timeout_ms ? int64_t{a.timeout_ms} * 1000 : 1'000'000;
				const int64_t end = now_us() + step;
				while (!r->done && !(r->deadline && now_us() > r->deadline)) {
					const int64_t left = end - now_us();
					if (left <= 0)
						break;
					wait_for(d, lk, left);
				}
				expire(d);
				result = r->done ? r->result : RES_PENDING;
			}
		} else if (r->done && r->acked) {
			result = r->result; /* settled after the acknowledge: not resent */
		} else {
			if (!r->done) {
				printf("[%s %d] visca_update_requirement_result\n", VISCA_SRC, __LINE__);
				settle(d, r, -3);
			}
			release(d, r);
			if (++attempt >= 5)
				return -3;
			lk.unlock();
			std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
			lk.lock();
			continue;
		}
		if (reply)
			*reply = r->reply;
		release(d, r);
		return result;
	}
}

} // namespace

visca_data *visca_create(int32_t module_index, uart_handle *uart, ptzfc_write_fn write,
			 ptzfc_moving_completed_fn completed)
{
	if (module_index < 0 || module_index > 9 || !uart || !completed)
		return nullptr;
	const module_entry &m = modules()[static_cast<size_t>(module_index)];
	auto *d = new visca_data;
	d->module_index = module_index;
	d->records = m.records;
	d->max_zoom_position = m.max_position;
	d->max_optical_zoom_magnification = m.max_magnification;
	d->zoom_table = &m.zoom;
	for (int32_t &c : d->caps)
		c = m.all_caps ? 1 : 0;
	if (m.mask_only)
		d->caps[CAP_MASK] = 1;
	d->pool.resize(static_cast<size_t>(m.records));
	for (visca_requirement &r : d->pool)
		d->free_list.push_back(&r);
	d->completed = completed;
	d->uart = uart;
	d->write = write;
	VISCA_LOG("VISCA: Created visca handler, type:%d, max zoom magnification/position:%d/0x%X\n", module_index,
		  m.max_magnification, m.max_position);
	return d;
}

void visca_free(visca_data *data) { delete data; }

int32_t visca_is_auto_ircut_supported(visca_data *d) { return d ? d->caps[CAP_IRCUT] : 0; }
int32_t visca_is_ir_correction_supported(visca_data *d) { return d ? d->caps[CAP_IR_CORRECTION] : 0; }
int32_t visca_is_dzoom_supported(visca_data *d) { return d ? d->caps[CAP_DZOOM] : 0; }
int32_t visca_is_privacy_mask_supported(visca_data *d) { return d ? d->caps[CAP_MASK] : 0; }

int32_t visca_check_received_data(void *obj, const uint8_t *data, int32_t len, void *scratch)
{
	auto *d = static_cast<visca_data *>(obj);
	if (!d || !data || !scratch || len <= 0)
		return -1;
	if (!(data[0] & 0x80) || (data[0] & 0x0F))
		return -1;
	if (data[len - 1] != 0xFF)
		return len > 127 ? -1 : 0;
	if (len <= 2)
		return -1;
	const int32_t kind = data[1] >> 4, socket = data[1] & 0x0F;
	if ((socket == 0 && kind != 5) || socket > d->records)
		return -1;
	lock_t lk(d->mu);
	if (kind == 4) {
		if (len != 3)
			return -1;
		for (visca_requirement *r : d->pending)
			if (r->state == ST_ACKED && r->socket == socket) {
				r->socket = socket + ORPHAN_SOCKET;
				if (!r->deadline && (r->type < REQ_ZOOM || r->type > REQ_INIT))
					r->deadline = now_us() + 10'000'000;
			}
		for (visca_requirement *r : d->pending)
			if (r->socket == 0) {
				r->state = ST_ACKED;
				r->socket = socket;
				r->acked = true;
				break;
			}
		d->cv.notify_all();
		return 1;
	}
	if ((kind == 6 && len != 4) || (kind != 5 && kind != 6))
		return -1;
	visca_requirement *r = nullptr;
	for (visca_requirement *p : d->pending)
		if (p->socket == socket) {
			r = p;
			break;
		}
	if (!r)
		for (visca_requirement *p : d->pending)
			if (p->socket == 0) {
				r = p;
				break;
			}
	if (!r)
		return 1;
	visca_reply &rep = r->reply;
	rep = visca_reply{};
	rep.cmd = r->cmd;
	const int32_t keep = std::min<int32_t>(len, static_cast<int32_t>(sizeof rep.raw));
	memcpy(rep.raw, data, static_cast<size_t>(keep));
	rep.length = keep;
	int32_t result;
	if (kind == 5) {
		if (r->expected_len && r->expected_len != len) {
			r->state = ST_FAILED;
			result = -3;
		} else {
			r->state = ST_COMPLETED;
			result = 0;
		}
		if (r->socket == 0)
			r->socket = ORPHAN_SOCKET;
		for (int32_t i = 0; i < 4; i++)
			rep.byte[i] = 2 + i < len ? data[2 + i] : 0;
	} else {
		r->state = ST_FAILED;
		rep.byte[0] = data[2];
		result = (data[2] == 0x03 || data[2] == 0x04 || data[2] == 0x05) ? -2 : -3;
		printf("[%s %d] visca_update_requirement_result\n", VISCA_SRC, __LINE__);
	}
	rep.result = result;
	memcpy(scratch, &rep, sizeof rep);
	settle(d, r, result);
	return 1;
}

int32_t visca_send_frame(visca_data *d, const uint8_t *frame, int32_t len, uint64_t cmd, int32_t timeout_ms,
			 int32_t expected_len, int32_t wait, visca_reply *reply)
{
	if (!d || !frame || len <= 0)
		return -3;
	lock_t lk(d->mu);
	send_args a;
	a.cmd = cmd;
	a.timeout_ms = timeout_ms;
	a.expected_len = expected_len;
	a.wait = wait != 0;
	a.name = "visca_send_frame";
	return send_locked(d, lk, frame, len, a, reply);
}

int32_t visca_wait_cmd_complete(void *obj, uint64_t cmd, int32_t timeout_ms, int32_t *result)
{
	auto *d = static_cast<visca_data *>(obj);
	if (!d || !result)
		return -3;
	lock_t lk(d->mu);
	visca_requirement *r = nullptr;
	for (visca_requirement *p : d->pending)
		if (p->cmd == cmd)
			r = r ? r : p;
	const bool was_pending = r != nullptr;
	if (!r)
		for (visca_requirement &p : d->pool)
			if (p.cmd == cmd && p.done) {
				r = &p;
				break;
			}
	if (!r) {
		*result = 0;
		return 0;
	}
	if (was_pending) {
		const int64_t end = timeout_ms ? now_us() + int64_t{timeout_ms} * 1000 : 0;
		while (!r->done && !(r->deadline && now_us() > r->deadline)) {
			const int64_t left = end ? end - now_us() : 1'000'000;
			if (left <= 0)
				break;
			wait_for(d, lk, std::min<int64_t>(left, 1'000'000));
			if (!end)
				continue;
		}
		expire(d);
	}
	*result = r->result;
	return (r->result == 1 || r->result == RES_PENDING) ? -1 : 0;
}

int32_t visca_get_fw_version(void *obj, uint64_t cmd, char *text, int32_t size)
{
	auto *d = static_cast<visca_data *>(obj);
	if (!d)
		return -3;
	lock_t lk(d->mu);
	int32_t result = 0;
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

static int32_t visca_regular_check(void *obj, int32_t) { return obj ? 0 : -3; }

void visca_fill_ops(visca_data *d, ptzfc_protocol_ops *ops, int32_t, int32_t)
{
	if (!d || !ops)
		return;
	ops->parse_received_data = visca_check_received_data;
	ops->regular_check = visca_regular_check;
	ops->get_fw_version = visca_get_fw_version;
	ops->wait_cmd_complete = visca_wait_cmd_complete;
}
