/*
 * video_driver.cpp - /dev/iav, the simulated chip's video driver and encoder
 * (requests in platform/iav.h, the board's command request in
 * platform/board_video.h).
 *
 * Sections: chip state; memory (bitstream and privacy-mask partitions);
 * frames and descriptors; encoder threads; starting and stopping streams;
 * the tool commands (test_encode, test_vin, test_vout, test_privacymask,
 * test_tuning, resetvin, mw, fault, scene, sensor); driver requests; the device
 * table.
 *
 * Everything is guarded by the chip lock. Each running stream has a thread
 * that draws the test pattern, encodes it outside the lock, and writes the
 * frame into the bitstream partition and its descriptor into the ring under
 * the lock, paced by the stream's frame interval on the monotonic clock.
 */
#include "board/boardd/boardd.h"
#include "board/boardd/lens_ms41909.h"
#include "board/boardd/video.h"
#include "board/boardd/video_canvas.h"
#include "board/boardd/video_cmd.h"
#include "board/common/journal.h"
#include "platform/board_video.h"
#include "platform/iav.h"
#include "platform/iav_aaa.h"
#include "platform/iav_capture.h"

#include <pthread.h>
#include <algorithm>
#include <cmath>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <new>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

using steady = std::chrono::steady_clock;

/* ---- chip state ---- */

/* Partitions as the driver offers them to dev_mmap. */
constexpr uint64_t bs_length = 32ull << 20;   /* bitstream L; mapped as 2 L */
constexpr uint64_t pm_offset = 128ull << 20;  /* privacy-mask block */
constexpr uint64_t pm_length = 64ull << 10;
constexpr int pm_unit = 16;
constexpr uint64_t warp_offset = 130ull << 20; /* lens de-warping tables */
constexpr uint64_t warp_length = 256ull << 10;
/* The encode mode whose channel turns the picture (iav_capture.h), and the
 * one that may de-warp the lens. */
constexpr int enc_mode_channel_turn = 3;
constexpr int enc_mode_dewarp = 5;

/* The sensor "simsensor": its modes (0 in a probe is the mode in use). */
struct vin_mode_row {
	int mode, hdr_mode, bits, width, height, fps;
};
constexpr vin_mode_row vin_modes[] = {
	{1, IAV_VIN_HDR_LINEAR, 12, 1920, 1080, 30},
	{1, IAV_VIN_HDR_2X, 12, 1920, 1080, 30},
	{2, IAV_VIN_HDR_LINEAR, 10, 1920, 1080, 60},
	{3, IAV_VIN_HDR_LINEAR, 10, 1280, 720, 60},
};
constexpr const char *sensor_name = "simsensor";
constexpr uint32_t sensor_id = 0x2001;
constexpr uint32_t sensor_agc_step = 0x00600000; /* 0.375 dB per gain index */

/* The colour-filter layouts the sensor can be mounted with (board/ctl
 * sensor layout NAME): the cells of each 2 x 2 block (top left, top right,
 * bottom left, bottom right) and the code the driver reports for it. */
struct sensor_layout_row {
	const char *cells;
	uint32_t bayer_code;
};
constexpr sensor_layout_row sensor_layouts[] = {
	{"RGGB", 0},
	{"BGGR", 5},
	{"GRBG", 14},
	{"GBRG", 7},
};

/* A stream's format and encoding parameters, as the tools set them. */
struct stream_cfg {
	int buffer = -1;
	int codec = 0; /* video_codec, 0 none */
	int width = 0, height = 0;
	bool rotate = false, vflip = false, hflip = false;
	int ff_num = 1, ff_den = 1;
	int gop = 30;
	int bc = 0;
	int64_t bitrate = 4000000, vbr_min = 1000000, vbr_max = 4000000;
	int qp_min = 0, qp_max = 0;
	int quality = 80;
	int profile = 2;
};

struct stream {
	stream_cfg cfg;
	int state = IAV_STREAM_STATE_IDLE;
	bool stop_req = false;
	bool thread_alive = false;
	bool force_idr = false;
	uint64_t frame_num = 0; /* of the last frame written */
	uint64_t pts = 0;
};

struct buffer_cfg {
	int type = VIDEO_BTYPE_OFF;
	int width = 0, height = 0;
	int max_w = 0, max_h = 0;              /* --bmaxsize */
	video_dptz_initial in;                 /* --binsize, --binoffset */
	bool lens_warp = false;                /* --lens-warp 1 */
};

struct vin_state {
	int row = 0;     /* index into vin_modes */
	int fps = 30;    /* the input rate in use (-f) */
	/* The sensor's driver sets its default mode at power-on, as the
	 * camera's start-up does before camd runs. */
	bool configured = true;
};

/* One descriptor in the ring, with the absolute position of its bytes. */
struct desc_entry {
	uint64_t seq;
	uint64_t abs;
	iav_frame_desc d;
};

struct faults {
	int corrupt_stream = -2; /* -2 off, -1 the next frame of any stream */
	int gap_stream = -2;
	int desc_errors = 0;
	int tool_failures = 0;
	int mw_get_failures = 0; /* the next reads of image parameters fail */
	bool no_encode = false;
};

struct video_chip {
	int bs_fd = -1, pm_fd = -1, warp_fd = -1, status_fd = -1;
	uint8_t *bs = nullptr, *pm = nullptr, *warp = nullptr;
	board_video_status *status = nullptr; /* the status page (board_video.h), or none */
	int state = IAV_STATE_IDLE;
	vin_state vin;
	int enc_mode = 0; /* --enc-mode */
	const sensor_layout_row *layout = &sensor_layouts[0]; /* the sensor's, kept across modes */
	int vin_mirror = 0;
	int cvbs = 480;
	int vout_flip = 0;
	buffer_cfg buf[VIDEO_CMD_BUFFERS];
	stream st[IAV_MAX_STREAMS];
	/* bitstream */
	uint64_t write_abs = 0;
	uint64_t next_seq = 1;
	std::deque<desc_entry> ring;
	/* video processing: the privacy-mask item, configured and in force */
	uint8_t pm_pending[56] = {};
	uint8_t pm_active[56] = {};
	/* the edit frame test_privacymask shows (main-buffer pixels) */
	bool frame = false;
	int frame_x = 0, frame_y = 0, frame_w = 0, frame_h = 0;
	faults fault;
	/* scene */
	bool box = true;
	video_box_path box_path;
	int light = 100;
	bool cover = false;
	int blur = 0;
	int gain_db = 6;
	int cast_red = 100, cast_blue = 100; /* percent */
	/* image middleware */
	int awb_enable = 1, awb_method = 0, wb_mode = 0;
	uint32_t custom_gain[3] = {1024, 1024, 1024};
	uint32_t manual_gain[3] = {1024, 1024, 1024};
	/* the image parameters, by name (see k_mw_values) */
	std::map<std::string, std::vector<int64_t>, std::less<>> mw_values;
	board_aaa_stats aaa_stats{};
	uint64_t input_frames = 0; /* frames of the main stream: the input's frame clock */
	std::string bin_name;
	bool aaa = false;
	bool tuning = false;
	std::condition_variable wake; /* encoder threads' sleeps, on the chip lock */
};

video_chip V;

/* Per open file: its read position in the descriptor ring. */
struct iav_file {
	bool positioned = false;
	uint64_t next_seq = 0;
};

const char stream_letters[] = "ABCD";

const char *codec_name(int codec)
{
	switch (codec) {
	case VIDEO_CODEC_H264: return "h264";
	case VIDEO_CODEC_H265: return "h265";
	case VIDEO_CODEC_MJPEG: return "mjpeg";
	default: return "none";
	}
}

int iav_type(int codec)
{
	switch (codec) {
	case VIDEO_CODEC_H264: return IAV_STREAM_TYPE_H264;
	case VIDEO_CODEC_H265: return IAV_STREAM_TYPE_H265;
	case VIDEO_CODEC_MJPEG: return IAV_STREAM_TYPE_MJPEG;
	default: return IAV_STREAM_TYPE_NONE;
	}
}

/* Output size: the configured size, turned when the stream is rotated. */
int out_width(const stream_cfg &c)
{
	return c.rotate ? c.height : c.width;
}

int out_height(const stream_cfg &c)
{
	return c.rotate ? c.width : c.height;
}

/* Frame rate num/den: the input rate times the frame factor. */
void frame_rate(const stream_cfg &c, int *num, int *den)
{
	*num = V.vin.fps * c.ff_num;
	*den = c.ff_den;
}

uint32_t frame_interval(const stream_cfg &c)
{
	int num, den;
	frame_rate(c, &num, &den);
	return num > 0 ? static_cast<uint32_t>(uint64_t{IAV_FPS_UNIT} * den / num) : 0;
}

bool stream_busy(const stream &s)
{
	return s.state != IAV_STREAM_STATE_IDLE || s.thread_alive;
}

bool any_stream_busy()
{
	for (const stream &s : V.st)
		if (stream_busy(s))
			return true;
	return false;
}

/* What IAV_IOC_QUERY_INFO tells of stream id. */
iav_stream_info stream_info(int id)
{
	const stream &s = V.st[id];
	iav_stream_info i{};
	i.stream_id = id;
	i.state = s.state;
	i.stream_type = iav_type(s.cfg.codec);
	i.width = s.cfg.codec ? out_width(s.cfg) : 0;
	i.height = s.cfg.codec ? out_height(s.cfg) : 0;
	i.frame_interval = s.cfg.codec ? frame_interval(s.cfg) : 0;
	return i;
}

/* Rewrites the status page from the chip's state. Called wherever what it
 * shows may have changed before the chip lock is let go: at the end of each
 * driver request, before each wait inside one, and on the encoder threads. */
void publish_status()
{
	board_video_status *p = V.status;
	if (!p)
		return;
	const uint32_t seq = p->seq.load(std::memory_order_relaxed);
	p->seq.store(seq + 1, std::memory_order_relaxed);
	std::atomic_thread_fence(std::memory_order_release);
	for (int id = 0; id < IAV_MAX_STREAMS; id++) {
		const iav_stream_info i = stream_info(id);
		board_video_status::stream &o = p->streams[id];
		o.state.store(i.state, std::memory_order_relaxed);
		o.stream_type.store(i.stream_type, std::memory_order_relaxed);
		o.width.store(i.width, std::memory_order_relaxed);
		o.height.store(i.height, std::memory_order_relaxed);
		o.frame_interval.store(i.frame_interval, std::memory_order_relaxed);
	}
	p->aaa_seq.store(V.aaa_stats.seq, std::memory_order_relaxed);
	p->seq.store(seq + 2, std::memory_order_release);
}

