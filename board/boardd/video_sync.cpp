/*
 * video_sync.cpp - /proc/ambarella/vin0_idsp, the video input's frame
 * interrupt: a read of up to 8 bytes returns once per frame the input
 * delivers (the main stream's frames), with the frame number. Each open
 * counts on from the frame it was opened at; one that falls behind gets the
 * frames it missed at once, so a late reader loses no pulse, but never more
 * than ten seconds' worth.
 */
#include "board/boardd/boardd.h"
#include "board/boardd/video.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>

namespace {

constexpr uint64_t kBacklog = 300;

struct sync_open {
	uint64_t seen;
};

sync_open &of(board_file *f)
{
	return *static_cast<sync_open *>(f->priv);
}

int sync_open_file(board_call &c, const char *, int)
{
	c.file->priv = new sync_open{video_input_frames()};
	return 0;
}

void sync_release(board_file *f)
{
	delete static_cast<sync_open *>(f->priv);
	f->priv = nullptr;
}

long sync_read(board_call &c, std::span<uint8_t> buf)
{
	sync_open &o = of(c.file);
	auto ready = [&o] { return video_input_frames() > o.seen; };
	if (!ready()) {
		if (c.file->flags & O_NONBLOCK)
			return -EAGAIN;
		const int r = board_wait(c, -1, ready);
		if (r < 0)
			return r;
	}
	const uint64_t now = video_input_frames();
	o.seen = std::max(o.seen + 1, now > kBacklog ? now - kBacklog : 0);
	const size_t n = std::min(buf.size(), sizeof o.seen);
	std::memcpy(buf.data(), &o.seen, n);
	return static_cast<long>(n);
}

short sync_poll(board_file *f, short)
{
	return video_input_frames() > of(f).seen ? POLLIN | POLLRDNORM : 0;
}

} // namespace

extern const board_device board_video_sync_device;
const board_device board_video_sync_device = {
	.name = "vin0_idsp",
	.open = sync_open_file,
	.release = sync_release,
	.ioctl = nullptr,
	.read = sync_read,
	.write = nullptr,
	.poll = sync_poll,
	.mmap = nullptr,
};
