/*
 * video_canvas.cpp - canvases, anonymous partitions and GDMA copies of the
 * simulated chip (platform/iav_capture.h).
 *
 * Sections: state; memory; canvas pictures; requests; the canvas command.
 *
 * Stream n draws canvas n. A canvas is only drawn while someone reads it
 * (a descriptor query or a dump in the last few seconds), so idle canvases
 * cost nothing. Its picture is the stream's scene without the frame
 * counter and clock, which are stamped on the encoded picture only. All
 * functions run with the chip lock held.
 */
#include "board/boardd/video_canvas.h"

#include "board/common/journal.h"
#include "board/boardd/video_cmd.h"
#include "platform/iav_capture.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using steady = std::chrono::steady_clock;

/* ---- state ---- */

constexpr int canvases = VIDEO_CMD_STREAMS;
/* dev_mmap offsets: the DSP partition, then the anonymous partitions. */
constexpr uint64_t dsp_map_offset = 1ull << 30;
// Each canvas owns one fixed 64 MiB slot, so a change of picture size never moves another canvas.
constexpr uint64_t slot_size = 64ull << 20;
constexpr uint64_t slot_first = 4096; /* no plane at offset 0 */
// Must end before anon_map_offset, or the two ranges that video_canvas_mmap tells apart would
// overlap. From 1 GiB to 2 GiB there is room for up to 15 slots plus the first page.
constexpr uint64_t dsp_length = slot_first + canvases * slot_size;
// video_canvas_store refuses a picture that could reach this offset, which keeps the main planes
// off the ME planes.
constexpr uint64_t me_at = 40ull << 20; /* ME planes within a slot */
constexpr uint64_t anon_map_offset = 2ull << 30;
/* Partitions the chip can hold at once, each at most anon_stride long (a
 * 4096 x 4096 canvas needs 32 MiB). */
constexpr uint64_t anon_stride = 64ull << 20;
constexpr int anon_count = 8;
// Longer than the default wait of a query (1 s) and that of a dump (2 s), so the request to draw
// outlasts both.
constexpr auto wanted_for = std::chrono::seconds(5);

// What is known of one canvas; the pixels themselves lie in the DSP partition at slot_base(id).
struct canvas_slot {
	int width = 0, height = 0;
	// 0 until the first picture is stored, so readers take 0 as "nothing to describe yet"; the
	// first picture is number 1.
	uint64_t frame_num = 0;
	// While false no newer picture is to be expected, and a query returns the last one again.
	bool drawing = false;
	// Freezes the canvas: new pictures are dropped and frame_num stands still.
	bool hold = false;
	steady::time_point wanted_until{};
};

// Owns the memfd and the driver's mapping of it. A null mem marks the entry as free, and
// alloc_part and free_part both rely on that.
struct anon_part {
	int fd = -1;
	uint8_t *mem = nullptr;
	// Rounded up to whole pages, so it can exceed the length the client asked for.
	uint64_t length = 0;
};

struct canvas_state {
	int dsp_fd = -1;
	uint8_t *dsp = nullptr;
	canvas_slot slot[canvases];
	anon_part anon[anon_count];
	// Descriptors still to be falsified; describe counts them down by one each time.
	int fault_null = 0, fault_odd = 0;
	int fault_canvas = -1; /* -1: any canvas */
	/* Per open file: the last frame number handed out, by canvas and ME flag. */
	std::map<board_file *, std::array<uint64_t, 2 * canvases>> seen;
};

canvas_state C;

// Rounds the row length up to a multiple of 32 bytes: 1900 gives 1920, and 1920 stays. Writers and
// descriptors both use it, so they agree on the layout.
uint32_t pitch_of(int width)
{
	return (static_cast<uint32_t>(width) + 31) & ~31u;
}

// The chroma plane starts after the luma rows rounded up to 16: 1080 rows take the space of 1088.
uint64_t align16(uint64_t v)
{
	return (v + 15) & ~uint64_t{15};
}