/* ---- memory ---- */

int make_memfd(const char *name, uint64_t size, int *fd, uint8_t **mem)
{
	int f = memfd_create(name, MFD_CLOEXEC);
	if (f < 0)
		return -errno;
	void *p = MAP_FAILED;
	if (ftruncate(f, static_cast<off_t>(size)) == 0)
		p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, f, 0);
	if (p == MAP_FAILED) {
		int err = errno;
		close(f);
		return -err;
	}
	*fd = f;
	*mem = static_cast<uint8_t *>(p);
	return 0;
}

/* Made on the first open and kept for boardd's life. The bitstream memfd is
 * 2 L long: a frame that runs over the end of the partition is written on
 * into the second half and its tail copied to the start, as the chip's
 * mirrored mapping shows it. */
int make_memory()
{
	if (V.bs)
		return 0;
	int r = make_memfd("iav-bitstream", 2 * bs_length, &V.bs_fd, &V.bs);
	if (r < 0)
		return r;
	r = make_memfd("iav-privacy-mask", pm_length, &V.pm_fd, &V.pm);
	if (r == 0) {
		r = make_memfd("iav-warp", warp_length, &V.warp_fd, &V.warp);
		if (r < 0) {
			munmap(V.pm, pm_length);
			close(V.pm_fd);
			V.pm = nullptr;
			V.pm_fd = -1;
		}
	}
	if (r < 0) {
		munmap(V.bs, 2 * bs_length);
		close(V.bs_fd);
		V.bs = nullptr;
		V.bs_fd = -1;
		return r;
	}
	/* Without the status page the platform layer asks boardd each time. */
	uint8_t *page = nullptr;
	if (make_memfd("iav-status", BOARD_VIDEO_STATUS_LENGTH, &V.status_fd, &page) == 0) {
		V.status = new (page) board_video_status{};
		publish_status();
	}
	return 0;
}

/* The stream drawn from the main buffer (buffer X), or nullptr. */
const stream_cfg *main_stream()
{
	for (const stream &s : V.st)
		if (s.cfg.codec && s.cfg.buffer == 0)
			return &s.cfg;
	return nullptr;
}

/* How the channel turns the input into the main buffer's picture
 * (IAV_CHAN_* bits). The board draws every turn in the streams, after the
 * mask; in the channel-turn mode the channel owns the main stream's turn,
 * so callers place masks in the turned picture. */
uint8_t channel_turn()
{
	const stream_cfg *c = main_stream();
	if (V.enc_mode != enc_mode_channel_turn || !c)
		return 0;
	return static_cast<uint8_t>((c->rotate ? IAV_CHAN_ROTATE : 0) | (c->hflip ? IAV_CHAN_HFLIP : 0) |
				    (c->vflip ? IAV_CHAN_VFLIP : 0));
}

bool dewarping()
{
	return V.enc_mode == enc_mode_dewarp && V.buf[0].lens_warp;
}

/* The main buffer (buffer X, else the input) that the mask grid covers. */
void main_buffer(int *w, int *h)
{
	*w = V.buf[0].width;
	*h = V.buf[0].height;
	if (*w <= 0 || *h <= 0) {
		*w = vin_modes[V.vin.row].width;
		*h = vin_modes[V.vin.row].height;
	}
}

/* What the digital-PTZ windows depend on: the input, the buffers' output
 * sizes (buffer 0 as main_buffer() has it) and their largest sizes. */
video_dptz_sizes dptz_sizes()
{
	video_dptz_sizes s;
	s.vin_w = vin_modes[V.vin.row].width;
	s.vin_h = vin_modes[V.vin.row].height;
	main_buffer(&s.out_w[0], &s.out_h[0]);
	for (int b = 1; b < VIDEO_CMD_BUFFERS; b++) {
		if (V.buf[b].width > 0 && V.buf[b].height > 0) {
			s.out_w[b] = V.buf[b].width;
			s.out_h[b] = V.buf[b].height;
		}
	}
	for (int b = 0; b < VIDEO_CMD_BUFFERS; b++) {
		const bool given = V.buf[b].max_w > 0 && V.buf[b].max_h > 0;
		s.max_w[b] = given ? V.buf[b].max_w : s.out_w[b];
		s.max_h[b] = given ? V.buf[b].max_h : s.out_h[b];
	}
	return s;
}

/* Whole cells only, so the grid never overhangs the buffer. */
iav_mask_grid_info mask_grid()
{
	int w, h;
	main_buffer(&w, &h);
	iav_mask_grid_info g{};
	g.unit = pm_unit;
	g.grid_width = w / pm_unit;
	g.grid_height = h / pm_unit;
	g.pitch = ((g.grid_width + 7) / 8 + 31) & ~31;
	return g;
}

void mask_view(video_mask_view *m)
{
	m->enabled = V.pm_active[IAV_PM_DATA_ENABLE] != 0;
	m->frame = V.frame;
	m->frame_x = V.frame_x;
	m->frame_y = V.frame_y;
	m->frame_w = V.frame_w;
	m->frame_h = V.frame_h;
	if (!m->enabled && !m->frame)
		return;
	iav_mask_grid_info g = mask_grid();
	m->y = V.pm_active[IAV_PM_DATA_Y];
	m->u = V.pm_active[IAV_PM_DATA_U];
	m->v = V.pm_active[IAV_PM_DATA_V];
	m->unit = g.unit;
	m->grid_width = g.grid_width;
	m->grid_height = g.grid_height;
	m->pitch = g.pitch;
	main_buffer(&m->buffer_width, &m->buffer_height);
	video_view ignored;
	video_dptz_view(dptz_sizes(), -1, &ignored, &m->main_window);
	size_t n = std::min<size_t>(static_cast<size_t>(g.pitch) * g.grid_height, pm_length);
	m->bitmap.assign(V.pm, V.pm + n);
}

/* ---- frames and descriptors ---- */

void announce(const iav_frame_desc &d, uint64_t abs)
{
	V.ring.push_back(desc_entry{V.next_seq++, abs, d});
	while (V.ring.size() > IAV_DESC_RING)
		V.ring.pop_front();
	board_notify();
}

/* Writes one frame of stream id and announces it. Chip lock held. */
void put_frame(int id, std::vector<uint8_t> &data, bool key)
{
	stream &s = V.st[id];
	if (data.empty() || data.size() > bs_length / 4) {
		board_journal("boardd", "video stream %d: frame of %zu bytes dropped", id, data.size());
		return;
	}
	s.frame_num++;
	if (V.fault.gap_stream == -1 || V.fault.gap_stream == id) {
		V.fault.gap_stream = -2;
		s.frame_num++;
		board_journal("boardd", "video fault frame-gap: stream %d skips to frame %llu", id,
			      static_cast<unsigned long long>(s.frame_num));
	}
	if (V.fault.corrupt_stream == -1 || V.fault.corrupt_stream == id) {
		V.fault.corrupt_stream = -2;
		static const uint8_t bad_h26x[4] = {0x01, 0x00, 0x00, 0x02};
		static const uint8_t bad_jpeg[4] = {0x00, 0x00, 0x00, 0x00};
		memcpy(data.data(), s.cfg.codec == VIDEO_CODEC_MJPEG ? bad_jpeg : bad_h26x, std::min<size_t>(4, data.size()));
		board_journal("boardd", "video fault corrupt-frame-start: stream %d frame %llu", id,
			      static_cast<unsigned long long>(s.frame_num));
	}
	uint64_t pos = V.write_abs % bs_length;
	memcpy(V.bs + pos, data.data(), data.size());
	if (pos + data.size() > bs_length)
		memcpy(V.bs, V.bs + bs_length, pos + data.size() - bs_length);
	/* Frames whose bytes this one overwrote can no longer be read. */
	uint64_t end = V.write_abs + data.size();
	while (!V.ring.empty() && V.ring.front().abs + bs_length < end)
		V.ring.pop_front();

	iav_frame_desc d{};
	d.stream_id = id;
	d.stream_type = iav_type(s.cfg.codec);
	d.pic_type = s.cfg.codec == VIDEO_CODEC_MJPEG ? IAV_PIC_JPEG : key ? IAV_PIC_IDR : IAV_PIC_P;
	d.size = static_cast<uint32_t>(data.size());
	d.frame_num = s.frame_num;
	d.pts = s.pts;
	d.data_offset = pos;
	announce(d, V.write_abs);
	/* The next frame starts 32-byte aligned, as the chip's do. */
	V.write_abs = (end + 31) & ~uint64_t{31};
}

void put_stream_end(int id)
{
	stream &s = V.st[id];
	iav_frame_desc d{};
	d.stream_id = id;
	d.stream_type = iav_type(s.cfg.codec);
	d.pic_type = IAV_PIC_STREAM_END;
	d.frame_num = s.frame_num;
	d.pts = s.pts;
	d.data_offset = V.write_abs % bs_length;
	announce(d, V.write_abs);
}

/* ---- encoder threads ---- */

void finish_thread(int id, bool was_encoding)
{
	stream &s = V.st[id];
	if (was_encoding)
		put_stream_end(id);
	video_canvas_drawing(id, false);
	s.state = IAV_STREAM_STATE_IDLE;
	s.thread_alive = false;
	s.stop_req = false;
	if (V.state == IAV_STATE_ENCODING && !any_stream_busy())
		V.state = IAV_STATE_PREVIEW;
	publish_status();
	board_notify();
}

/* The 3A statistics of one picture, from every fourth pixel of every
 * fourth row, and the exposure the board reports with them: a fixed 1/30 s
 * shutter, the scene's gain, and a high luma scaled by that gain. */
/* The simulated sensor's own colour response: under neutral light a grey
 * surface gives red and blue below green, as a real sensor's raw data does
 * (its white lies on the locus the camera's white balance looks for). */
