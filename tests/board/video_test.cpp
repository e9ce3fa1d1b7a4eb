// boardd's video driver and encoder as the daemon drives them: the vendor
// tool stand-ins run with the daemon's command texts, the driver's requests
// through the platform layer, the streams checked with board_framedump,
// ffprobe and ffmpeg. Runs inside a booted board without camd (ctest:
// board.video).
#include "board/common/journal.h"
#include "platform/board_video.h"
#include "platform/iav.h"
#include "platform/iav_aaa.h"
#include "platform/iav_capture.h"
#include "platform/mw.h"
#include "platform/platform.h"
#include "tests/lib/test_paths.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string g_bin; /* the build's bin folder (board_framedump) */

/* ---- running things ---- */

int run(const std::string &cmd)
{
	int st = system(cmd.c_str());
	return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string output(const std::string &cmd)
{
	std::string out;
	FILE *p = popen(cmd.c_str(), "r");
	if (!p)
		return out;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
		out.append(buf, n);
	pclose(p);
	return out;
}

std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

/* "key value key value ..." of board_framedump's summary. */
std::map<std::string, std::string> fields(const std::string &line)
{
	std::map<std::string, std::string> m;
	std::istringstream in(line);
	std::string k, v;
	while (in >> k >> v)
		m[k] = v;
	return m;
}

/* ---- the daemon's command lines ---- */

enum codec { H264 = 0, MJPEG = 1, H265 = 2 };

struct stream_setting {
	int codec = H264;
	int width = 0, height = 0, fps = 0; /* width 0: stream off */
	int gop = 30;
	bool cbr = true;
	int kbit = 2048;
	int quality = 80;
};

const char stream_letter[] = "ABCD";
const char buffer_letter[] = "XYJK";

const char *rotation_option(int orientation)
{
	static const char *const opts[] = {
		"--rotate 0 --vflip 0 --hflip 0", "--rotate 1 --vflip 0 --hflip 0", "--rotate 0 --vflip 1 --hflip 1",
		"--rotate 1 --vflip 1 --hflip 1", "--rotate 0 --vflip 0 --hflip 1", "--rotate 1 --vflip 0 --hflip 1",
		"--rotate 0 --vflip 1 --hflip 0", "--rotate 1 --vflip 1 --hflip 0",
	};
	return opts[orientation];
}

char codec_letter(int c)
{
	return c == H264 ? 'h' : c == H265 ? 'H' : 'm';
}

/* The buffer set-up command, as the encoder set-up builds it. */
std::string buffer_command(const std::array<stream_setting, 4> &s, int orientation = 0)
{
	char part[512];
	std::string cmd = "/usr/local/bin/test_encode -i 1920x1080 -f 30 --extra-downscale 1   --enc-mode 0 --cvbs 480i    "
			  " --mctf-cmpr 0 ";
	for (int i = 0; i < 4; i++) {
		if (s[i].width > 0) {
			int in_w = i == 0 ? 1920 : s[0].width, in_h = i == 0 ? 1080 : s[0].height;
			bool odd = orientation & 1;
			snprintf(part, sizeof(part),
				 " -%c %s--bmaxsize %dx%d --bsize %dx%d --binsize %dx%d --binoffset %dx%d   "
				 " -%c -b%d -s -%c%dx%d %s --smaxsize %dx%d --frame-factor %d/%d %s",
				 buffer_letter[i], i ? "--btype enc " : "", s[i].width, s[i].height, s[i].width,
				 s[i].height, in_w, in_h, 0, 0, stream_letter[i], i, codec_letter(s[i].codec), s[i].width,
				 s[i].height, rotation_option(orientation), odd ? s[i].height : s[i].width,
				 odd ? s[i].width : s[i].height, s[i].fps > 2 ? s[i].fps / 2 : 1, 30,
				 s[i].codec == H265 ? " --slice-num 1  --slices-per-info 1 " : "");
		} else {
			snprintf(part, sizeof(part),
				 " -%c --btype off --bmaxsize 0x0 --bsize 0x0 --binoffset 0x0 -%c -b%d --smaxsize 0x0 "
				 "-h0x0 --rotate 0 --vflip 0 --hflip 0 ",
				 buffer_letter[i], stream_letter[i], i);
		}
		cmd += part;
	}
	return cmd + " >/dev/null";
}

/* The encoding-parameter command, as the encoder set-up builds it. */
std::string encode_command(const std::array<stream_setting, 4> &s)
{
	char part[512], rate[256];
	std::string cmd = "/usr/local/bin/test_encode ";
	for (int i = 0; i < 4; i++) {
		const stream_setting &t = s[i];
		if (t.width <= 0) {
			snprintf(part, sizeof(part), " -%c -b%d -h0x0 --profile %d ", stream_letter[i], i, 2);
		} else if (t.codec == MJPEG) {
			snprintf(part, sizeof(part), " -%c -b%d -m%dx%d --frame-factor %d/%d --quality %d ",
				 stream_letter[i], i, t.width, t.height, t.fps, 30, t.quality);
		} else {
			int b = t.kbit * 922;
			if (t.cbr)
				snprintf(rate, sizeof(rate),
					 " --bc cbr --bitrate %d cbr-stable-br-adjust 1 --max-i-size-KB 640 --abs-br %d "
					 "--qp-limit-i %d~%d --qp-limit-p %d~%d",
					 b, 0, 8, 51, 11, 51);
			else
				snprintf(rate, sizeof(rate),
					 " --bc vbr --vbr-bitrate %d~%d --max-i-size-KB 640 --abs-br %d --qp-limit-i %d~%d "
					 "--qp-limit-p %d~%d ",
					 b / 5, b - b / 4, 0, 26, 41, 26, 41);
			snprintf(part, sizeof(part), " -%c -b%d -%c%dx%d %s --frame-factor %d/%d %s --N %d ",
				 stream_letter[i], i, codec_letter(t.codec), t.width, t.height,
				 t.codec == H265 ? "--au-type 0 " : " ", t.fps, 30, rate, t.gop);
		}
		cmd += part;
	}
	return cmd + " >/dev/null";
}

std::string start_command(const std::array<stream_setting, 4> &s)
{
	std::string cmd = "/usr/local/bin/test_encode";
	for (int i = 0; i < 4; i++)
		if (s[i].width > 0)
			cmd += std::string(" -") + stream_letter[i] + " -e";
	return cmd + " >/dev/null";
}

const char *idle_command = "/usr/local/bin/test_encode --nopreview --idle  >/dev/null";
const char *stop_command = "/usr/local/bin/test_encode --stop-multi 0~3";

/* The whole sequence of one settings change: 0 when every step succeeded. */
int apply_setting(const std::array<stream_setting, 4> &s, int orientation = 0)
{
	if (run(idle_command) != 0 || run(buffer_command(s, orientation)) != 0 || run(stop_command) != 0 ||
	    run(encode_command(s)) != 0)
		return 1;
	return run(start_command(s));
}

/* ---- the driver ---- */

struct iav {
	int fd = -1;
	const uint8_t *bs = nullptr;
	uint64_t length = 0;

	iav()
	{
		fd = dev_open(IAV_DEVICE, O_RDWR);
		iav_memblock mb{};
		mb.id = IAV_MEMBLOCK_BITSTREAM;
		if (fd >= 0 && dev_ioctl(fd, IAV_IOC_QUERY_MEMBLOCK, &mb) == 0) {
			length = mb.length;
			void *p = dev_mmap(nullptr, 2 * mb.length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(mb.offset));
			bs = p == MAP_FAILED ? nullptr : static_cast<const uint8_t *>(p);
		}
	}
	~iav()
	{
		if (bs)
			dev_munmap(const_cast<uint8_t *>(bs), 2 * length);
		if (fd >= 0)
			dev_close(fd);
	}

	/* The next descriptor of stream (-1 any): 0, or -1 with errno. */
	int next(int stream, iav_frame_desc *d, uint32_t timeout_ms = 3000)
	{
		iav_query_desc q{};
		q.item = IAV_DESC_FRAME;
		q.timeout_ms = timeout_ms;
		q.frame.stream_id = stream;
		if (dev_ioctl(fd, IAV_IOC_QUERY_DESC, &q) < 0)
			return -1;
		*d = q.frame;
		return 0;
	}

	/* The next frame (not a stream end) of stream; the wait only bounds a
	 * failure, so it is long enough for a loaded machine. */
	int next_frame(int stream, iav_frame_desc *d, uint32_t timeout_ms = 30000)
	{
		for (int i = 0; i < 1000; i++) {
			if (next(stream, d, timeout_ms) < 0)
				return -1;
			if (!(d->pic_type & IAV_PIC_STREAM_END))
				return 0;
		}
		return -1;
	}

	iav_stream_info info(int stream)
	{
		iav_query_info q{};
		q.item = IAV_INFO_STREAM;
		q.stream.stream_id = stream;
		dev_ioctl(fd, IAV_IOC_QUERY_INFO, &q);
		return q.stream;
	}

	/* Reads what is left once the streams stopped. */
	void drain()
	{
		iav_frame_desc d;
		for (int i = 0; i < 10000 && next(-1, &d, 200) == 0; i++)
			;
	}

	/* Polls until stream reaches state, for up to seconds. */
	bool wait_state(int stream, int state, int seconds = 60)
	{
		auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
		while (std::chrono::steady_clock::now() < end) {
			if (info(stream).state == state)
				return true;
			usleep(50000);
		}
		return info(stream).state == state;
	}
};

bool is_key(const iav_frame_desc &d)
{
	return (d.pic_type & IAV_PIC_TYPE_MASK) == IAV_PIC_IDR;
}

class Video : public ::testing::Test {
protected:
	void TearDown() override
	{
		run("board/ctl fault clear >/dev/null 2>&1");
		run(idle_command);
	}
};

stream_setting h264(int w, int h, int fps, int gop = 30)
{
	stream_setting s;
	s.codec = H264;
	s.width = w;
	s.height = h;
	s.fps = fps;
	s.gop = gop;
	return s;
}

/* ---- streams ---- */

TEST_F(Video, EncodesTheThreeCodecsInRealTime)
{
	std::array<stream_setting, 4> s{};
	s[0] = h264(1920, 1080, 30);
	s[1] = h264(640, 360, 30);
	s[1].codec = H265;
	s[1].cbr = false;
	s[2].codec = MJPEG;
	s[2].width = 640;
	s[2].height = 360;
	s[2].fps = 15;
	ASSERT_EQ(apply_setting(s), 0);

	struct expect {
		int stream;
		const char *file, *type, *codec;
		int width, height, fps;
	};
	const expect want[] = {
		{0, "/tmp/s0.h264", "h264", "h264", 1920, 1080, 30},
		{1, "/tmp/s1.h265", "h265", "hevc", 640, 360, 30},
		{2, "/tmp/s2.mjpeg", "mjpeg", "mjpeg", 640, 360, 15},
	};
	/* The three dumps run together, as the streams do. */
	std::string summary[3];
	std::vector<std::thread> dumps;
	for (int i = 0; i < 3; i++)
		dumps.emplace_back([&, i] {
			summary[i] = output(g_bin + "/board_framedump -t 10 -s " + std::to_string(want[i].stream) + " -o " +
					    want[i].file);
		});
	for (std::thread &t : dumps)
		t.join();

	for (int i = 0; i < 3; i++) {
		const expect &w = want[i];
		SCOPED_TRACE(summary[i]);
		auto f = fields(summary[i]);
		EXPECT_EQ(f["type"], w.type);
		EXPECT_EQ(f["gaps"], "0");
		/* Every frame opens with the codec's start (for H.264 the 6-byte
		 * access unit delimiter 00 00 00 01 09 xx). */
		EXPECT_EQ(f["bad_starts"], "0");
		/* The stream's own clock runs at the set rate; frames arrive in
		 * real time, never faster (an encoder starved of CPU may fall
		 * behind, which is the host's doing, not the board's). */
		EXPECT_NEAR(atof(f["pts_fps"].c_str()), w.fps, w.fps * 0.01);
		double fps = atof(f["fps"].c_str());
		EXPECT_LE(fps, w.fps * 1.03);
		EXPECT_GE(fps, w.fps * 0.5);
		if (w.fps == 30 && std::string(w.type) != "mjpeg") {
			/* GOP 30: one key frame in 30 frames, however many frames a
			 * starved encoder managed (the dump starts at a key frame). */
			const int frames = atoi(f["frames"].c_str()), keys = atoi(f["keys"].c_str());
			EXPECT_GE(frames, 30);
			EXPECT_GE(keys, frames / 30);
			EXPECT_LE(keys, frames / 30 + 1);
		}

		std::string probe = output(std::string("ffprobe -v error -show_entries stream=codec_name,width,height,"
						       "r_frame_rate -of default=nw=1 ") + w.file);
		EXPECT_NE(probe.find(std::string("codec_name=") + w.codec), std::string::npos) << probe;
		EXPECT_NE(probe.find("width=" + std::to_string(w.width)), std::string::npos) << probe;
		EXPECT_NE(probe.find("height=" + std::to_string(w.height)), std::string::npos) << probe;
		/* A JPEG sequence carries no rate; the H.26x streams announce theirs. */
		if (std::string(w.type) != "mjpeg") {
			EXPECT_NE(probe.find("r_frame_rate=" + std::to_string(w.fps) + "/1"), std::string::npos) << probe;
		}
		std::string errors = output(std::string("ffmpeg -v error -i ") + w.file + " -f null - 2>&1");
		EXPECT_EQ(errors, "");
	}

	/* Stopping gives one stream-end descriptor per stream, then nothing
	 * to wait for. */
	iav v;
	ASSERT_TRUE(v.bs);
	iav_frame_desc d;
	ASSERT_EQ(v.next_frame(0, &d), 0);
	/* What the driver tells of each stream, set by other processes: the
	 * codec, size and rate of the three, nothing of the fourth. */
	const int32_t types[4] = {IAV_STREAM_TYPE_H264, IAV_STREAM_TYPE_H265, IAV_STREAM_TYPE_MJPEG,
				  IAV_STREAM_TYPE_NONE};
	for (int i = 0; i < 4; i++) {
		SCOPED_TRACE(i);
		const iav_stream_info in = v.info(i);
		EXPECT_EQ(in.state, i < 3 ? IAV_STREAM_STATE_ENCODING : IAV_STREAM_STATE_IDLE);
		EXPECT_EQ(in.stream_type, types[i]);
		EXPECT_EQ(in.width, i < 3 ? want[i].width : 0);
		EXPECT_EQ(in.height, i < 3 ? want[i].height : 0);
		EXPECT_EQ(in.frame_interval, i < 3 ? IAV_FPS_UNIT / static_cast<uint32_t>(want[i].fps) : 0u);
	}
	std::thread stop([] { run(stop_command); });
	/* A loaded machine may take seconds to run the stop command: the ends
	 * are waited for, then nothing more comes. */
	int ends = 0;
	while (ends < 3 && v.next(-1, &d, 60000) == 0)
		if (d.pic_type & IAV_PIC_STREAM_END) {
			EXPECT_EQ(d.size, 0u);
			ends++;
		}
	while (v.next(-1, &d) == 0)
		if (d.pic_type & IAV_PIC_STREAM_END)
			ends++;
	EXPECT_EQ(errno, EAGAIN);
	stop.join();
	EXPECT_EQ(ends, 3);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(v.info(i).state, IAV_STREAM_STATE_IDLE) << i;
}

TEST_F(Video, ForcedIdrComesAtOnceAndFramesCountFromOne)
{
	std::array<stream_setting, 4> s{};
	s[0] = h264(640, 360, 30, 120);
	s[1] = h264(640, 360, 30, 120);
	s[1].codec = H265;
	/* One reader per stream: a query for one stream passes over the
	 * others' descriptors. The first query places each reader; it ends at
	 * once, nothing encodes yet. */
	iav readers[2];
	iav_frame_desc first;
	for (iav &r : readers) {
		ASSERT_TRUE(r.bs);
		ASSERT_EQ(r.next(-1, &first, 10), -1);
	}
	ASSERT_EQ(apply_setting(s), 0);

	for (int stream : {0, 1}) {
		SCOPED_TRACE(stream);
		iav &v = readers[stream];
		iav_frame_desc d;
		/* The first frame of a started stream is number 1 and an IDR. */
		ASSERT_EQ(v.next_frame(stream, &d), 0);
		EXPECT_EQ(d.frame_num, 1u);
		EXPECT_TRUE(is_key(d));
		for (int i = 0; i < 5; i++) {
			ASSERT_EQ(v.next_frame(stream, &d), 0);
			EXPECT_FALSE(is_key(d));
		}
		iav_stream_cfg cfg{};
		cfg.stream_id = stream;
		cfg.item = stream == 0 ? IAV_STMCFG_H265_FORCE_IDR : IAV_STMCFG_H264_FORCE_IDR;
		EXPECT_EQ(dev_ioctl(v.fd, IAV_IOC_SET_STREAM_CONFIG, &cfg), -1);
		EXPECT_EQ(errno, EINVAL);
		cfg.item = stream == 0 ? IAV_STMCFG_H264_FORCE_IDR : IAV_STMCFG_H265_FORCE_IDR;
		ASSERT_EQ(dev_ioctl(v.fd, IAV_IOC_SET_STREAM_CONFIG, &cfg), 0);
		/* Within a few frames, far inside the GOP of 120. */
		int waited = 0;
		do
			ASSERT_EQ(v.next_frame(stream, &d), 0);
		while (!is_key(d) && ++waited < 10);
		EXPECT_TRUE(is_key(d));
		const uint8_t *p = v.bs + d.data_offset;
		if (stream == 0) { /* the parameter sets follow the delimiter */
			EXPECT_EQ(p[6 + 4] & 0x1f, 7) << "no SPS after the access unit delimiter";
		}
	}

	/* A stream that is not encoding takes no force. */
	iav_stream_cfg cfg{};
	cfg.stream_id = 2;
	cfg.item = IAV_STMCFG_H264_FORCE_IDR;
	EXPECT_EQ(dev_ioctl(readers[0].fd, IAV_IOC_SET_STREAM_CONFIG, &cfg), -1);
}

/* ---- orientation ---- */

/* The mean luma of a square patch at a corner of a gray picture. */
double corner_mean(const std::string &gray, int w, int h, bool right, bool bottom)
{
	int n = std::min(w, h) / 10;
	double sum = 0;
	for (int y = 0; y < n; y++)
		for (int x = 0; x < n; x++) {
			int px = right ? w - 1 - x : x, py = bottom ? h - 1 - y : y;
			sum += static_cast<uint8_t>(gray[static_cast<size_t>(py) * w + px]);
		}
	return sum / (n * n);
}

/* Decodes the first frame of a dump into gray bytes; false on failure. */
bool first_picture(const std::string &file, int w, int h, std::string *gray)
{
	std::string raw = file + ".gray";
	if (run("ffmpeg -v error -y -i " + file + " -frames:v 1 -f rawvideo -pix_fmt gray " + raw) != 0)
		return false;
	run("ffmpeg -v error -y -i " + file + " -frames:v 1 " + file + ".png");
	*gray = read_file(raw);
	return gray->size() == static_cast<size_t>(w) * h;
}

TEST_F(Video, RotationAndFlipsTurnThePicture)
{
	/* The white square sits in the scene's top-left corner; each code of
	 * the daemon's orientation table brings it to one corner (flips first,
	 * then a quarter turn clockwise), and a turned picture is upright. */
	struct row {
		int orientation;
		bool right, bottom;
	};
	const row rows[] = {
		{0, false, false}, {1, true, false}, {2, true, true},  {3, false, true},
		{4, true, false},  {5, true, true},  {6, false, true}, {7, false, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE("orientation " + std::to_string(r.orientation));
		std::array<stream_setting, 4> s{};
		s[0] = h264(640, 360, 30);
		ASSERT_EQ(apply_setting(s, r.orientation), 0);
		std::string file = "/tmp/o" + std::to_string(r.orientation) + ".h264";
		std::string sum = output(g_bin + "/board_framedump -t 1.5 -s 0 -o " + file);
		ASSERT_EQ(fields(sum)["type"], "h264") << sum;
		bool turned = r.orientation & 1;
		int w = turned ? 360 : 640, h = turned ? 640 : 360;
		std::string gray;
		ASSERT_TRUE(first_picture(file, w, h, &gray)) << "not " << w << "x" << h;
		for (int c = 0; c < 4; c++) {
			bool right = c & 1, bottom = c & 2;
			double m = corner_mean(gray, w, h, right, bottom);
			if (right == r.right && bottom == r.bottom)
				EXPECT_GT(m, 200) << "corner " << c;
			else
				EXPECT_LT(m, 120) << "corner " << c;
		}
	}
}

TEST_F(Video, PrivacyMaskBlanksItsCells)
{
	iav v;
	ASSERT_TRUE(v.bs);
	std::array<stream_setting, 4> s{};
	s[0] = h264(1920, 1080, 30);
	ASSERT_EQ(run(idle_command), 0);
	ASSERT_EQ(run(buffer_command(s)), 0);

	iav_memblock mb{};
	mb.id = IAV_MEMBLOCK_PRIVACY_MASK;
	ASSERT_EQ(dev_ioctl(v.fd, IAV_IOC_QUERY_MEMBLOCK, &mb), 0);
	auto *pm = static_cast<uint8_t *>(
		dev_mmap(nullptr, mb.length, PROT_READ | PROT_WRITE, MAP_SHARED, v.fd, static_cast<off_t>(mb.offset)));
	ASSERT_NE(pm, MAP_FAILED);
	iav_query_info q{};
	q.item = IAV_INFO_MASK_GRID;
	ASSERT_EQ(dev_ioctl(v.fd, IAV_IOC_QUERY_INFO, &q), 0);
	const iav_mask_grid_info g = q.mask_grid;
	EXPECT_EQ(g.grid_width * g.unit, 1920);
	ASSERT_LE(static_cast<uint64_t>(g.pitch) * g.grid_height, mb.length);
	/* Mask the top-left quarter of the picture in black. */
	memset(pm, 0, mb.length);
	for (int r = 0; r < g.grid_height / 2; r++)
		for (int c = 0; c < g.grid_width / 2; c++)
			pm[r * g.pitch + c / 8] |= 1 << (c % 8);
	iav_video_proc vp{};
	vp.item = IAV_VIDEO_PROC_PRIVACY_MASK;
	ASSERT_EQ(dev_ioctl(v.fd, IAV_IOC_GET_VIDEO_PROC, &vp), 0);
	vp.data[IAV_PM_DATA_ENABLE] = 1;
	vp.data[IAV_PM_DATA_Y] = 16;
	vp.data[IAV_PM_DATA_U] = 0x80;
	vp.data[IAV_PM_DATA_V] = 0x80;
	ASSERT_EQ(dev_ioctl(v.fd, IAV_IOC_CFG_VIDEO_PROC, &vp), 0);
	ASSERT_EQ(dev_ioctl(v.fd, IAV_IOC_APPLY_VIDEO_PROC, 1ul << IAV_VIDEO_PROC_PRIVACY_MASK), 0);
	EXPECT_EQ(dev_ioctl(v.fd, IAV_IOC_APPLY_VIDEO_PROC, 1ul << 5), -1);

	ASSERT_EQ(run(stop_command), 0);
	ASSERT_EQ(run(encode_command(s)), 0);
	ASSERT_EQ(run(start_command(s)), 0);
	std::string sum = output(g_bin + "/board_framedump -t 1.5 -s 0 -o /tmp/mask.h264");
	std::string gray;
	ASSERT_TRUE(first_picture("/tmp/mask.h264", 1920, 1080, &gray)) << sum;
	EXPECT_LT(corner_mean(gray, 1920, 1080, false, false), 40); /* the white square is masked */
	EXPECT_LT(corner_mean(gray, 1920, 1080, true, true), 120);

	memset(pm, 0, mb.length);
	vp.data[IAV_PM_DATA_ENABLE] = 0;
	ASSERT_EQ(dev_ioctl(v.fd, IAV_IOC_CFG_VIDEO_PROC, &vp), 0);
	ASSERT_EQ(dev_ioctl(v.fd, IAV_IOC_APPLY_VIDEO_PROC, 1ul << IAV_VIDEO_PROC_PRIVACY_MASK), 0);
	dev_munmap(pm, mb.length);
	std::string journal = read_file(BOARD_JOURNAL_PATH);
	EXPECT_NE(journal.find("video privacy mask on"), std::string::npos);
	EXPECT_NE(journal.find("video privacy mask off"), std::string::npos);
}

/* ---- faults ---- */

/* The frame number in the journal line of a fault that fired: the number
 * after `what` in its (skip+1)-th line, or 0 while it has not fired. */
uint64_t fired_at(const std::string &what, size_t skip)
{
	std::string journal = read_file(BOARD_JOURNAL_PATH);
	size_t pos = 0;
	for (size_t seen = 0;; seen++) {
		pos = journal.find(what, pos);
		if (pos == std::string::npos)
			return 0;
		pos += what.size();
		if (seen == skip)
			return strtoull(journal.c_str() + pos, nullptr, 10);
	}
}

size_t journal_count(const std::string &what)
{
	std::string journal = read_file(BOARD_JOURNAL_PATH);
	size_t n = 0;
	for (size_t pos = journal.find(what); pos != std::string::npos; pos = journal.find(what, pos + 1))
		n++;
	return n;
}

/* Frames of one stream read while a fault is armed: a fresh reader (it
 * starts at the newest descriptor, so no backlog lies before the fault)
 * reads one frame, then the fault is armed with arm_cmd; frames are read
 * until the one the driver's journal names (after `what`) has been read,
 * and `after` frames more. The frames read, in order, the one read before
 * arming first: the fault may hit the very next frame when arming takes
 * less than a frame interval, and a gap is only seen against the frame
 * before it. Empty when the reader was starved so long that the faulty
 * frame left the descriptor ring unread (the caller tries again) or
 * nothing came within a minute. */
std::vector<iav_frame_desc> frames_around_fault(int stream, const std::string &arm_cmd, const std::string &what,
						 uint64_t *hit, std::vector<std::vector<uint8_t>> *starts, int after = 10)
{
	iav v;
	std::vector<iav_frame_desc> got;
	iav_frame_desc d;
	if (!v.bs || v.next_frame(stream, &d, 30000) != 0)
		return {};
	got.push_back(d);
	starts->emplace_back(v.bs + d.data_offset, v.bs + d.data_offset + 4);
	size_t before = journal_count(what);
	if (run(arm_cmd) != 0)
		return {};
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	*hit = 0;
	int more = after;
	while (std::chrono::steady_clock::now() < end && more > 0) {
		if (v.next_frame(stream, &d, 30000) != 0)
			return {};
		got.push_back(d);
		const uint8_t *p = v.bs + d.data_offset;
		starts->emplace_back(p, p + 4);
		if (!*hit)
			*hit = fired_at(what, before);
		if (*hit && d.frame_num > *hit)
			more--;
	}
	for (const auto &f : got)
		if (f.frame_num == *hit)
			return got;
	return {};
}

TEST_F(Video, FaultSwitchesActAsTheReaderExpects)
{
	std::array<stream_setting, 4> s{};
	s[0] = h264(640, 360, 30);
	s[1] = s[0];
	s[1].codec = MJPEG;
	iav v;
	ASSERT_TRUE(v.bs);
	ASSERT_EQ(apply_setting(s), 0);
	iav_frame_desc d;
	ASSERT_EQ(v.next_frame(0, &d, 30000), 0);

	/* A corrupt start: the reader's check (first byte 0 or fourth byte 1)
	 * fails for exactly the frame the fault hit, and for no frame around it. */
	for (int stream : {0, 1}) {
		SCOPED_TRACE(stream);
		const std::string what = "video fault corrupt-frame-start: stream " + std::to_string(stream) + " frame ";
		std::vector<iav_frame_desc> got;
		std::vector<std::vector<uint8_t>> starts;
		uint64_t hit = 0;
		for (int attempt = 0; attempt < 3 && got.empty(); attempt++) {
			starts.clear();
			got = frames_around_fault(stream, "board/ctl fault corrupt-frame-start " + std::to_string(stream),
						  what, &hit, &starts);
		}
		ASSERT_FALSE(got.empty()) << "the corrupt frame was never read";
		for (size_t i = 0; i < got.size(); i++) {
			const std::vector<uint8_t> &p = starts[i];
			bool good = got[i].stream_type == IAV_STREAM_TYPE_MJPEG ? p[0] == 0xFF : p[0] == 0 || p[3] == 1;
			EXPECT_EQ(good, got[i].frame_num != hit) << "frame " << got[i].frame_num << ", fault at " << hit;
		}
	}

	/* A frame-number gap of one, once: the frame the fault hit follows
	 * the one two numbers below it, the frames around it count by one. */
	{
		const std::string what = "video fault frame-gap: stream 0 skips to frame ";
		std::vector<iav_frame_desc> got;
		std::vector<std::vector<uint8_t>> starts;
		uint64_t hit = 0;
		for (int attempt = 0; attempt < 3 && got.empty(); attempt++) {
			starts.clear();
			got = frames_around_fault(0, "board/ctl fault frame-gap 0", what, &hit, &starts);
			/* A reader that fell behind the ring skips numbers too: try
			 * again unless the frame before the gap was read. */
			for (size_t i = 1; i < got.size(); i++)
				if (got[i].frame_num == hit && got[i - 1].frame_num < hit - 2)
					got.clear();
		}
		ASSERT_FALSE(got.empty()) << "the gap was never read";
		int gaps = 0;
		for (size_t i = 1; i < got.size(); i++) {
			if (got[i].frame_num == got[i - 1].frame_num + 1)
				continue;
			EXPECT_EQ(got[i].frame_num, hit);
			EXPECT_EQ(got[i - 1].frame_num + 2, hit);
			gaps++;
		}
		EXPECT_EQ(gaps, 1);
	}

	/* Descriptor errors: the next two queries fail, then frames come. */
	ASSERT_EQ(run("board/ctl fault desc-error 2"), 0);
	EXPECT_EQ(v.next(-1, &d), -1);
	EXPECT_EQ(errno, EIO);
	EXPECT_EQ(v.next(-1, &d), -1);
	EXPECT_EQ(v.next_frame(0, &d, 30000), 0);

	/* The recovery of the bitstream reader: a plain idle request leaves
	 * encoding streams alone, the reader stops the streams that still
	 * encode and starts them again: frames again, numbered from 1. */
	EXPECT_NE(run("/usr/local/bin/test_encode --idle 2>/dev/null"), 0);
	EXPECT_EQ(v.info(0).state, IAV_STREAM_STATE_ENCODING);
	EXPECT_EQ(v.info(1).state, IAV_STREAM_STATE_ENCODING);
	ASSERT_EQ(dev_ioctl(v.fd, IAV_IOC_STOP_ENCODE, 0x3ul), 0);
	EXPECT_EQ(v.info(0).state, IAV_STREAM_STATE_IDLE);
	v.drain();
	int32_t state = -1;
	ASSERT_EQ(dev_ioctl(v.fd, IAV_IOC_GET_STATE, &state), 0);
	EXPECT_EQ(state, IAV_STATE_PREVIEW);
	ASSERT_EQ(dev_ioctl(v.fd, IAV_IOC_START_ENCODE, 0x3ul), 0);
	ASSERT_EQ(v.next_frame(0, &d, 30000), 0);
	EXPECT_EQ(d.frame_num, 1u);
	EXPECT_EQ(v.next_frame(1, &d, 30000), 0);
	EXPECT_NE(read_file(BOARD_JOURNAL_PATH).find("video idle refused: streams are encoding"), std::string::npos);

	/* A failing tool: a configuring command fails and changes nothing; the
	 * next one works. Commands that only stop or start are not counted. */
	ASSERT_EQ(run("board/ctl fault tool-fail 1"), 0);
	ASSERT_EQ(run(stop_command), 0);
	std::array<stream_setting, 4> other = s;
	other[0] = h264(1280, 720, 30);
	EXPECT_NE(run(encode_command(other)), 0);
	EXPECT_EQ(v.info(0).width, 640);
	EXPECT_EQ(run(encode_command(s)), 0);
	EXPECT_EQ(run(start_command(s)), 0);
	EXPECT_TRUE(v.wait_state(0, IAV_STREAM_STATE_ENCODING, 60));

	/* Never reaching encoding: the start succeeds, the stream stays
	 * starting and delivers nothing until the fault is cleared. */
	ASSERT_EQ(run(stop_command), 0);
	v.drain();
	ASSERT_EQ(run("board/ctl fault no-encode on"), 0);
	ASSERT_EQ(run(start_command(s)), 0);
	usleep(1500000);
	EXPECT_EQ(v.info(0).state, IAV_STREAM_STATE_STARTING);
	EXPECT_EQ(v.next(0, &d, 500), -1);
	EXPECT_EQ(errno, EAGAIN);
	ASSERT_EQ(run("board/ctl fault no-encode off"), 0);
	EXPECT_TRUE(v.wait_state(0, IAV_STREAM_STATE_ENCODING, 60));
	EXPECT_EQ(v.next_frame(0, &d, 30000), 0);

	std::string journal = read_file(BOARD_JOURNAL_PATH);
	for (const char *line : {"video fault corrupt-frame-start: stream 0", "video fault frame-gap: stream 0",
				 "video fault desc-error", "video fault tool-fail", "video fault no-encode: stream 0"})
		EXPECT_NE(journal.find(line), std::string::npos) << line;
}

/* ---- sensor, tools and middleware ---- */

TEST_F(Video, SensorAnswersItsModesOnly)
{
	iav v;
	ASSERT_GE(v.fd, 0);
	iav_vin_devinfo di{};
	ASSERT_EQ(dev_ioctl(v.fd, IAV_IOC_VIN_GET_DEVINFO, &di), 0);
	EXPECT_STREQ(di.name, "simsensor");
	EXPECT_EQ(di.dev_type, IAV_VIN_SENSOR);

	struct probe {
		int mode, hdr, bits;
		int width, height, fps; /* 0: EINVAL */
	};
	const probe probes[] = {
		{1, IAV_VIN_HDR_LINEAR, 12, 1920, 1080, 30}, {1, IAV_VIN_HDR_2X, 12, 1920, 1080, 30},
		{2, IAV_VIN_HDR_LINEAR, 10, 1920, 1080, 60}, {1, IAV_VIN_HDR_LINEAR, 8, 0, 0, 0},
		{1, IAV_VIN_HDR_3X, 12, 0, 0, 0},            {97, IAV_VIN_HDR_LINEAR, 12, 0, 0, 0},
	};
	for (const probe &p : probes) {
		iav_vin_videoinfo vi{};
		vi.mode = p.mode;
		vi.hdr_mode = p.hdr;
		vi.bits = p.bits;
		int r = dev_ioctl(v.fd, IAV_IOC_VIN_GET_VIDEOINFO, &vi);
		if (p.width == 0) {
			EXPECT_EQ(r, -1);
			EXPECT_EQ(errno, EINVAL);
			continue;
		}
		ASSERT_EQ(r, 0);
		EXPECT_EQ(vi.width, p.width);
		EXPECT_EQ(vi.height, p.height);
		EXPECT_EQ((IAV_FPS_UNIT + vi.frame_interval / 2) / vi.frame_interval, static_cast<unsigned>(p.fps));
	}

	/* The mode in use follows the buffer set-up: PAL's 25 fps input. */
	std::array<stream_setting, 4> s{};
	s[0] = h264(1920, 1080, 25);
	std::string cmd = buffer_command(s);
	cmd.replace(cmd.find("-f 30"), 5, "-f 25");
	ASSERT_EQ(run(idle_command), 0);
	ASSERT_EQ(run(cmd), 0);
	iav_vin_fps vf{};
	ASSERT_EQ(dev_ioctl(v.fd, IAV_IOC_VIN_GET_FPS, &vf), 0);
	EXPECT_EQ(vf.frame_interval, IAV_FPS_UNIT / 25);
	/* An input the sensor lacks fails the tool. */
	cmd.replace(cmd.find("-f 25"), 5, "-f 120");
	EXPECT_NE(run(cmd), 0);
}

/* The sum of the AWB tiles' red and blue in a record parsed by a
 * configuration naming layout (platform/mw.h numbering). */
struct red_blue {
	uint64_t red = 0, blue = 0;
};
red_blue parse_with_layout(const std::vector<uint8_t> &raw, int32_t layout)
{
	aaa_config_info config{};
	config.bayer = layout;
	std::vector<uint8_t> record(81920);
	red_blue rb;
	if (parse_aaa_data(raw.data(), raw.size(), &config, record.data(), record.size()) != 0)
		return rb;
	for (int k = 0; k < record[48] * record[49]; k++) {
		uint32_t tile[4];
		memcpy(tile, record.data() + 128 + 16 * k, sizeof(tile));
		rb.red += tile[0];
		rb.blue += tile[2];
	}
	return rb;
}

/* The 3A facts of the input, the channels' records of the system resource
 * and the raw picture's size; the sensor's colour-filter layout is swapped
 * only while no stream runs and its statistics follow it. */
TEST_F(Video, SensorAnswersItsAaaFactsAndLayout)
{
	iav v;
	ASSERT_GE(v.fd, 0);
	std::array<stream_setting, 4> s{};
	s[0] = h264(1920, 1080, 30);
	ASSERT_EQ(apply_setting(s), 0);
	ASSERT_TRUE(v.wait_state(0, IAV_STREAM_STATE_ENCODING));
	EXPECT_NE(run("board/ctl sensor layout BGGR >/dev/null 2>&1"), 0) << "swapped under a running stream";
	ASSERT_EQ(run(stop_command + std::string(" >/dev/null")), 0);
	v.drain();
	EXPECT_NE(run("board/ctl sensor layout RBGG >/dev/null 2>&1"), 0);
	ASSERT_EQ(run("board/ctl sensor layout BGGR"), 0);
	EXPECT_NE(output("board/ctl sensor").find("layout BGGR"), std::string::npos);

	struct layout {
		const char *cells;
		uint32_t code;
	};
	for (const layout &l : {layout{"GRBG", 14}, layout{"GBRG", 7}, layout{"BGGR", 5}}) {
		ASSERT_EQ(run(std::string("board/ctl sensor layout ") + l.cells), 0);
		iav_vin_aaa_info ai{};
		ASSERT_EQ(dev_ioctl(v.fd, IAV_IOC_VIN_GET_AAAINFO, &ai), 0);
		EXPECT_EQ(ai.sensor_id, 0x2001u);
		EXPECT_EQ(ai.bayer_pattern, l.code) << l.cells;
		EXPECT_EQ(ai.agc_step, 0x00600000u);
		EXPECT_EQ(ai.hdr_mode, IAV_VIN_HDR_LINEAR);
		EXPECT_EQ(ai.hdr_option, 0);
	}
	iav_vin_aaa_info other{};
	other.vsrc_id = 1;
	EXPECT_EQ(dev_ioctl(v.fd, IAV_IOC_VIN_GET_AAAINFO, &other), -1);
	EXPECT_EQ(errno, EINVAL);

	iav_system_resource res{};
	res.encode_mode = 0xFF;
	ASSERT_EQ(dev_ioctl(v.fd, IAV_IOC_GET_SYSTEM_RESOURCE, &res), 0);
	EXPECT_EQ(res.chan_num, 1);
	EXPECT_EQ(res.chan[0].vsrc_id, 0);
	iav_vin_videoinfo vi{};
	ASSERT_EQ(dev_ioctl(v.fd, IAV_IOC_VIN_GET_VIDEOINFO, &vi), 0);
	EXPECT_EQ(vi.format, IAV_VIN_FORMAT_RAW);

	iav_video_proc vp{};
	iav_chan_raw_put(vp, iav_chan_raw{0, 0, 0});
	ASSERT_EQ(dev_ioctl(v.fd, IAV_IOC_GET_VIDEO_PROC, &vp), 0);
	EXPECT_EQ(iav_chan_raw_get(vp).width, 1920u);
	EXPECT_EQ(iav_chan_raw_get(vp).height, 1080u);
	EXPECT_EQ(dev_ioctl(v.fd, IAV_IOC_CFG_VIDEO_PROC, &vp), -1) << "the raw size is read only";
	iav_chan_raw_put(vp, iav_chan_raw{1, 0, 0});
	EXPECT_EQ(dev_ioctl(v.fd, IAV_IOC_GET_VIDEO_PROC, &vp), -1) << "one channel only";

	/* A red light on the BGGR sensor: only the BGGR layout reads more red
	 * and less blue than under white light. */
	ASSERT_EQ(apply_setting(s), 0);
	ASSERT_TRUE(v.wait_state(0, IAV_STREAM_STATE_ENCODING));
	/* Statistics of pictures drawn after a scene change: a few past the
	 * count the driver shows at the change. */
	auto fresh_stats = [&](std::vector<uint8_t> *raw) {
		uint32_t seq = 0, after = 0;
		if (img_get_lastest_aaa_stats(v.fd, raw->data(), raw->size()) == 0)
			memcpy(&after, raw->data(), sizeof(after));
		for (int i = 0; i < 600; i++) {
			if (img_get_lastest_aaa_stats(v.fd, raw->data(), raw->size()) == 0)
				memcpy(&seq, raw->data(), sizeof(seq));
			if (seq > after + 2)
				return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
		}
		return false;
	};
	std::vector<uint8_t> white(IMG_AAA_RAW_SIZE), reddish(IMG_AAA_RAW_SIZE);
	ASSERT_TRUE(fresh_stats(&white)) << "no statistics within 60 s";
	ASSERT_EQ(run("board/ctl scene cast 300 30"), 0);
	const bool fetched = fresh_stats(&reddish);
	run("board/ctl scene cast 100 100");
	ASSERT_TRUE(fetched) << "no statistics within 60 s";
	const red_blue right0 = parse_with_layout(white, 1), right1 = parse_with_layout(reddish, 1);
	const red_blue wrong0 = parse_with_layout(white, 0), wrong1 = parse_with_layout(reddish, 0);
	ASSERT_GT(right0.red * right0.blue * wrong0.red * wrong0.blue, 0u);
	EXPECT_GT(right1.red, 2 * right0.red);
	EXPECT_LT(right1.blue * 2, right0.blue);
	EXPECT_LT(wrong1.red * 2, wrong0.red);
	EXPECT_GT(wrong1.blue, 2 * wrong0.blue);
	EXPECT_EQ(right1.red, wrong1.blue);
	EXPECT_EQ(right1.blue, wrong1.red);
	ASSERT_EQ(run(stop_command + std::string(" >/dev/null")), 0);
	v.drain();
	EXPECT_EQ(run("board/ctl sensor layout RGGB"), 0);
	EXPECT_NE(read_file(BOARD_JOURNAL_PATH).find("video sensor layout BGGR"), std::string::npos);
}

TEST_F(Video, ToolStandInsJournalAndCheckTheirArguments)
{
	struct tool {
		std::string cmd;
		int status; /* 0, or non-zero */
		const char *journal;
	};
	const tool tools[] = {
		{"/usr/local/bin/test_vin -m 3", 0, "video vin mirror 3"},
		{"/usr/local/bin/test_vin -m 0", 0, "video vin mirror 0"},
		{"/usr/local/bin/test_vout --cvbs 480i --vf n", 0, "video vout cvbs 480i flip 0"},
		{"/usr/local/bin/test_vout --cvbs 576i --vf hv", 0, "video vout cvbs 576i flip 3"},
		{"/etc/init.d/resetvin 0", 0, "video vin reset"},
		{"/usr/local/bin/test_tuning -a", 0, "video tuning tool holds the image pipeline"},
		{"/usr/local/bin/test_privacymask -x880 -y480 -w160 -h120", 0,
		 "video privacy mask edit frame 880 480 160x120"},
		{"/usr/local/bin/test_privacymask --disable", 0, "video privacy mask edit frame off"},
		{"/usr/local/bin/test_privacymask -x0 -y0 -Y29 -U255 -V107 -w1 -h1", 0, "video privacy mask colour 29 255 107"},
		{"/usr/local/bin/test_privacymask -Y29", 1, "tool test_privacymask -Y29"},
		{"/usr/local/bin/amba_debug -g 44 -d 0x01", 0, "gpio 44 set 1"},
		{"/usr/local/bin/test_vin -m 9", 1, "tool test_vin -m 9"},
		{"/usr/local/bin/test_vout --cvbs 480i", 1, "tool test_vout --cvbs 480i"},
		{"/usr/local/bin/test_encode --bogus 1", 1, "tool test_encode --bogus 1"},
		{"/usr/local/bin/test_encode --bitrate 100", 1, "tool test_encode --bitrate 100"},
		{"/usr/local/bin/test_encode -D -e", 1, "tool test_encode -D -e"},
		{"/usr/local/bin/uart_utl -u 1 -b 19200 --code E1B630353752", 0,
		 "tool uart_utl -u 1 -b 19200 --code E1B630353752"},
		{"/usr/local/bin/uart_utl -u 1 -b 19200 --code E1B", 1, "tool uart_utl -u 1 -b 19200 --code E1B"},
	};
	run(idle_command);
	for (const tool &t : tools) {
		SCOPED_TRACE(t.cmd);
		int st = run(t.cmd + " >/dev/null 2>&1");
		if (t.status == 0)
			EXPECT_EQ(st, 0);
		else
			EXPECT_NE(st, 0);
		EXPECT_NE(read_file(BOARD_JOURNAL_PATH).find(t.journal), std::string::npos) << t.journal;
	}

	iav v;
	ASSERT_GE(v.fd, 0);
	/* The mask colour the tool set is the mask item's. */
	iav_video_proc vp{};
	vp.item = IAV_VIDEO_PROC_PRIVACY_MASK;
	ASSERT_EQ(dev_ioctl(v.fd, IAV_IOC_GET_VIDEO_PROC, &vp), 0);
	EXPECT_EQ(vp.data[IAV_PM_DATA_Y], 29);
	EXPECT_EQ(vp.data[IAV_PM_DATA_U], 255);
	EXPECT_EQ(vp.data[IAV_PM_DATA_V], 107);

	/* The image middleware keeps its state in boardd. */
	EXPECT_EQ(mw_set_bin_extern_name("adj_simsensor.bin"), 0);
	EXPECT_LT(mw_set_bin_extern_name("a-name-that-is-longer-than-31-chars"), 0);
	EXPECT_EQ(mw_start_aaa(v.fd), 0);
	EXPECT_LT(mw_start_aaa(v.fd), 0);
	EXPECT_EQ(mw_stop_aaa(), 0);
	EXPECT_EQ(mw_stop_aaa(), 0);
	EXPECT_LT(mw_start_aaa(-1), 0);
	std::string journal = read_file(BOARD_JOURNAL_PATH);
	EXPECT_NE(journal.find("mw set_bin_extern_name adj_simsensor.bin"), std::string::npos);
	EXPECT_NE(journal.find("mw start_aaa with adj_simsensor.bin"), std::string::npos);
	EXPECT_NE(journal.find("mw stop_aaa"), std::string::npos);

	/* board/ctl scene and fault show their state. */
	EXPECT_EQ(run("board/ctl scene light 40"), 0);
	EXPECT_NE(output("board/ctl scene").find("light 40"), std::string::npos);
	EXPECT_NE(run("board/ctl scene light 101 2>/dev/null"), 0);
	EXPECT_NE(output("board/ctl fault").find("no-encode off"), std::string::npos);
	EXPECT_NE(run("board/ctl fault no-such-fault 2>/dev/null"), 0);
	run("board/ctl scene light 100");
}

} // namespace

int main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	/* board_framedump sits beside the board's other programs. */
	char self[4096];
	ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
	if (n > 0) {
		self[n] = '\0';
		std::string dir(self);
		dir = dir.substr(0, dir.rfind('/'));
		g_bin = dir.substr(0, dir.rfind('/')) + "/bin";
	}
	/* board/ctl by its path in the sources. */
	if (chdir(test_source_dir) != 0)
		return 1;
	return RUN_ALL_TESTS();
}