/* The partition of a memory block id, or none. */
anon_part *anon_of(int32_t id)
{
	// Ids outside the table give null. An id inside it gives its entry even when that is free, so
	// callers must also test mem.
	if (id < IAV_MEMBLOCK_ANON_FIRST || id >= IAV_MEMBLOCK_ANON_FIRST + anon_count)
		return nullptr;
	return &C.anon[id - IAV_MEMBLOCK_ANON_FIRST];
}

// Slot 0 starts at 4096 and slot 1 at 67112960. No real plane has offset 0, which keeps the
// null-offset fault distinguishable.
uint64_t slot_base(int id)
{
	return slot_first + static_cast<uint64_t>(id) * slot_size;
}

/* ---- memory ---- */

int make_dsp()
{
	// The partition is made on first use and kept; whoever touches C.dsp calls this first, and
	// repeated calls cost nothing.
	if (C.dsp)
		return 0;
	int f = memfd_create("iav-dsp", MFD_CLOEXEC);
	if (f < 0)
		return -errno;
	// Starting from MAP_FAILED lets a failed ftruncate and a failed mmap share the clean-up below.
	void *p = MAP_FAILED;
	if (ftruncate(f, static_cast<off_t>(dsp_length)) == 0)
		p = mmap(nullptr, dsp_length, PROT_READ | PROT_WRITE, MAP_SHARED, f, 0);
	if (p == MAP_FAILED) {
		// Saved first because close may overwrite errno.
		int err = errno;
		close(f);
		return -err;
	}
	// Recorded only after every step succeeded, so a failed attempt leaves C.dsp null and the next
	// call tries again.
	C.dsp_fd = f;
	C.dsp = static_cast<uint8_t *>(p);
	return 0;
}

/* Base and length of a memory block, or false. */
bool block_mem(int32_t id, uint8_t **mem, uint64_t *length)
{
	if (id == IAV_MEMBLOCK_DSP) {
		if (make_dsp() < 0)
			return false;
		*mem = C.dsp;
		*length = dsp_length;
		return true;
	}
	// A freed partition has a null mem, so its old id is refused here.
	if (const anon_part *a = anon_of(id); a && a->mem) {
		*mem = a->mem;
		*length = a->length;
		return true;
	}
	return false;
}

/* rows of width bytes at offset with pitch lie inside length. */
bool range_ok(uint64_t offset, uint32_t pitch, uint32_t width, uint32_t rows, uint64_t length)
{
	// An empty rectangle touches no byte. Returning here also keeps rows - 1 below from wrapping
	// around at 0.
	if (width == 0 || rows == 0)
		return true;
	// With these limits the product of rows and pitch stays within 2^36 and cannot overflow 64
	// bits.
	if (width > (1u << 16) || rows > (1u << 16) || pitch > (1u << 20))
		return false;
	// The last row counts only its width, not its pitch: 3 rows of 48 bytes with pitch 64 at
	// offset 0 end at 2 * 64 + 48 = 176.
	uint64_t end = offset + static_cast<uint64_t>(rows - 1) * pitch + width;
	// Testing offset by itself catches a huge one whose sum wrapped around to a small end.
	return offset <= length && end <= length;
}

long alloc_part(std::vector<uint8_t> &arg)
{
	iav_alloc_mem_part r{};
	memcpy(&r, arg.data(), std::min(sizeof(r), arg.size()));
	// A partition longer than anon_stride would run into the map range of the next one.
	if (r.length == 0 || r.length > anon_stride)
		return -EINVAL;
	for (int i = 0; i < anon_count; i++) {
		anon_part &a = C.anon[i];
		if (a.mem)
			continue;
		// Rounds up to 4096-byte pages, 5000 becoming 8192. The largest length allowed is already
		// a multiple, so rounding cannot exceed anon_stride.
		uint64_t len = (static_cast<uint64_t>(r.length) + 4095) & ~uint64_t{4095};
		int f = memfd_create("iav-anon", MFD_CLOEXEC);
		if (f < 0)
			return -errno;
		void *p = MAP_FAILED;
		if (ftruncate(f, static_cast<off_t>(len)) == 0)
			p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, f, 0);
		if (p == MAP_FAILED) {
			int err = errno;
			close(f);
			return -err;
		}
		a = anon_part{f, static_cast<uint8_t *>(p), len};
		// The id follows from the table index, so the id of a freed partition is handed out again
		// by a later allocation.
		r.id = IAV_MEMBLOCK_ANON_FIRST + i;
		memcpy(arg.data(), &r, sizeof(r));
		board_journal("boardd", "video anonymous partition %d: %llu bytes", r.id,
			      static_cast<unsigned long long>(len));
		return 0;
	}
	// All anon_count entries are in use.
	return -ENOMEM;
}