constexpr double k_sensor_red = 1024.0 / 1595.0, k_sensor_blue = 1024.0 / 2284.0;

/* Red and blue of the sensor's raw data: the scene's cast times the
 * sensor's response. */
double raw_red()
{
	return V.cast_red / 100.0 * k_sensor_red;
}
double raw_blue()
{
	return V.cast_blue / 100.0 * k_sensor_blue;
}

/* The picture's colour under a cast: the raw colour times the custom
 * gains once the middleware takes them (mode 10); before, its own balance
 * is neutral. Without a cast the pattern keeps its exact colours (other
 * checks compare them), whatever gains are set. */
void picture_tint(double *red, double *blue)
{
	*red = *blue = 1.0;
	if (V.wb_mode != 10 || (V.cast_red == 100 && V.cast_blue == 100))
		return;
	*red = raw_red() * V.custom_gain[0] / 1024.0;
	*blue = raw_blue() * V.custom_gain[2] / 1024.0;
}

/* AWB tile levels on a 14-bit scale, as the statistics hardware counts. */
constexpr double k_awb_scale = 64.0;

/* The image parameters the middleware keeps: name, value count, range
 * and the value at power-on. The AE record is the one of a 30 fps sensor:
 * flicker 1, shortest and longest time, maximum gain, slow shutter off,
 * frame time (512,000,000 ticks a second). */
struct mw_value_row {
	const char *name;
	size_t count;
	int64_t low, high;
	std::initializer_list<int64_t> start;
};
const mw_value_row k_mw_values[] = {
	{"brightness", 1, -255, 255, {0}},
	{"contrast", 1, 0, 255, {64}},
	{"saturation", 1, 0, 255, {64}},
	{"sharpness", 1, 0, 255, {6}},
	{"color_hue", 1, -15, 15, {0}},
	{"exposure_level", 1, 0, 65535, {100}},
	{"auto_local_exposure_mode", 1, 0, 255, {0}},
	{"mctf_strength", 1, 0, 11, {5}},
	{"auto_color_contrast", 1, 0, 255, {0}},
	{"auto_color_contrast_strength", 1, 0, 128, {64}},
	{"day_night_mode", 1, 0, 1, {0}},
	{"enable_ae", 1, 0, 1, {1}},
	{"dc_iris_control", 1, 0, 1, {0}},
	{"ae_auto_knee", 1, 0, 255, {0}},
	{"ae_param", 8, INT32_MIN, INT32_MAX, {1, 17066667, 17066667, 36, 0, 0, 17066667, 2}},
};

const mw_value_row *mw_value_find(std::string_view name)
{
	for (const mw_value_row &row : k_mw_values)
		if (name == row.name)
			return &row;
	return nullptr;
}

/* The values of a known parameter (its power-on values until set). */
std::vector<int64_t> &mw_value(std::string_view name)
{
	auto it = V.mw_values.find(name);
	if (it == V.mw_values.end()) {
		const mw_value_row *row = mw_value_find(name);
		it = V.mw_values.emplace(std::string(name), std::vector<int64_t>(row->start)).first;
	}
	return it->second;
}

/* The gain the exposure reports: the scene's own gain, and in a dimmed
 * scene what the exposure adds to make up for the lost light, up to its
 * maximum gain. The picture itself stays as dim as the scene. */
int exposure_gain_db(int scene_gain_db, int light, int64_t max_gain_db)
{
	const double wanted = scene_gain_db + 20.0 * std::log10(100.0 / std::max(light, 1));
	return std::max(scene_gain_db, static_cast<int>(std::min(wanted, static_cast<double>(max_gain_db))));
}

/* A tile's colour sums into the colour-filter cells of the layout (the
 * two green cells share the green sum). */
void put_cells(const char *cells, uint32_t r, uint32_t g, uint32_t b, uint32_t out[4])
{
	bool first_green = true;
	for (int i = 0; i < 4; i++) {
		if (cells[i] == 'R')
			out[i] = r;
		else if (cells[i] == 'B')
			out[i] = b;
		else
			out[i] = first_green ? g / 2 : g - g / 2;
		first_green = first_green && cells[i] != 'G';
	}
}

void measure_aaa(const video_planes &pl, int w, int h, int gain_db, int light, double red, double blue,
		 const std::vector<int64_t> &ae, const char *cells, board_aaa_stats *st)
{
	st->ae_columns = st->awb_columns = BOARD_AAA_COLUMNS;
	st->ae_rows = st->awb_rows = BOARD_AAA_ROWS;
	uint64_t total = 0, count = 0;
	for (int ty = 0; ty < BOARD_AAA_ROWS; ty++)
		for (int tx = 0; tx < BOARD_AAA_COLUMNS; tx++) {
			const int x0 = w * tx / BOARD_AAA_COLUMNS, x1 = w * (tx + 1) / BOARD_AAA_COLUMNS;
			const int y0 = h * ty / BOARD_AAA_ROWS, y1 = h * (ty + 1) / BOARD_AAA_ROWS;
			uint64_t sum = 0, n = 0, bright = 0;
			double r = 0, g = 0, b = 0;
			for (int y = y0 & ~3; y < y1; y += 4) {
				if (y < y0)
					continue;
				for (int x = x0 & ~3; x < x1; x += 4) {
					if (x < x0)
						continue;
					const int l = pl.y[static_cast<ptrdiff_t>(y) * pl.y_stride + x];
					const int u = pl.u[static_cast<ptrdiff_t>(y / 2) * pl.u_stride + x / 2] - 128;
					const int v = pl.v[static_cast<ptrdiff_t>(y / 2) * pl.v_stride + x / 2] - 128;
					sum += static_cast<uint64_t>(l);
					bright += l > 200;
					n++;
					r += std::clamp(l + 1.402 * v, 0.0, 255.0);
					g += std::clamp(l - 0.344 * u - 0.714 * v, 0.0, 255.0);
					b += std::clamp(l + 1.772 * u, 0.0, 255.0);
				}
			}
			const int k = ty * BOARD_AAA_COLUMNS + tx;
			const uint16_t mean = n ? static_cast<uint16_t>(sum * 16 / n) : 0;
			st->ae[k][0] = mean;
			st->ae[k][1] = static_cast<uint16_t>(std::min<uint64_t>(bright, 65535));
			st->ae[k][2] = mean;
			put_cells(cells, static_cast<uint32_t>(r * red * k_awb_scale),
				  static_cast<uint32_t>(g * k_awb_scale), static_cast<uint32_t>(b * blue * k_awb_scale),
				  st->awb[k]);
			st->awb_count[k] = static_cast<uint32_t>(n);
			total += sum;
			count += n;
		}
	const int mean_luma = count ? static_cast<int>(total * 4 / count) : 0;
	st->ae_luma[0] = static_cast<uint16_t>(std::min(mean_luma, 1023));
	/* The high luma follows the gain above its 6 dB default, so a high
	 * scene gain shows an exposure that does not come down. */
	const double boost = std::pow(10.0, (gain_db - 6) / 20.0);
	st->ae_luma[1] = static_cast<uint16_t>(std::min(mean_luma * boost, 1023.0));
	st->cfa_luma = st->ae_luma[0];
	st->ae_target = 400;
	st->frame_time = static_cast<int32_t>(ae[6]);
	st->min_shutter = static_cast<int32_t>(ae[1]);
	st->max_shutter = static_cast<int32_t>(ae[2]);
	st->shutter = st->frame_time;
	st->max_gain_db = static_cast<int32_t>(ae[3]);
	st->gain_db = exposure_gain_db(gain_db, light, ae[3]);
	st->agc_step = sensor_agc_step;
	st->hdr_mode = 0;
}

/* One frame in how many the encoders make: /run/board/video_pace (board/run
 * --video-pace), 1 without it. */
uint64_t video_pace()
{
	unsigned long pace = 1;
	if (FILE *f = fopen("/run/board/video_pace", "re")) {
		if (fscanf(f, "%lu", &pace) != 1 || pace < 1 || pace > 99)
			pace = 1;
		fclose(f);
	}
	return pace;
}

/* Whether stream id keeps its full rate under the pace: listed in
 * /run/board/video_full (board/run --full-stream). */
bool stream_full_rate(int id)
{
	bool full = false;
	if (FILE *f = fopen("/run/board/video_full", "re")) {
		int s;
		while (!full && fscanf(f, "%d", &s) == 1)
			full = s == id;
		fclose(f);
	}
	return full;
}

/* The pace of stream id at fps_num / fps_den frames a second: the board's,
 * but a light stream still makes a frame in every half second, so a reader
 * that waits a second for the next picture (camd's YUV capture) gets one. */
uint64_t stream_pace(int id, int fps_num, int fps_den)
{
	if (stream_full_rate(id))
		return 1;
	const int half_second = fps_den > 0 ? fps_num / (2 * fps_den) : 1;
	return std::min(video_pace(), static_cast<uint64_t>(std::max(1, half_second)));
}

