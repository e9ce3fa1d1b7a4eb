/*
 * video_canvas.h - the canvases of boardd's video driver: the source
 * picture of each stream kept in the DSP partition (luma, then interleaved
 * 4:2:0 chroma) with its half-size motion-estimation luma, anonymous
 * partitions and GDMA copies (platform/iav_capture.h), and the "canvas"
 * command of board/ctl. Called by video_driver.cpp with the chip lock held.
 */
#ifndef BOARD_BOARDD_VIDEO_CANVAS_H
#define BOARD_BOARDD_VIDEO_CANVAS_H

#include "board/boardd/boardd.h"
#include "board/boardd/video.h"
#include "platform/iav_capture.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

/* A canvas picture drawn by a stream thread (outside the chip lock). */
struct video_canvas_picture {
	int width = 0, height = 0;
	std::vector<uint8_t> y, u, v; /* 4:2:0 planes, pitch width and width / 2 */

	video_planes planes();
	void resize(int w, int h);
};

/* True while someone reads the canvas of stream id: its thread then draws
 * the canvas picture each frame. */
bool video_canvas_wanted(int id);
/* Stores the picture of stream id as its canvas's newest (unless held). */
void video_canvas_store(int id, const video_canvas_picture &pic);
/* The stream thread of id starts (true) or stops (false) drawing. */
void video_canvas_drawing(int id, bool drawing);

/* Memory blocks of the capture: fills mb, or -EINVAL when the id is not one. */
long video_canvas_memblock(iav_memblock &mb);
/* IAV_IOC_QUERY_DESC with the canvas item. */
long video_canvas_query_desc(board_call &c, std::vector<uint8_t> &arg);
/* The capture requests; -ENOTTY for any other. channels: 1 once a video
 * input is configured. */
long video_canvas_ioctl(board_call &c, uint64_t request, std::vector<uint8_t> &arg, int channels);
/* Maps the DSP partition or an anonymous one; -EINVAL outside them. */
int video_canvas_mmap(uint64_t offset, uint64_t length, board_map *out);
/* Forgets a closed file's read positions. */
void video_canvas_release(board_file *f);

/* "canvas dump STREAM FILE | hold STREAM on|off | fault null-offset|odd-size
 * [N] | fault clear": status 0 or an exit status, text appended. */
int video_canvas_command(board_call &c, std::span<const std::string_view> args, std::string *text);

#endif