long free_part(const std::vector<uint8_t> &arg)
{
	iav_free_mem_part r{};
	memcpy(&r, arg.data(), std::min(sizeof(r), arg.size()));
	anon_part *p = anon_of(r.id);
	// Also the answer to freeing the same id twice.
	if (!p || !p->mem)
		return -EINVAL;
	anon_part &a = *p;
	/* Clients' mappings hold their own reference to the memfd. */
	munmap(a.mem, a.length);
	close(a.fd);
	// Clears mem, which makes the entry available to alloc_part again.
	a = anon_part{};
	board_journal("boardd", "video anonymous partition %d freed", r.id);
	return 0;
}

long gdma_copy(const std::vector<uint8_t> &arg)
{
	iav_gdma_copy g{};
	// A short argument leaves the remaining fields zero.
	memcpy(&g, arg.data(), std::min(sizeof(g), arg.size()));
	uint8_t *src, *dst;
	uint64_t src_len, dst_len;
	if (!block_mem(g.src_block, &src, &src_len) || !block_mem(g.dst_block, &dst, &dst_len))
		return -EINVAL;
	// Both rectangles are checked before the first byte moves, so a refused copy leaves the
	// destination untouched.
	if (!range_ok(g.src_offset, g.src_pitch, g.width, g.height, src_len) ||
	    !range_ok(g.dst_offset, g.dst_pitch, g.width, g.height, dst_len))
		return -EINVAL;
	// Source and destination may be the same block: memmove copes with overlap within a row, and
	// rows go in ascending order.
	for (uint32_t r = 0; r < g.height; r++)
		memmove(dst + g.dst_offset + static_cast<uint64_t>(r) * g.dst_pitch,
			src + g.src_offset + static_cast<uint64_t>(r) * g.src_pitch, g.width);
	return 0;
}

/* ---- requests ---- */

long stream_config(std::vector<uint8_t> &arg)
{
	iav_stream_cfg s{};
	memcpy(&s, arg.data(), std::min(sizeof(s), arg.size()));
	if (s.stream_id < 0 || s.stream_id >= IAV_MAX_STREAMS || s.item != IAV_STMCFG_SOURCE_CANVAS)
		return -EINVAL;
	const int32_t canvas = s.stream_id; /* one canvas per stream */
	// Clears the rest of the item's argument, so only the canvas number is returned in it.
	memset(s.arg, 0, sizeof(s.arg));
	memcpy(s.arg, &canvas, sizeof(canvas));
	memcpy(arg.data(), &s, sizeof(s));
	return 0;
}

