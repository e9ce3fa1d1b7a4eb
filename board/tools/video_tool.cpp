/*
 * video_tool.cpp - board_video_tool: hands one command line to the
 * simulated chip's video driver (platform/board_video.h) and exits with its
 * status, printing what it answers. Behind the vendor tool stand-ins
 * (test_encode, test_vin, ...) and board/ctl fault|scene|sensor.
 *
 *   board_video_tool COMMAND [ARG...]
 */
#include "platform/board_video.h"
#include "platform/iav.h"
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>

int main(int argc, char **argv)
{
	if (argc < 2) {
		fprintf(stderr, "usage: board_video_tool COMMAND [ARG...]\n");
		return 2;
	}
	auto cmd = std::make_unique<board_video_command>();
	size_t len = 0;
	for (int i = 1; i < argc; i++) {
		size_t n = strlen(argv[i]) + 1;
		if (n > sizeof(cmd->text) - len) {
			fprintf(stderr, "%s: command line too long\n", argv[1]);
			return 2;
		}
		memcpy(cmd->text + len, argv[i], n);
		len += n;
	}
	cmd->len = static_cast<uint32_t>(len);
	int fd = dev_open(IAV_DEVICE, O_RDWR);
	if (fd < 0) {
		fprintf(stderr, "%s: %s: %s\n", argv[1], IAV_DEVICE, strerror(errno));
		return 1;
	}
	int r = dev_ioctl(fd, BOARD_VIDEO_IOC_COMMAND, cmd.get());
	int err = errno;
	dev_close(fd);
	if (r < 0) {
		fprintf(stderr, "%s: %s\n", argv[1], strerror(err));
		return 1;
	}
	cmd->reply[sizeof(cmd->reply) - 1] = '\0';
	fputs(cmd->reply, cmd->status == 0 ? stdout : stderr);
	return cmd->status;
}
