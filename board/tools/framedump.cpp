/*
 * framedump.cpp - board_framedump: reads one stream of the simulated chip's
 * encoder for a while, the way camd's bitstream reader does (descriptors of
 * /dev/iav, frames in the mapped bitstream partition), and writes the
 * frames as they are to a file (an H.264/H.265 elementary stream or
 * concatenated JPEG pictures). For tests and people on a board.
 *
 *   board_framedump [-s STREAM] [-t SECONDS] [--all] -o FILE
 *
 * Starts at the stream's first key frame unless --all. Ends after SECONDS
 * (default 10) or at the stream's end, then prints one line:
 *   stream S type T frames N seconds X fps F keys K first F0 last F1 gaps G
 *   bad_starts B end E pts_fps P
 * (fps from the arrival times of the first and last frame, pts_fps from
 * their presentation times; gaps: frame
 * numbers skipped; bad_starts: frames not starting with the codec's start
 * code; end: 1 when the stream ended). Exit status 1 when no frame came.
 */
#include "platform/iav.h"
#include "platform/platform.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>

namespace {

int usage()
{
	fprintf(stderr, "usage: board_framedump [-s STREAM] [-t SECONDS] [--all] -o FILE\n");
	return 2;
}

bool good_start(const iav_frame_desc &d, const uint8_t *p)
{
	if (d.size < 4)
		return false;
	if (d.stream_type == IAV_STREAM_TYPE_MJPEG)
		return p[0] == 0xFF && p[1] == 0xD8;
	if (d.stream_type == IAV_STREAM_TYPE_H264)
		return d.size >= 6 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1 && p[4] == 0x09;
	return p[0] == 0 && p[1] == 0 && (p[2] == 1 || (p[2] == 0 && p[3] == 1));
}

const char *type_name(int t)
{
	switch (t) {
	case IAV_STREAM_TYPE_H264: return "h264";
	case IAV_STREAM_TYPE_H265: return "h265";
	case IAV_STREAM_TYPE_MJPEG: return "mjpeg";
	default: return "none";
	}
}

} // namespace

int main(int argc, char **argv)
{
	int stream = 0;
	double seconds = 10;
	bool all = false;
	const char *path = nullptr;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		if (a == "-s" && i + 1 < argc)
			stream = atoi(argv[++i]);
		else if (a == "-t" && i + 1 < argc)
			seconds = atof(argv[++i]);
		else if (a == "-o" && i + 1 < argc)
			path = argv[++i];
		else if (a == "--all")
			all = true;
		else
			return usage();
	}
	if (!path || stream < 0 || stream >= IAV_MAX_STREAMS || seconds <= 0)
		return usage();

	int fd = dev_open(IAV_DEVICE, O_RDWR);
	if (fd < 0) {
		fprintf(stderr, "board_framedump: %s: %s\n", IAV_DEVICE, strerror(errno));
		return 1;
	}
	iav_memblock mb{};
	mb.id = IAV_MEMBLOCK_BITSTREAM;
	if (dev_ioctl(fd, IAV_IOC_QUERY_MEMBLOCK, &mb) < 0) {
		perror("board_framedump: IAV_IOC_QUERY_MEMBLOCK");
		return 1;
	}
	auto *bs = static_cast<const uint8_t *>(
		dev_mmap(nullptr, 2 * mb.length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(mb.offset)));
	if (bs == MAP_FAILED) {
		perror("board_framedump: mmap");
		return 1;
	}
	FILE *out = fopen(path, "wb");
	if (!out) {
		fprintf(stderr, "board_framedump: %s: %s\n", path, strerror(errno));
		return 1;
	}

	using clock = std::chrono::steady_clock;
	const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
	clock::time_point first_at, last_at;
	uint64_t frames = 0, keys = 0, gaps = 0, bad = 0, first_num = 0, last_num = 0;
	uint64_t first_pts = 0, last_pts = 0;
	int type = 0;
	bool ended = false;
	while (clock::now() < deadline) {
		iav_query_desc q{};
		q.item = IAV_DESC_FRAME;
		q.timeout_ms = 500;
		q.frame.stream_id = stream;
		if (dev_ioctl(fd, IAV_IOC_QUERY_DESC, &q) < 0) {
			if (errno == EAGAIN)
				continue;
			perror("board_framedump: IAV_IOC_QUERY_DESC");
			break;
		}
		const iav_frame_desc &d = q.frame;
		if (d.pic_type & IAV_PIC_STREAM_END) {
			if (frames) {
				ended = true;
				break;
			}
			continue;
		}
		uint32_t pic = d.pic_type & IAV_PIC_TYPE_MASK;
		bool key = pic == IAV_PIC_IDR || pic == IAV_PIC_JPEG;
		if (frames == 0 && !all && !key)
			continue;
		if (d.data_offset >= mb.length || d.size > mb.length) {
			fprintf(stderr, "board_framedump: descriptor out of the partition\n");
			break;
		}
		const uint8_t *p = bs + d.data_offset;
		auto now = clock::now();
		if (frames == 0) {
			first_at = now;
			first_num = d.frame_num;
			first_pts = d.pts;
		} else if (d.frame_num != last_num + 1) {
			gaps += d.frame_num > last_num ? d.frame_num - last_num - 1 : 1;
		}
		last_at = now;
		last_num = d.frame_num;
		last_pts = d.pts;
		type = d.stream_type;
		frames++;
		keys += key;
		bad += !good_start(d, p);
		if (fwrite(p, 1, d.size, out) != d.size) {
			perror("board_framedump: write");
			break;
		}
	}
	fclose(out);
	dev_munmap(const_cast<uint8_t *>(bs), 2 * mb.length);
	dev_close(fd);
	double span = std::chrono::duration<double>(last_at - first_at).count();
	printf("stream %d type %s frames %llu seconds %.3f fps %.3f keys %llu first %llu last %llu gaps %llu "
	       "bad_starts %llu end %d pts_fps %.3f\n",
	       stream, type_name(type), static_cast<unsigned long long>(frames), span,
	       frames > 1 && span > 0 ? (frames - 1) / span : 0.0, static_cast<unsigned long long>(keys),
	       static_cast<unsigned long long>(first_num), static_cast<unsigned long long>(last_num),
	       static_cast<unsigned long long>(gaps), static_cast<unsigned long long>(bad), ended ? 1 : 0,
	       frames > 1 && last_pts > first_pts ? (frames - 1) * 90000.0 / double(last_pts - first_pts) : 0.0);
	return frames ? 0 : 1;
}