/* Fills a descriptor of the canvas's newest picture. */
void describe(int id, bool me, iav_canvas_desc *d)
{
	const canvas_slot &s = C.slot[id];
	const uint64_t base = slot_base(id) + (me ? me_at : 0);
	d->width = static_cast<uint32_t>(me ? s.width / 2 : s.width);
	d->height = static_cast<uint32_t>(me ? s.height / 2 : s.height);
	// Taken from the halved width for the ME picture, the same way put_picture lays out its rows.
	d->pitch = pitch_of(static_cast<int>(d->width));
	d->chroma_format = IAV_YUV_420_INTERLEAVED;
	d->y_offset = base;
	// Must match the chroma position in put_picture: for 1920x1080 it is base + 1920 * 1088 = base
	// + 2088960.
	d->uv_offset = base + static_cast<uint64_t>(d->pitch) * align16(d->height);
	d->frame_num = s.frame_num;
	// A fault aimed at another canvas leaves this descriptor true and its counter unspent.
	if (C.fault_canvas >= 0 && C.fault_canvas != id)
		return;
	// With both faults pending, the null offsets are used up before the odd sizes begin.
	if (C.fault_null > 0) {
		C.fault_null--;
		d->y_offset = d->uv_offset = 0;
		board_journal("boardd", "video fault canvas null-offset: canvas %d", id);
	} else if (C.fault_odd > 0) {
		C.fault_odd--;
		// 1920 becomes 1921, while pitch and offsets keep describing the real, even picture.
		d->width |= 1;
		d->height |= 1;
		board_journal("boardd", "video fault canvas odd-size: canvas %d %ux%u", id, d->width, d->height);
	}
}

/* ---- canvas pictures ---- */

void put_picture(uint64_t base, const uint8_t *y, int ypitch, const uint8_t *u, const uint8_t *v, int cpitch,
		 int w, int h)
{
	// Needs C.dsp to exist, which video_canvas_store ensures. Rows are copied one by one because
	// the source pitch and the partition's pitch can differ.
	const uint32_t pitch = pitch_of(w);
	for (int r = 0; r < h; r++)
		memcpy(C.dsp + base + static_cast<uint64_t>(r) * pitch, y + static_cast<size_t>(r) * ypitch,
		       static_cast<size_t>(w));
	uint8_t *uv = C.dsp + base + static_cast<uint64_t>(pitch) * align16(static_cast<uint64_t>(h));
	for (int r = 0; r < h / 2; r++) {
		uint8_t *row = uv + static_cast<uint64_t>(r) * pitch;
		const uint8_t *ur = u + static_cast<size_t>(r) * cpitch, *vr = v + static_cast<size_t>(r) * cpitch;
		// Interleaves the two chroma planes: U goes to the even bytes, V to the odd ones.
		for (int x = 0; x < w / 2; x++) {
			row[2 * x] = ur[x];
			row[2 * x + 1] = vr[x];
		}
	}
}

} // namespace

video_planes video_canvas_picture::planes()
{
	// The pointers lead into the vectors and are valid only until the next resize.
	return video_planes{y.data(), u.data(), v.data(), width, width / 2, width / 2};
}

void video_canvas_picture::resize(int w, int h)
{
	width = w;
	height = h;
	y.assign(static_cast<size_t>(w) * h, 0);
	// Rounds an odd height up to cover the last luma row; 128 is neutral chroma, so a fresh
	// picture has no colour.
	u.assign(static_cast<size_t>(w / 2) * ((h + 1) / 2), 128);
	v.assign(u.size(), 128);
}

bool video_canvas_wanted(int id)
{
	return id >= 0 && id < canvases && steady::now() < C.slot[id].wanted_until;
}

void video_canvas_drawing(int id, bool drawing)
{
	if (id < 0 || id >= canvases)
		return;
	C.slot[id].drawing = drawing;
	// Wakes waiting queries: once drawing has stopped, they settle for the last picture instead of
	// running into their timeout.
	board_notify();
}