void stream_thread(int id)
{
	char name[16];
	snprintf(name, sizeof(name), "bd_enc%d", id);
	pthread_setname_np(pthread_self(), name);
	std::unique_lock<std::mutex> lk(board_chip_lock());
	stream &s = V.st[id];
	const stream_cfg cfg = s.cfg;
	video_enc_params p{};
	p.codec = cfg.codec;
	p.width = out_width(cfg);
	p.height = out_height(cfg);
	frame_rate(cfg, &p.fps_num, &p.fps_den);
	/* Key frames as often in time at any pace. */
	const uint64_t pace = stream_pace(id, p.fps_num, p.fps_den);
	p.gop = std::max(1, cfg.gop / static_cast<int>(pace));
	p.bc = cfg.bc;
	p.bitrate = cfg.bitrate;
	p.vbr_min = cfg.vbr_min;
	p.vbr_max = cfg.vbr_max;
	p.qp_min = cfg.qp_min;
	p.qp_max = cfg.qp_max;
	p.quality = cfg.quality;
	p.profile = cfg.profile;
	lk.unlock();

	std::string err;
	video_encoder_ptr enc = video_encoder_open(p, &err);
	lk.lock();
	if (!enc) {
		board_journal("boardd", "video stream %d: %s", id, err.c_str());
		finish_thread(id, false);
		return;
	}
	if (V.fault.no_encode && !s.stop_req)
		board_journal("boardd", "video fault no-encode: stream %d stays starting", id);
	V.wake.wait(lk, [&] { return s.stop_req || !V.fault.no_encode; });
	if (s.stop_req) {
		finish_thread(id, false);
		return;
	}
	s.state = IAV_STREAM_STATE_ENCODING;
	s.frame_num = 0;
	s.pts = 0;
	publish_status();
	video_canvas_drawing(id, true);
	board_journal("boardd", "video stream %d encoding %s %dx%d %.2f fps", id, codec_name(cfg.codec), p.width,
		      p.height, static_cast<double>(p.fps_num) / p.fps_den);
	board_notify();

	const auto interval = std::chrono::duration_cast<steady::duration>(
		std::chrono::duration<double>(static_cast<double>(p.fps_den) / p.fps_num));
	auto start = steady::now();
	/* A lighter board skips frames as a busy host would, but on purpose:
	 * the time stamps still follow the clock. */
	uint64_t n = 0;        /* frames since start, for the pace */
	uint64_t produced = 0; /* frames written, for the time stamps */
	video_mask_view mask;
	video_overlay_view overlay;
	std::vector<uint8_t> out;
	video_canvas_picture canvas, stats_pic;
	while (!s.stop_req) {
		auto due = start + interval * static_cast<int64_t>(n);
		if (V.wake.wait_until(lk, due, [&] { return s.stop_req; }))
			break;
		/* Late by a whole frame or more (a busy host): the sensor's frames
		 * meanwhile are lost, as on the chip; no burst to catch up. */
		auto late = steady::now() - due;
		if (late >= interval)
			n += static_cast<uint64_t>(late / interval);
		n += pace;
		bool force = s.force_idr;
		s.force_idr = false;
		mask_view(&mask);
		video_overlay_view_of(id, &overlay);
		video_pattern_args a{};
		a.width = p.width;
		a.height = p.height;
		a.scene_width = cfg.width;
		a.scene_height = cfg.height;
		a.rotate = cfg.rotate;
		a.hflip = cfg.hflip;
		a.vflip = cfg.vflip;
		a.mirror_h = (V.vin_mirror & 1) != 0;
		a.mirror_v = (V.vin_mirror & 2) != 0;
		video_view main_window;
		video_dptz_view(dptz_sizes(), cfg.buffer, &a.view, &main_window);
		a.stream = id;
		a.frame_num = s.frame_num + 1;
		a.seconds = std::chrono::duration<double>(due.time_since_epoch()).count();
		a.light = V.light;
		a.cover = V.cover;
		a.blur = std::max(V.blur, board_lens_blur());
		const bool lens_sharpness = board_lens_active();
		const int gain_db = V.gain_db;
		const std::vector<int64_t> ae_param = mw_value("ae_param");
		const char *cells = V.layout->cells;
		double raw_r = raw_red(), raw_b = raw_blue();
		/* An HDR sensor's statistics are counted after the front end's
		 * white-balance gains (the camera's HDR loop steps on what is left
		 * over); linear statistics see the sensor's raw colour. */
		if (vin_modes[V.vin.row].hdr_mode != 0 && V.wb_mode == 10) {
			raw_r *= V.custom_gain[0] / 1024.0;
			raw_b *= V.custom_gain[2] / 1024.0;
		}
		picture_tint(&a.tint_red, &a.tint_blue);
		a.box = V.box;
		a.box_path = V.box_path;
		a.mask = &mask;
		const bool want_canvas = video_canvas_wanted(id);
		lk.unlock();

		if (want_canvas) {
			if (canvas.width != p.width || canvas.height != p.height)
				canvas.resize(p.width, p.height);
			video_pattern_args ca = a;
			ca.stamp = false;
			video_pattern_draw(canvas.planes(), ca);
		}

		char clock_text[16];
		time_t now = time(nullptr);
		tm t{};
		gmtime_r(&now, &t);
		snprintf(clock_text, sizeof(clock_text), "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
		a.clock_text = clock_text;
		video_pattern_draw(video_encoder_planes(enc.get()), a);
		video_overlay_blend(video_encoder_planes(enc.get()), p.width, p.height, overlay);
		/* The 3A sees the sensor's scene: no stamp, no privacy mask. A
		 * small picture is enough for 16 x 12 tiles. */
		board_aaa_stats stats{};
		if (id == 0) {
			if (stats_pic.width != 320)
				stats_pic.resize(320, 180);
			video_pattern_args sa = a;
			/* The whole scene, small and as the sensor sees it. */
			sa.width = sa.scene_width = 320;
			sa.height = sa.scene_height = 180;
			sa.rotate = false;
			sa.stamp = false;
			sa.mask = nullptr;
			sa.view = video_view{};
			sa.tint_red = sa.tint_blue = 1.0; /* measured before the gains */
			video_pattern_draw(stats_pic.planes(), sa);
			measure_aaa(stats_pic.planes(), 320, 180, gain_db, a.light, raw_r, raw_b, ae_param, cells, &stats);
			if (lens_sharpness)
				board_lens_sharpness(stats_pic.planes(), 320, 180, &stats);
		}
		bool key = false;
		int r = video_encoder_encode(enc.get(), force, &out, &key, &err);

		lk.lock();
		if (r < 0) {
			board_journal("boardd", "video stream %d: %s", id, err.c_str());
			break;
		}
		if (s.stop_req)
			break;
		s.pts = produced * 90000ull * p.fps_den / p.fps_num;
		produced += pace;
		put_frame(id, out, key);
		if (id == 0) {
			stats.seq = V.aaa_stats.seq + 1;
			V.aaa_stats = stats;
			publish_status();
			V.input_frames++;
		}
		if (want_canvas)
			video_canvas_store(id, canvas);
	}
	finish_thread(id, true);
	lk.unlock();
	/* The encoder is freed after the lock is given back. */
	enc.reset();
}

/* ---- starting and stopping streams ---- */

/* Starts stream id. Returns 0 or a negative errno value. Chip lock held. */
long start_stream(board_call &c, int id, std::string *msg)
{
	stream &s = V.st[id];
	if (s.state == IAV_STREAM_STATE_STARTING || s.state == IAV_STREAM_STATE_ENCODING)
		return 0;
	if (s.cfg.codec == 0 || s.cfg.width <= 0 || s.cfg.height <= 0 || !V.vin.configured) {
		*msg += "stream " + std::to_string(id) + " has no format\n";
		return -EPERM;
	}
	if (board_stopping())
		return -EIO;
	/* A thread still ending lets go first. */
	if (s.thread_alive) {
		publish_status();
		int r = board_wait(c, 10000, [&] { return !s.thread_alive; });
		if (r < 0)
			return r;
	}
	s.state = IAV_STREAM_STATE_STARTING;
	s.stop_req = false;
	s.force_idr = false;
	s.thread_alive = true;
	try {
		std::thread(stream_thread, id).detach();
	} catch (const std::system_error &) {
		s.state = IAV_STREAM_STATE_IDLE;
		s.thread_alive = false;
		return -EAGAIN;
	}
	V.state = IAV_STATE_ENCODING;
	board_journal("boardd", "video stream %d start", id);
	return 0;
}

/* Stops the streams of mask and waits until their threads are done. */
long stop_streams(board_call &c, uint32_t mask)
{
	bool any = false;
	for (int id = 0; id < IAV_MAX_STREAMS; id++) {
		stream &s = V.st[id];
		if (!(mask & (1u << id)) || !stream_busy(s))
			continue;
		if (s.state != IAV_STREAM_STATE_IDLE)
			s.state = IAV_STREAM_STATE_STOPPING;
		s.stop_req = true;
		any = true;
		board_journal("boardd", "video stream %d stop", id);
	}
	if (!any)
		return 0;
	V.wake.notify_all();
	publish_status();
	int r = board_wait(c, 10000, [&] {
		for (int id = 0; id < IAV_MAX_STREAMS; id++)
			if ((mask & (1u << id)) && V.st[id].thread_alive)
				return false;
		return true;
	});
	if (V.state == IAV_STATE_ENCODING && !any_stream_busy())
		V.state = IAV_STATE_PREVIEW;
	return r;
}

long go_idle(board_call &c)
{
	long r = stop_streams(c, (1u << IAV_MAX_STREAMS) - 1);
	if (r < 0)
		return r;
	if (V.state != IAV_STATE_IDLE)
		board_journal("boardd", "video idle");
	V.state = IAV_STATE_IDLE;
	return 0;
}

/* ---- tool commands ---- */

struct reply {
	int status = 0;
	std::string text;

	int fail(const std::string &why, int code = 1)
	{
		text += why + "\n";
		status = code;
		return code;
	}
	void addf(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
	{
		char buf[512];
		va_list ap;
		va_start(ap, fmt);
		vsnprintf(buf, sizeof(buf), fmt, ap);
		va_end(ap);
		text += buf;
	}
};

int find_vin_mode(int w, int h, int hdr, int fps)
{
	for (size_t i = 0; i < std::size(vin_modes); i++) {
		const vin_mode_row &m = vin_modes[i];
		if (m.width == w && m.height == h && m.hdr_mode == hdr && m.fps >= fps)
			return static_cast<int>(i);
	}
	return -1;
}

/* Merges a stream's options into cfg; false with a reason when the result
 * cannot be encoded. */
bool merge_stream(const video_cmd_stream &o, stream_cfg &c, std::string *why)
{
	if (o.buffer >= 0)
		c.buffer = o.buffer;
	if (o.codec != VIDEO_CODEC_UNSET) {
		c.codec = o.size.w == 0 || o.size.h == 0 ? 0 : o.codec;
		c.width = c.codec ? o.size.w : 0;
		c.height = c.codec ? o.size.h : 0;
	}
	if (o.rotate >= 0)
		c.rotate = o.rotate;
	if (o.vflip >= 0)
		c.vflip = o.vflip;
	if (o.hflip >= 0)
		c.hflip = o.hflip;
	if (o.ff_num > 0) {
		c.ff_num = o.ff_num;
		c.ff_den = o.ff_den;
	}
	if (o.gop > 0)
		c.gop = o.gop;
	if (o.bc >= 0)
		c.bc = o.bc;
	if (o.bitrate > 0)
		c.bitrate = o.bitrate;
	if (o.vbr_max > 0) {
		c.vbr_min = o.vbr_min;
		c.vbr_max = o.vbr_max;
	}
	if (o.qp_i_max > 0 || o.qp_p_max > 0) {
		c.qp_min = std::min(o.qp_i_min >= 0 ? o.qp_i_min : 51, o.qp_p_min >= 0 ? o.qp_p_min : 51);
		c.qp_max = std::max(o.qp_i_max, o.qp_p_max);
	}
	if (o.quality > 0)
		c.quality = o.quality;
	if (o.profile >= 0)
		c.profile = o.profile;
	if (c.ff_num > c.ff_den) {
		*why = "frame factor above 1";
		return false;
	}
	if (c.codec == 0)
		return true;
	if (c.width < 16 || c.height < 16 || c.width > 4096 || c.height > 4096) {
		*why = "size out of range";
		return false;
	}
	const int align = c.codec == VIDEO_CODEC_MJPEG ? 8 : 2;
	if (c.width % align || c.height % align) {
		*why = std::string("size not a multiple of ") + std::to_string(align);
		return false;
	}
	return true;
}

int cmd_test_encode(board_call &c, std::span<const std::string_view> args, reply &out)
{
	test_encode_cmd cmd;
	std::string err;
	if (video_cmd_parse_test_encode(args, &cmd, &err) < 0)
		return out.fail("test_encode: " + err);
	if (cmd.configures() && V.fault.tool_failures > 0) {
		V.fault.tool_failures--;
		board_journal("boardd", "video fault tool-fail: test_encode fails");
		return out.fail("test_encode: failed");
	}
	/* "--nopreview --idle" stops every stream and leaves the chip idle. A
	 * plain "--idle" leaves encoding streams alone: the chip enters idle
	 * only once nothing encodes (the bitstream reader's recovery then stops
	 * and restarts the streams itself). */
	if (cmd.idle && !cmd.nopreview && any_stream_busy()) {
		board_journal("boardd", "video idle refused: streams are encoding");
		return out.fail("test_encode: streams are encoding; --nopreview --idle stops them");
	}
	if (cmd.idle)
		return go_idle(c) < 0 ? out.fail("test_encode: cannot stop the streams") : 0;
	if (cmd.stop_first >= 0) {
		uint32_t mask = 0;
		for (int i = cmd.stop_first; i <= cmd.stop_last; i++)
			mask |= 1u << i;
		if (stop_streams(c, mask) < 0)
			return out.fail("test_encode: cannot stop the streams");
	}

	/* Settings are checked on copies and take effect all together. */
	vin_state vin = V.vin;
	buffer_cfg buf[VIDEO_CMD_BUFFERS];
	std::copy(std::begin(V.buf), std::end(V.buf), buf);
	stream_cfg st[VIDEO_CMD_STREAMS];
	for (int i = 0; i < VIDEO_CMD_STREAMS; i++)
		st[i] = V.st[i].cfg;
	bool layout = cmd.vin_given || cmd.vin_fps > 0 || cmd.enc_mode >= 0;
	for (const video_cmd_buffer &b : cmd.buf)
		layout = layout || b.type != VIDEO_BTYPE_UNSET || b.size.given() || b.max.given() || b.in.given() ||
			 b.offset.given() || b.lens_warp >= 0;
	if (layout && any_stream_busy())
		return out.fail("test_encode: buffers cannot change while streams encode");
	if (cmd.vin_given || cmd.vin_fps > 0) {
		if (cmd.vin_decoder)
			return out.fail("test_encode: no decoder input on this board");
		const vin_mode_row &cur = vin_modes[vin.row];
		int w = cmd.vin.given() ? cmd.vin.w : cur.width;
		int h = cmd.vin.given() ? cmd.vin.h : cur.height;
		int hdr = cmd.hdr_mode > 0 ? IAV_VIN_HDR_2X : IAV_VIN_HDR_LINEAR;
		int fps = cmd.vin_fps > 0 ? cmd.vin_fps : cur.fps;
		int row = find_vin_mode(w, h, hdr, fps);
		if (row < 0)
			return out.fail("test_encode: " + std::string(sensor_name) + " has no mode " + std::to_string(w) +
					"x" + std::to_string(h) + " " + std::to_string(fps) + " fps" +
					(hdr ? " HDR" : ""));
		vin = vin_state{row, fps, true};
	}
	for (int i = 0; i < VIDEO_CMD_BUFFERS; i++) {
		const video_cmd_buffer &b = cmd.buf[i];
		if (b.type != VIDEO_BTYPE_UNSET)
			buf[i].type = b.type;
		if (b.size.given()) {
			buf[i].width = b.size.w;
			buf[i].height = b.size.h;
		}
		if (b.max.given()) {
			buf[i].max_w = b.max.w;
			buf[i].max_h = b.max.h;
		}
		if (b.in.given()) {
			buf[i].in.w = b.in.w;
			buf[i].in.h = b.in.h;
		}
		if (b.offset.given()) {
			buf[i].in.x = b.offset.w;
			buf[i].in.y = b.offset.h;
		}
		/* A new encode mode sets the buffers up afresh: no warp unless
		 * asked again. */
		if (b.lens_warp >= 0 || cmd.enc_mode >= 0)
			buf[i].lens_warp = b.lens_warp > 0;
	}
	for (int i = 0; i < VIDEO_CMD_STREAMS; i++) {
		const video_cmd_stream &o = cmd.st[i];
		if (!o.configures())
			continue;
		if (stream_busy(V.st[i]))
			return out.fail(std::string("test_encode: stream ") + stream_letters[i] + " is encoding");
		std::string why;
		if (!merge_stream(o, st[i], &why))
			return out.fail(std::string("test_encode: stream ") + stream_letters[i] + ": " + why);
	}

	/* Commit. */
	if (layout) {
		const vin_mode_row &m = vin_modes[vin.row];
		V.vin = vin;
		if (cmd.enc_mode >= 0)
			V.enc_mode = cmd.enc_mode;
		std::copy(std::begin(buf), std::end(buf), V.buf);
		video_dptz_initial init[IAV_SRC_BUFFER_COUNT];
		for (int i = 0; i < VIDEO_CMD_BUFFERS; i++)
			init[i] = buf[i].in;
		video_dptz_layout(dptz_sizes(), init);
		if (V.state == IAV_STATE_IDLE)
			V.state = IAV_STATE_PREVIEW;
		board_journal("boardd", "video vin %s %dx%d %d fps %s, main buffer %dx%d", sensor_name, m.width,
			      m.height, vin.fps, m.hdr_mode ? "hdr" : "linear", buf[0].width, buf[0].height);
	}
	for (int i = 0; i < VIDEO_CMD_STREAMS; i++) {
		if (!cmd.st[i].configures())
			continue;
		V.st[i].cfg = st[i];
		const stream_cfg &s = st[i];
		int num, den;
		frame_rate(s, &num, &den);
		board_journal("boardd",
			      "video stream %d format %s %dx%d rotate %d vflip %d hflip %d, %.2f fps, gop %d, %s %lld, "
			      "quality %d",
			      i, codec_name(s.codec), s.width, s.height, s.rotate, s.vflip, s.hflip,
			      static_cast<double>(num) / den, s.gop,
			      s.bc ? "vbr" : "cbr", static_cast<long long>(s.bc ? s.vbr_max : s.bitrate), s.quality);
	}
	for (int i = 0; i < VIDEO_CMD_STREAMS; i++) {
		if (!cmd.st[i].start)
			continue;
		std::string msg;
		long r = start_stream(c, i, &msg);
		if (r < 0)
			return out.fail("test_encode: cannot start stream " + std::string(1, stream_letters[i]) + ": " +
					(msg.empty() ? strerror(static_cast<int>(-r)) : msg));
	}
	return 0;
}

int cmd_test_vin(std::span<const std::string_view> args, reply &out)
{
	test_vin_cmd cmd;
	std::string err;
	if (video_cmd_parse_test_vin(args, &cmd, &err) < 0)
		return out.fail(err);
	V.vin_mirror = cmd.mirror;
	board_journal("boardd", "video vin mirror %d", cmd.mirror);
	return 0;
}

int cmd_test_vout(std::span<const std::string_view> args, reply &out)
{
	test_vout_cmd cmd;
	std::string err;
	if (video_cmd_parse_test_vout(args, &cmd, &err) < 0)
		return out.fail(err);
	V.cvbs = cmd.cvbs;
	V.vout_flip = cmd.flip;
	board_journal("boardd", "video vout cvbs %di flip %d", cmd.cvbs, cmd.flip);
	return 0;
}

/* The colour goes to the mask item, pending and in force, as the vendor's
 * tool sets it on the chip; the edit frame is drawn over the picture. */
int cmd_test_privacymask(std::span<const std::string_view> args, reply &out)
{
	test_privacymask_cmd cmd;
	std::string err;
	if (video_cmd_parse_test_privacymask(args, &cmd, &err) < 0)
		return out.fail(err);
	if (cmd.disable) {
		V.frame = false;
		board_journal("boardd", "video privacy mask edit frame off");
	} else if (cmd.colour()) {
		for (uint8_t *item : {V.pm_pending, V.pm_active}) {
			item[IAV_PM_DATA_Y] = static_cast<uint8_t>(cmd.Y);
			item[IAV_PM_DATA_U] = static_cast<uint8_t>(cmd.U);
			item[IAV_PM_DATA_V] = static_cast<uint8_t>(cmd.V);
		}
		board_journal("boardd", "video privacy mask colour %d %d %d", cmd.Y, cmd.U, cmd.V);
	} else {
		V.frame = true;
		V.frame_x = cmd.x;
		V.frame_y = cmd.y;
		V.frame_w = cmd.w;
		V.frame_h = cmd.h;
		board_journal("boardd", "video privacy mask edit frame %d %d %dx%d", cmd.x, cmd.y, cmd.w, cmd.h);
	}
	return 0;
}

int cmd_test_tuning(std::span<const std::string_view> args, reply &out)
{
	if (args.size() != 1 || args[0] != "-a")
		return out.fail("usage: test_tuning -a");
	V.tuning = true;
	board_journal("boardd", "video tuning tool holds the image pipeline%s", V.aaa ? " (3A still running)" : "");
	return 0;
}

int cmd_resetvin(board_call &c, std::span<const std::string_view> args, reply &out)
{
	int64_t n;
	if (args.size() != 1 || !video_cmd_number(args[0], 0, 0, &n))
		return out.fail("usage: resetvin 0");
	if (go_idle(c) < 0)
		return out.fail("resetvin: cannot stop the streams");
	board_journal("boardd", "video vin reset");
	return 0;
}

int cmd_mw(std::span<const std::string_view> args, reply &out)
{
	if (args.size() == 2 && args[0] == "set_bin_extern_name") {
		if (args[1].empty() || args[1].size() > 31 || args[1].find('/') != std::string_view::npos)
			return out.fail("mw: bad adjustment file name");
		V.bin_name = std::string(args[1]);
		board_journal("boardd", "mw set_bin_extern_name %s", V.bin_name.c_str());
		return 0;
	}
	if (args.size() == 1 && args[0] == "start_aaa") {
		if (V.aaa)
			return out.fail("mw: 3A already running");
		V.aaa = true;
		board_journal("boardd", "mw start_aaa%s%s", V.bin_name.empty() ? "" : " with ", V.bin_name.c_str());
		return 0;
	}
	if (args.size() == 1 && args[0] == "stop_aaa") {
		V.aaa = false;
		board_journal("boardd", "mw stop_aaa");
		return 0;
	}
	int64_t n[4];
	if (args.size() == 2 && args[0] == "set_ae_speed" && video_cmd_number(args[1], 0, 255, &n[0])) {
		board_journal("boardd", "img_set_ae_speed %d", static_cast<int>(n[0]));
		return 0;
	}
	if (args.size() == 5 && args[0] == "set_ce_boost" && video_cmd_number(args[1], 0, 255, &n[0]) &&
	    video_cmd_number(args[2], 0, 255, &n[1]) && video_cmd_number(args[3], 0, 255, &n[2]) &&
	    video_cmd_number(args[4], 0, 255, &n[3])) {
		board_journal("boardd", "img_set_ce_boost_cntl %d %d %d %d", static_cast<int>(n[0]),
			      static_cast<int>(n[1]), static_cast<int>(n[2]), static_cast<int>(n[3]));
		return 0;
	}
	if (args.size() == 2 && video_cmd_number(args[1], 0, 255, &n[0]) &&
	    (args[0] == "enable_awb" || args[0] == "set_awb_method" || args[0] == "set_white_balance_mode")) {
		int &field = args[0] == "enable_awb" ? V.awb_enable : args[0] == "set_awb_method" ? V.awb_method : V.wb_mode;
		field = static_cast<int>(n[0]);
		board_journal("boardd", "mw %s %d", std::string(args[0]).c_str(), field);
		return 0;
	}
	if (args.size() == 4 && args[0] == "set_awb_custom_gain" && video_cmd_number(args[1], 0, 65535, &n[0]) &&
	    video_cmd_number(args[2], 0, 65535, &n[1]) && video_cmd_number(args[3], 0, 65535, &n[2])) {
		for (int i = 0; i < 3; i++)
			V.custom_gain[i] = static_cast<uint32_t>(n[i]);
		board_journal("boardd", "mw set_awb_custom_gain %u %u %u", V.custom_gain[0], V.custom_gain[1],
			      V.custom_gain[2]);
		return 0;
	}
	if (args.size() == 2 && args[0] == "get_wb_gain" &&
	    (args[1] == "manual" || args[1] == "frontend" || args[1] == "beforece")) {
		/* The kernel's front end runs the gains in force, 65536 = 1.0. */
		const uint32_t *g = V.wb_mode == 10 ? V.custom_gain : V.manual_gain;
		if (args[1] == "manual")
			out.addf("%u %u %u\n", V.manual_gain[0], V.manual_gain[1], V.manual_gain[2]);
		else if (args[1] == "beforece")
			out.addf("%u %u %u\n", g[0] << 2, g[1] << 2, g[2] << 2);
		else
			out.addf("%u %u %u\n", g[0] << 6, g[1] << 6, g[2] << 6);
		return 0;
	}
	/* "mw set NAME V..." / "mw get NAME": the image parameters. */
	if (args.size() >= 2 && args[0] == "set") {
		const mw_value_row *row = mw_value_find(args[1]);
		if (!row || args.size() != row->count + 2)
			return out.fail("mw set: unknown parameter or wrong value count");
		std::vector<int64_t> values(row->count);
		for (size_t i = 0; i < row->count; i++)
			if (!video_cmd_number(args[i + 2], row->low, row->high, &values[i]))
				return out.fail("mw set: value out of range");
		mw_value(row->name) = values;
		std::string text;
		for (int64_t v : values)
			text += " " + std::to_string(v);
		board_journal("boardd", "mw set_%s%s", row->name, text.c_str());
		return 0;
	}
	if (args.size() == 2 && args[0] == "get") {
		if (V.fault.mw_get_failures > 0) {
			V.fault.mw_get_failures--;
			board_journal("boardd", "video fault mw-get-fail: mw get %.*s fails", static_cast<int>(args[1].size()),
				      args[1].data());
			return out.fail("mw get: read failed");
		}
		if (args[1] == "awb_method" || args[1] == "white_balance_mode") {
			out.addf("%d\n", args[1] == "awb_method" ? V.awb_method : V.wb_mode);
			return 0;
		}
		if (!mw_value_find(args[1]))
			return out.fail("mw get: unknown parameter");
		std::string text;
		for (int64_t v : mw_value(args[1]))
			text += (text.empty() ? "" : " ") + std::to_string(v);
		out.addf("%s\n", text.c_str());
		return 0;
	}
	if (args.size() == 1 && args[0] == "awb_state") {
		out.addf("enable %d\nmethod %d\nmode %d\ncustom %u %u %u\nmanual %u %u %u\n", V.awb_enable,
			 V.awb_method, V.wb_mode, V.custom_gain[0], V.custom_gain[1], V.custom_gain[2],
			 V.manual_gain[0], V.manual_gain[1], V.manual_gain[2]);
		return 0;
	}
	return out.fail("usage: mw set_bin_extern_name NAME | start_aaa | stop_aaa | set_ae_speed N | "
			"set_ce_boost A B C D | enable_awb N | set_awb_method N | set_white_balance_mode N | "
			"set_awb_custom_gain R G B | get_wb_gain manual|frontend|beforece | awb_state | "
			"set NAME V... | get NAME");
}

void show_faults(reply &out)
{
	const faults &f = V.fault;
	auto which = [](int s) { return s == -2 ? std::string("off") : s == -1 ? std::string("any") : std::to_string(s); };
	out.addf("corrupt-frame-start %s\nframe-gap %s\ndesc-error %d\ntool-fail %d\nmw-get-fail %d\nno-encode %s\n",
		 which(f.corrupt_stream).c_str(), which(f.gap_stream).c_str(), f.desc_errors, f.tool_failures,
		 f.mw_get_failures, f.no_encode ? "on" : "off");
}

int cmd_fault(std::span<const std::string_view> args, reply &out)
{
	faults &f = V.fault;
	const char *usage = "usage: fault [corrupt-frame-start [STREAM] | frame-gap [STREAM] | desc-error [N] | "
			    "tool-fail [N] | mw-get-fail [N] | no-encode on|off | clear]";
	int64_t n = -1;
	if (args.empty()) {
		show_faults(out);
		return 0;
	}
	std::string_view kind = args[0];
	bool has_arg = args.size() == 2;
	if (args.size() > 2)
		return out.fail(usage, 2);
	if (kind == "corrupt-frame-start" || kind == "frame-gap") {
		if (has_arg && !video_cmd_number(args[1], 0, IAV_MAX_STREAMS - 1, &n))
			return out.fail(usage, 2);
		(kind == "frame-gap" ? f.gap_stream : f.corrupt_stream) = static_cast<int>(n);
	} else if (kind == "desc-error" || kind == "tool-fail" || kind == "mw-get-fail") {
		n = 1;
		if (has_arg && !video_cmd_number(args[1], 0, 1000, &n))
			return out.fail(usage, 2);
		(kind == "desc-error" ? f.desc_errors : kind == "tool-fail" ? f.tool_failures : f.mw_get_failures) =
			static_cast<int>(n);
	} else if (kind == "no-encode" && has_arg && (args[1] == "on" || args[1] == "off")) {
		f.no_encode = args[1] == "on";
		V.wake.notify_all();
	} else if (kind == "clear" && !has_arg) {
		f = faults{};
		V.wake.notify_all();
	} else {
		return out.fail(usage, 2);
	}
	board_journal("boardd", "video fault %.*s%s%.*s", static_cast<int>(kind.size()), kind.data(), has_arg ? " " : "",
		      has_arg ? static_cast<int>(args[1].size()) : 0, has_arg ? args[1].data() : "");
	return 0;
}

int cmd_scene(std::span<const std::string_view> args, reply &out)
{
	const char *usage =
		"usage: scene [box on|off|still X Y|region X0 Y0 X1 Y1 | light 0-100 | cover on|off | blur 0-10 | gain DB"
		" | cast R% B%]";
	if (args.empty()) {
		out.addf("box %s\nlight %d\ncover %s\nblur %d\ngain %d\ncast %d %d\n", V.box ? "on" : "off", V.light,
			 V.cover ? "on" : "off", V.blur, V.gain_db, V.cast_red, V.cast_blue);
		return 0;
	}
	int64_t cast[2];
	if (args.size() == 3 && args[0] == "cast" && video_cmd_number(args[1], 10, 400, &cast[0]) &&
	    video_cmd_number(args[2], 10, 400, &cast[1])) {
		V.cast_red = static_cast<int>(cast[0]);
		V.cast_blue = static_cast<int>(cast[1]);
		board_journal("boardd", "video scene cast %d %d", V.cast_red, V.cast_blue);
		return 0;
	}
	int64_t n;
	if (args.size() >= 2 && args[0] == "box" && args[1] != "on" && args[1] != "off") {
		std::string why;
		if (video_box_path_parse(args.subspan(1), &V.box_path, &why) < 0)
			return out.fail(why, 2);
		V.box = true;
		std::string words;
		for (std::string_view w : args)
			words += " " + std::string(w);
		board_journal("boardd", "video scene%s", words.c_str());
		return 0;
	}
	if (args.size() == 2 && args[0] == "box" && (args[1] == "on" || args[1] == "off")) {
		V.box = args[1] == "on";
		V.box_path = video_box_path{};
	} else if (args.size() == 2 && args[0] == "light" && video_cmd_number(args[1], 0, 100, &n))
		V.light = static_cast<int>(n);
	else if (args.size() == 2 && args[0] == "cover" && (args[1] == "on" || args[1] == "off"))
		V.cover = args[1] == "on";
	else if (args.size() == 2 && args[0] == "blur" && video_cmd_number(args[1], 0, 10, &n))
		V.blur = static_cast<int>(n);
	else if (args.size() == 2 && args[0] == "gain" && video_cmd_number(args[1], 0, 72, &n))
		V.gain_db = static_cast<int>(n);
	else
		return out.fail(usage, 2);
	board_journal("boardd", "video scene %.*s %.*s", static_cast<int>(args[0].size()), args[0].data(),
		      static_cast<int>(args[1].size()), args[1].data());
	return 0;
}

/* sensor [layout NAME]: the sensor's colour-filter layout; a sensor is
 * swapped only while no stream runs. */
int cmd_sensor(std::span<const std::string_view> args, reply &out)
{
	if (args.empty()) {
		out.addf("layout %s\nbayer %u\n", V.layout->cells, V.layout->bayer_code);
		return 0;
	}
	const sensor_layout_row *row = nullptr;
	for (const sensor_layout_row &l : sensor_layouts)
		if (args.size() == 2 && args[0] == "layout" && args[1] == l.cells)
			row = &l;
	if (!row)
		return out.fail("usage: sensor [layout RGGB|BGGR|GRBG|GBRG]", 2);
	if (any_stream_busy())
		return out.fail("sensor: streams are running");
	V.layout = row;
	board_journal("boardd", "video sensor layout %s", row->cells);
	return 0;
}

/* osd dump STREAM FILE: the stream's overlay as a PNG picture. */
int cmd_osd(std::span<const std::string_view> args, reply &out)
{
	const char *usage = "usage: osd dump STREAM FILE.png";
	int64_t n = 0;
	if (args.size() != 3 || args[0] != "dump" || !video_cmd_number(args[1], 0, 3, &n) || args[2].empty() ||
	    args[2][0] != '/')
		return out.fail(usage, 2);
	const stream_cfg &c = V.st[n].cfg;
	std::string why, path(args[2]);
	long visible = 0;
	if (video_overlay_dump(static_cast<int>(n), c.codec ? out_width(c) : 0, c.codec ? out_height(c) : 0,
			       path.c_str(), &visible, &why) != 0)
		return out.fail("osd dump: " + why);
	out.addf("stream %d: %ld visible pixels\n", static_cast<int>(n), visible);
	return 0;
}

long do_command(board_call &c, std::vector<uint8_t> &arg)
{
	if (arg.size() != sizeof(board_video_command))
		return -EINVAL;
	auto *cmd = reinterpret_cast<board_video_command *>(arg.data());
	reply out;
	std::vector<std::string_view> words;
	std::string err;
	if (cmd->len > sizeof(cmd->text) ||
	    video_cmd_split({cmd->text, cmd->len}, &words, &err) < 0 || words.empty()) {
		out.fail("bad command: " + err, 2);
	} else {
		std::string_view tool = words[0];
		std::span<const std::string_view> args(words.data() + 1, words.size() - 1);
		if (tool == "test_encode")
			cmd_test_encode(c, args, out);
		else if (tool == "test_vin")
			cmd_test_vin(args, out);
		else if (tool == "test_vout")
			cmd_test_vout(args, out);
		else if (tool == "test_tuning")
			cmd_test_tuning(args, out);
		else if (tool == "test_privacymask")
			cmd_test_privacymask(args, out);
		else if (tool == "resetvin")
			cmd_resetvin(c, args, out);
		else if (tool == "mw")
			cmd_mw(args, out);
		else if (tool == "fault")
			cmd_fault(args, out);
		else if (tool == "scene")
			cmd_scene(args, out);
		else if (tool == "canvas")
			out.status = video_canvas_command(c, args, &out.text);
		else if (tool == "osd")
			cmd_osd(args, out);
		else if (tool == "sensor")
			cmd_sensor(args, out);
		else if (tool == "lens")
			out.status = board_lens_command(args, &out.text);
		else
			out.fail("unknown command " + std::string(tool), 2);
	}
	cmd->status = out.status;
	size_t n = std::min(out.text.size(), sizeof(cmd->reply) - 1);
	memcpy(cmd->reply, out.text.data(), n);
	cmd->reply[n] = '\0';
	return 0;
}

/* ---- driver requests ---- */

template <typename T> T take(const std::vector<uint8_t> &arg)
{
	T v{};
	memcpy(&v, arg.data(), std::min(sizeof(T), arg.size()));
	return v;
}

template <typename T> void give(std::vector<uint8_t> &arg, const T &v)
{
	arg.resize(std::max(arg.size(), sizeof(T)));
	memcpy(arg.data(), &v, sizeof(T));
}

long query_info(std::vector<uint8_t> &arg)
{
	auto q = take<iav_query_info>(arg);
	if (q.item == IAV_INFO_STREAM) {
		int id = q.stream.stream_id;
		if (id < 0 || id >= IAV_MAX_STREAMS)
			return -EINVAL;
		q.stream = stream_info(id);
	} else if (q.item == IAV_INFO_MASK_GRID) {
		if (q.mask_grid.chan_id != 0) /* one channel on this board */
			return -EINVAL;
		q.mask_grid = mask_grid();
	} else {
		return -EINVAL;
	}
	give(arg, q);
	return 0;
}

long query_desc(board_call &c, std::vector<uint8_t> &arg)
{
	auto q = take<iav_query_desc>(arg);
	if (q.item == IAV_DESC_CANVAS)
		return video_canvas_query_desc(c, arg);
	if (q.item != IAV_DESC_FRAME)
		return -EINVAL;
	int want = q.frame.stream_id;
	if (want < -1 || want >= IAV_MAX_STREAMS)
		return -EINVAL;
	if (V.fault.desc_errors > 0) {
		V.fault.desc_errors--;
		board_journal("boardd", "video fault desc-error: descriptor query fails");
		return -EIO;
	}
	auto *f = static_cast<iav_file *>(c.file->priv);
	if (!f->positioned) {
		f->next_seq = V.next_seq;
		f->positioned = true;
	}
	const desc_entry *found = nullptr;
	bool nothing_coming = false;
	auto ready = [&] {
		if (!V.ring.empty() && f->next_seq < V.ring.front().seq)
			f->next_seq = V.ring.front().seq;
		for (const desc_entry &e : V.ring) {
			if (e.seq < f->next_seq)
				continue;
			f->next_seq = e.seq + 1;
			if (want == -1 || e.d.stream_id == want) {
				found = &e;
				return true;
			}
		}
		nothing_coming = !any_stream_busy();
		return nothing_coming;
	};
	int timeout = q.timeout_ms ? static_cast<int>(std::min<uint32_t>(q.timeout_ms, 600000)) : 1000;
	if (c.file->flags & O_NONBLOCK)
		timeout = 0;
	publish_status();
	int r = board_wait(c, timeout, ready);
	if (r == -ETIMEDOUT || (r == 0 && !found))
		return -EAGAIN;
	if (r < 0)
		return r;
	q.frame = found->d;
	give(arg, q);
	return 0;
}

long set_stream_config(const std::vector<uint8_t> &arg)
{
	auto cfg = take<iav_stream_cfg>(arg);
	if (cfg.stream_id < 0 || cfg.stream_id >= IAV_MAX_STREAMS)
		return -EINVAL;
	stream &s = V.st[cfg.stream_id];
	if (cfg.item != IAV_STMCFG_H264_FORCE_IDR && cfg.item != IAV_STMCFG_H265_FORCE_IDR)
		return -EINVAL;
	int codec = cfg.item == IAV_STMCFG_H264_FORCE_IDR ? VIDEO_CODEC_H264 : VIDEO_CODEC_H265;
	if (s.cfg.codec != codec)
		return -EINVAL;
	if (s.state != IAV_STREAM_STATE_ENCODING)
		return -EPERM;
	s.force_idr = true;
	board_journal("boardd", "video stream %d force IDR", cfg.stream_id);
	return 0;
}

long video_proc(uint64_t request, std::vector<uint8_t> &arg)
{
	auto vp = take<iav_video_proc>(arg);
	if (vp.item == IAV_VIDEO_PROC_DPTZ) {
		long r = video_dptz_proc(dptz_sizes(), request, vp);
		if (r == 0 && request == IAV_IOC_GET_VIDEO_PROC) {
			/* A channel that rotates puts the main buffer out turned. */
			iav_dptz_window w = iav_dptz_get(vp);
			if (w.buf_id == 0 && (channel_turn() & IAV_CHAN_ROTATE)) {
				std::swap(w.output_width, w.output_height);
				iav_dptz_put(vp, w);
			}
			give(arg, vp);
		}
		return r;
	}
	if (vp.item == IAV_VIDEO_PROC_CHAN_RAW) {
		/* The one channel captures the whole input. */
		iav_chan_raw r = iav_chan_raw_get(vp);
		if (request != IAV_IOC_GET_VIDEO_PROC || !V.vin.configured || r.chan_id != 0)
			return -EINVAL;
		r.width = static_cast<uint32_t>(vin_modes[V.vin.row].width);
		r.height = static_cast<uint32_t>(vin_modes[V.vin.row].height);
		iav_chan_raw_put(vp, r);
		give(arg, vp);
		return 0;
	}
	if (vp.item != IAV_VIDEO_PROC_PRIVACY_MASK)
		return -EINVAL;
	if (request == IAV_IOC_GET_VIDEO_PROC) {
		memcpy(vp.data, V.pm_pending, sizeof(vp.data));
		give(arg, vp);
	} else {
		memcpy(V.pm_pending, vp.data, sizeof(vp.data));
	}
	return 0;
}

long apply_video_proc(uint64_t mask)
{
	constexpr uint64_t pm_bit = uint64_t{1} << IAV_VIDEO_PROC_PRIVACY_MASK;
	constexpr uint64_t dptz_bit = uint64_t{1} << IAV_VIDEO_PROC_DPTZ;
	if (mask & ~(pm_bit | dptz_bit))
		return -EINVAL;
	if (mask & dptz_bit)
		video_dptz_apply(dptz_sizes());
	if (mask & pm_bit) {
		bool was = V.pm_active[IAV_PM_DATA_ENABLE] != 0;
		memcpy(V.pm_active, V.pm_pending, sizeof(V.pm_active));
		bool now = V.pm_active[IAV_PM_DATA_ENABLE] != 0;
		if (was != now)
			board_journal("boardd", "video privacy mask %s", now ? "on" : "off");
	}
	return 0;
}

long vin_videoinfo(std::vector<uint8_t> &arg)
{
	auto vi = take<iav_vin_videoinfo>(arg);
	if (vi.vsrc_id != 0)
		return -EINVAL;
	if (vi.mode == 0) {
		if (vi.hdr_mode != 0 || vi.bits != 0)
			return -EINVAL;
		const vin_mode_row &m = vin_modes[V.vin.row];
		vi.width = m.width;
		vi.height = m.height;
		vi.hdr_mode = m.hdr_mode;
		vi.bits = m.bits;
		vi.frame_interval = IAV_FPS_UNIT / static_cast<uint32_t>(V.vin.fps);
		vi.format = IAV_VIN_FORMAT_RAW;
		give(arg, vi);
		return 0;
	}
	for (const vin_mode_row &m : vin_modes) {
		if (m.mode == vi.mode && m.hdr_mode == vi.hdr_mode && m.bits == vi.bits) {
			vi.width = m.width;
			vi.height = m.height;
			vi.frame_interval = IAV_FPS_UNIT / static_cast<uint32_t>(m.fps);
			give(arg, vi);
			return 0;
		}
	}
	return -EINVAL;
}

long vin_aaa_info(std::vector<uint8_t> &arg)
{
	auto ai = take<iav_vin_aaa_info>(arg);
	if (ai.vsrc_id != 0)
		return -EINVAL;
	ai.sensor_id = sensor_id;
	ai.bayer_pattern = V.layout->bayer_code;
	ai.agc_step = sensor_agc_step;
	ai.hdr_mode = vin_modes[V.vin.row].hdr_mode;
	ai.hdr_option = 0;
	give(arg, ai);
	return 0;
}

long driver_request(board_call &c, uint64_t request, uint64_t value, std::vector<uint8_t> &arg)
{
	switch (request) {
	case BOARD_VIDEO_IOC_COMMAND:
		return do_command(c, arg);
	case IAV_IOC_GET_STATE:
		give(arg, static_cast<int32_t>(V.state));
		return 0;
	case BOARD_VIDEO_IOC_AAA_STATS:
		give(arg, V.aaa_stats);
		return 0;
	case IAV_IOC_START_ENCODE: {
		if (value == 0 || value >> IAV_MAX_STREAMS)
			return -EINVAL;
		std::string msg;
		for (int id = 0; id < IAV_MAX_STREAMS; id++) {
			if (!(value & (1u << id)))
				continue;
			long r = start_stream(c, id, &msg);
			if (r < 0)
				return r;
		}
		return 0;
	}
	case IAV_IOC_STOP_ENCODE:
		if (value == 0 || value >> IAV_MAX_STREAMS)
			return -EINVAL;
		return stop_streams(c, static_cast<uint32_t>(value));
	case IAV_IOC_QUERY_MEMBLOCK: {
		auto mb = take<iav_memblock>(arg);
		if (mb.id == IAV_MEMBLOCK_BITSTREAM) {
			mb.offset = 0;
			mb.length = bs_length;
		} else if (mb.id == IAV_MEMBLOCK_PRIVACY_MASK) {
			mb.offset = pm_offset;
			mb.length = pm_length;
		} else if (mb.id == IAV_MEMBLOCK_WARP) {
			mb.offset = warp_offset;
			mb.length = warp_length;
		} else if (mb.id == IAV_MEMBLOCK_OVERLAY) {
			mb.offset = video_overlay_offset;
			mb.length = video_overlay_length;
		} else if (long r = video_canvas_memblock(mb); r < 0) {
			return r;
		}
		give(arg, mb);
		return 0;
	}
	case IAV_IOC_QUERY_INFO:
		return query_info(arg);
	case IAV_IOC_QUERY_DESC:
		return query_desc(c, arg);
	case IAV_IOC_SET_STREAM_CONFIG:
		return set_stream_config(arg);
	case IAV_IOC_GET_VIDEO_PROC:
	case IAV_IOC_CFG_VIDEO_PROC:
		return video_proc(request, arg);
	case IAV_IOC_APPLY_VIDEO_PROC:
		return apply_video_proc(value);
	case IAV_IOC_VIN_GET_DEVINFO: {
		auto di = take<iav_vin_devinfo>(arg);
		if (di.vsrc_id != 0)
			return -EINVAL;
		di.dev_id = 0;
		di.dev_type = IAV_VIN_SENSOR;
		memset(di.name, 0, sizeof(di.name));
		strncpy(di.name, sensor_name, sizeof(di.name) - 1);
		give(arg, di);
		return 0;
	}
	case IAV_IOC_VIN_GET_VIDEOINFO:
		return vin_videoinfo(arg);
	case IAV_IOC_VIN_GET_AAAINFO:
		return vin_aaa_info(arg);
	case IAV_IOC_SET_OVERLAY_INSERT:
		return video_overlay_set_insert(take<iav_overlay_insert>(arg));
	case IAV_IOC_SYNC_CACHE_MEM_PART:
		return video_overlay_sync(take<iav_mem_part_sync>(arg));
	case IAV_IOC_VIN_GET_FPS: {
		auto vf = take<iav_vin_fps>(arg);
		if (vf.vsrc_id != 0)
			return -EINVAL;
		vf.frame_interval = IAV_FPS_UNIT / static_cast<uint32_t>(V.vin.fps);
		give(arg, vf);
		return 0;
	}
	case IAV_IOC_GET_SYSTEM_RESOURCE: {
		/* The canvases' part, then the buffers' part. */
		long r = video_canvas_ioctl(c, request, arg, V.vin.configured ? 1 : 0);
		if (r == 0) {
			auto res = take<iav_system_resource>(arg);
			video_dptz_resource(dptz_sizes(), &res);
			/* One channel on the sensor, turned as the mode turns it; its
			 * statistics settings are the defaults (all zero). */
			for (int i = 0; i < IAV_MAX_CHANNELS; i++)
				res.chan[i] = iav_chan_resource{};
			if (res.chan_num > 0) {
				res.chan[0].vsrc_id = 0;
				res.chan[0].flags = static_cast<uint8_t>(channel_turn());
			}
			res.stats_mode = 0;
			res.stats_word = 0;
			give(arg, res);
		}
		return r;
	}
	case IAV_IOC_QUERY_ENC_MODE_CAP: {
		auto m = take<iav_enc_mode_cap>(arg);
		if (m.encode_mode != IAV_ENCODE_CURRENT_MODE)
			return -EINVAL;
		m.encode_mode = static_cast<uint32_t>(V.enc_mode);
		give(arg, m);
		return 0;
	}
	case IAV_IOC_QUERY_WARP: {
		auto w = take<iav_warp_state>(arg);
		if (w.chan_id != 0)
			return -EINVAL;
		w.dewarp = dewarping() ? 1 : 0;
		give(arg, w);
		return 0;
	}
	default:
		if (long r = video_dptz_ioctl(request, arg); r != -ENOTTY)
			return r;
		return video_canvas_ioctl(c, request, arg, V.vin.configured ? 1 : 0);
	}
}

/* ---- the device ---- */

long video_ioctl(board_call &c, uint64_t request, uint64_t value, std::vector<uint8_t> &arg)
{
	long r = driver_request(c, request, value, arg);
	publish_status();
	return r;
}

int video_open(board_call &c, const char *, int)
{
	int r = make_memory();
	if (r < 0)
		return r;
	int overlay_fd;
	r = video_overlay_memory(&overlay_fd);
	if (r < 0)
		return r;
	c.file->priv = new iav_file;
	return 0;
}

void video_release(board_file *f)
{
	video_canvas_release(f);
	delete static_cast<iav_file *>(f->priv);
	f->priv = nullptr;
}

int video_mmap(board_call &, uint64_t offset, uint64_t length, int, board_map *out)
{
	if (offset % 4096)
		return -EINVAL;
	if (offset < 2 * bs_length && length <= 2 * bs_length - offset) {
		*out = board_map{V.bs_fd, offset};
		return 0;
	}
	if (offset >= pm_offset && offset - pm_offset < pm_length && length <= pm_length - (offset - pm_offset)) {
		*out = board_map{V.pm_fd, offset - pm_offset};
		return 0;
	}
	if (offset == BOARD_VIDEO_STATUS_OFFSET && length <= BOARD_VIDEO_STATUS_LENGTH && V.status) {
		*out = board_map{V.status_fd, 0};
		return 0;
	}
	if (offset >= warp_offset && offset - warp_offset < warp_length &&
	    length <= warp_length - (offset - warp_offset)) {
		*out = board_map{V.warp_fd, offset - warp_offset};
		return 0;
	}
	int overlay_fd;
	if (offset >= video_overlay_offset && offset - video_overlay_offset < video_overlay_length &&
	    length <= video_overlay_length - (offset - video_overlay_offset) && video_overlay_memory(&overlay_fd) == 0) {
		*out = board_map{overlay_fd, offset - video_overlay_offset};
		return 0;
	}
	return video_canvas_mmap(offset, length, out);
}

} // namespace

extern const board_device board_video_device;
const board_device board_video_device = {
	.name = "iav",
	.open = video_open,
	.release = video_release,
	.ioctl = video_ioctl,
	.read = nullptr,
	.write = nullptr,
	.poll = nullptr,
	.mmap = video_mmap,
};

uint64_t video_input_frames()
{
	return V.input_frames;
}