void video_canvas_store(int id, const video_canvas_picture &pic)
{
	if (id < 0 || id >= canvases || C.slot[id].hold || make_dsp() < 0)
		return;
	// 4:2:0 chroma needs even sizes, so 1281 is stored as 1280; the source pitches still come from
	// the uncut pic.width.
	const int w = pic.width & ~1, h = pic.height & ~1;
	// Twice the luma size is a generous bound for luma plus half as much chroma. A 4096x4096
	// picture counts as 32 MiB and passes the 40 MiB limit.
	if (w <= 0 || h <= 0 || pitch_of(w) * align16(h) * 2 > me_at)
		return;
	canvas_slot &s = C.slot[id];
	put_picture(slot_base(id), pic.y.data(), pic.width, pic.u.data(), pic.v.data(), pic.width / 2, w, h);
	/* The ME picture: luma and chroma at half size. */
	const int mw = w / 2, mh = h / 2;
	std::vector<uint8_t> my(static_cast<size_t>(mw) * mh), mu(static_cast<size_t>(mw / 2) * (mh / 2)),
		mv(mu.size());
	// Each ME luma sample is the rounded mean of a 2x2 block: 10, 10, 11 and 11 give (42 + 2) / 4
	// = 11.
	for (int r = 0; r < mh; r++) {
		const uint8_t *a = pic.y.data() + static_cast<size_t>(2 * r) * pic.width, *b = a + pic.width;
		for (int x = 0; x < mw; x++)
			my[static_cast<size_t>(r) * mw + x] =
				static_cast<uint8_t>((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1] + 2) / 4);
	}
	// Chroma is thinned rather than averaged: every second sample of every second row is taken.
	for (int r = 0; r < mh / 2; r++)
		for (int x = 0; x < mw / 2; x++) {
			mu[static_cast<size_t>(r) * (mw / 2) + x] = pic.u[static_cast<size_t>(2 * r) * (pic.width / 2) + 2 * x];
			mv[static_cast<size_t>(r) * (mw / 2) + x] = pic.v[static_cast<size_t>(2 * r) * (pic.width / 2) + 2 * x];
		}
	put_picture(slot_base(id) + me_at, my.data(), mw, mu.data(), mv.data(), mw / 2, mw, mh);
	s.width = w;
	s.height = h;
	// Counted only after both pictures are in place, so a query never reports a number whose
	// planes are not yet written.
	s.frame_num++;
	board_notify();
}

long video_canvas_memblock(iav_memblock &mb)
{
	if (mb.id == IAV_MEMBLOCK_DSP) {
		if (int r = make_dsp(); r < 0)
			return r;
		mb.offset = dsp_map_offset;
		mb.length = dsp_length;
		return 0;
	}
	// The pool is reported as present but empty, in line with the pyramid configuration that has
	// no layers.
	if (mb.id == IAV_MEMBLOCK_PYRAMID_POOL) {
		mb.offset = 0;
		mb.length = 0;
		return 0;
	}
	if (mb.id >= IAV_MEMBLOCK_ANON_FIRST && mb.id <= IAV_MEMBLOCK_ANON_LAST) {
		const anon_part *p = anon_of(mb.id);
		if (!p || !p->mem)
			return -EINVAL;
		const anon_part &a = *p;
		// The third partition (index 2) is offered at 2 GiB + 128 MiB; video_canvas_mmap divides
		// by the same stride to find it again.
		mb.offset = anon_map_offset + static_cast<uint64_t>(mb.id - IAV_MEMBLOCK_ANON_FIRST) * anon_stride;
		mb.length = a.length;
		return 0;
	}
	return -EINVAL;
}

long video_canvas_query_desc(board_call &c, std::vector<uint8_t> &arg)
{
	iav_query_desc q{};
	memcpy(&q, arg.data(), std::min(sizeof(q), arg.size()));
	iav_canvas_desc d{};
	memcpy(&d, q.raw, sizeof(d));
	if (d.canvas_id < 0 || d.canvas_id >= IAV_MAX_CANVASES || (d.me != 0 && d.me != 1))
		return -EINVAL;
	if (d.canvas_id >= canvases)
		return -EINVAL;
	canvas_slot &s = C.slot[d.canvas_id];
	// Has to precede the wait: it is what makes the stream's thread draw the picture waited for.
	s.wanted_until = steady::now() + wanted_for;
	// Main and ME pictures are tracked separately: canvas 1 uses entries 2 and 3. A file's first
	// query starts from 0.
	uint64_t &seen = C.seen[c.file][2 * d.canvas_id + d.me];
	// Ready when this reader has not had the newest picture, or when no newer one will come. With
	// seen 7 and frame_num 7, a drawing, unheld canvas makes it wait for 8.
	auto ready = [&] { return s.frame_num > 0 && (s.frame_num > seen || !s.drawing || s.hold); };
	// 0 selects one second; longer waits are capped at ten minutes, which also fits an int.
	int timeout = q.timeout_ms ? static_cast<int>(std::min<uint32_t>(q.timeout_ms, 600000)) : 1000;
	int r = board_wait(c, timeout, ready);
	// Only a timeout becomes -EAGAIN; other failures of the wait are passed on as they are.
	if (r == -ETIMEDOUT)
		return -EAGAIN;
	if (r < 0)
		return r;
	/* The map may have grown while the lock was released. */
	C.seen[c.file][2 * d.canvas_id + d.me] = s.frame_num;
	// Describes the newest picture, so a slow reader skips numbers: after 7 it may get 10.
	describe(d.canvas_id, d.me != 0, &d);
	memcpy(q.raw, &d, sizeof(d));
	memcpy(arg.data(), &q, std::min(sizeof(q), arg.size()));
	return 0;
}

long video_canvas_ioctl(board_call &, uint64_t request, std::vector<uint8_t> &arg, int channels)
{
	switch (request) {
	// Reads the record, sets two fields and writes it back, so whatever else the caller put there
	// survives.
	case IAV_IOC_GET_SYSTEM_RESOURCE: {
		iav_system_resource r{};
		memcpy(&r, arg.data(), std::min(sizeof(r), arg.size()));
		r.canvas_num = canvases;
		r.chan_num = channels;
		memcpy(arg.data(), &r, sizeof(r));
		return 0;
	}
	case IAV_IOC_GET_PYRAMID_CFG: {
		iav_pyramid_cfg p{};
		memcpy(&p, arg.data(), std::min(sizeof(p), arg.size()));
		p.layers_map = 0;
		memcpy(arg.data(), &p, sizeof(p));
		return 0;
	}
	case IAV_IOC_GET_STREAM_CONFIG:
		return stream_config(arg);
	case IAV_IOC_ALLOC_ANON_MEM_PART:
		return alloc_part(arg);
	case IAV_IOC_FREE_MEM_PART:
		return free_part(arg);
	case IAV_IOC_GDMA_COPY:
		return gdma_copy(arg);
	default:
		return -ENOTTY;
	}
}

int video_canvas_mmap(uint64_t offset, uint64_t length, board_map *out)
{
	// Compares length with what is left after the offset; adding the two could wrap around.
	if (offset >= dsp_map_offset && offset - dsp_map_offset < dsp_length &&
	    length <= dsp_length - (offset - dsp_map_offset)) {
		if (make_dsp() < 0)
			return -ENOMEM;
		*out = board_map{C.dsp_fd, offset - dsp_map_offset};
		return 0;
	}
	if (offset >= anon_map_offset && offset - anon_map_offset < anon_count * anon_stride) {
		const uint64_t rel = offset - anon_map_offset;
		const anon_part &a = C.anon[rel / anon_stride];
		const uint64_t in = rel % anon_stride;
		// The mapping must end within this partition, so it cannot reach into a neighbour's range
		// or past the memfd.
		if (a.mem && in < a.length && length <= a.length - in) {
			*out = board_map{a.fd, in};
			return 0;
		}
	}
	return -EINVAL;
}

void video_canvas_release(board_file *f)
{
	// Without this, a later file allocated at the same address would inherit the old read
	// positions.
	C.seen.erase(f);
}

/* ---- the canvas command ---- */

namespace {

bool stream_arg(std::string_view s, int *id)
{
	int64_t n;
	if (!video_cmd_number(s, 0, canvases - 1, &n))
		return false;
	*id = static_cast<int>(n);
	return true;
}

/* Writes the newest picture as the chip holds it: luma rows, then the
 * interleaved chroma rows, without the pitch padding. */
int dump(board_call &c, int id, const std::string &path, std::string *text)
{
	canvas_slot &s = C.slot[id];
	s.wanted_until = steady::now() + wanted_for;
	// Any stored picture will do, even an old one; the wait matters only before the first.
	if (board_wait(c, 2000, [&] { return s.frame_num > 0; }) < 0) {
		*text += "canvas: no picture of stream " + std::to_string(id) + "\n";
		return 1;
	}
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0) {
		*text += "canvas: cannot write " + path + ": " + strerror(errno) + "\n";
		return 1;
	}
	const uint32_t pitch = pitch_of(s.width);
	const uint64_t base = slot_base(id);
	bool ok = true;
	// A short write counts as a failure and ends the loop.
	for (int r = 0; ok && r < s.height; r++)
		ok = write(fd, C.dsp + base + static_cast<uint64_t>(r) * pitch, static_cast<size_t>(s.width)) == s.width;
	const uint64_t uv = base + static_cast<uint64_t>(pitch) * align16(static_cast<uint64_t>(s.height));
	// A chroma row is as long as a luma row, width / 2 pairs of bytes, so a 1920x1080 dump has
	// 3110400 bytes.
	for (int r = 0; ok && r < s.height / 2; r++)
		ok = write(fd, C.dsp + uv + static_cast<uint64_t>(r) * pitch, static_cast<size_t>(s.width)) == s.width;
	// close comes first in the condition so that it runs even after a failed write; its own result
	// can reveal a late write error.
	if (close(fd) != 0 || !ok) {
		*text += "canvas: cannot write " + path + "\n";
		return 1;
	}
	char line[96];
	snprintf(line, sizeof(line), "%dx%d frame %llu\n", s.width, s.height,
		 static_cast<unsigned long long>(s.frame_num));
	*text += line;
	board_journal("boardd", "video canvas %d dump %dx%d frame %llu", id, s.width, s.height,
		      static_cast<unsigned long long>(s.frame_num));
	return 0;
}

} // namespace

int video_canvas_command(board_call &c, std::span<const std::string_view> args, std::string *text)
{
	const char *usage = "usage: canvas dump STREAM FILE | hold STREAM on|off | fault null-offset|odd-size "
			    "[N [STREAM]] | fault clear\n";
	int id;
	int64_t n = 1;
	if (args.size() == 3 && args[0] == "dump" && stream_arg(args[1], &id) && !args[2].empty())
		return dump(c, id, std::string(args[2]), text);
	if (args.size() == 3 && args[0] == "hold" && stream_arg(args[1], &id) && (args[2] == "on" || args[2] == "off")) {
		C.slot[id].hold = args[2] == "on";
		board_journal("boardd", "video canvas %d hold %s", id, C.slot[id].hold ? "on" : "off");
		// Holding satisfies the ready test of a waiting query, which must be woken to notice.
		board_notify();
		return 0;
	}
	if (args.size() == 2 && args[0] == "fault" && args[1] == "clear") {
		C.fault_null = C.fault_odd = 0;
		C.fault_canvas = -1;
		board_journal("boardd", "video canvas fault clear");
		return 0;
	}
	// Stays -1, meaning any canvas, when no STREAM follows.
	id = -1;
	if (args.size() >= 2 && args.size() <= 4 && args[0] == "fault" &&
	    (args[1] == "null-offset" || args[1] == "odd-size") &&
	    (args.size() < 3 || video_cmd_number(args[2], 0, 1000, &n)) && (args.size() < 4 || stream_arg(args[3], &id))) {
		(args[1] == "null-offset" ? C.fault_null : C.fault_odd) = static_cast<int>(n);
		// Both faults share this target, so a later fault command also redirects one still
		// pending. N defaults to 1, and 0 switches that fault off.
		C.fault_canvas = id;
		board_journal("boardd", "video canvas fault %.*s %lld", static_cast<int>(args[1].size()), args[1].data(),
			      static_cast<long long>(n));
		return 0;
	}
	*text += usage;
	// 2 tells wrong usage from the 1 of a dump that failed.
	return 2;
}
