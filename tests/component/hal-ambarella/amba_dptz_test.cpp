/*
 * amba_dptz_test.cpp - the digital PTZ back end against a driver double
 * that keeps the windows of five source buffers: steps, edges, zoom limits,
 * alignment and the refusals, read back from what the driver was given.
 */
#include "component/hal-ambarella/amba_dptz.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/iav_dptz.h"
#include "platform/platform.h"

namespace {

constexpr int FD = 77;

/* The driver: a 1920x1080 input; the main buffer puts out 1920x1080, the
 * sub-buffers 1280x720, 720x480 and 640x360; zoom in up to 8x, out up to 1x
 * (the window never exceeds the source). */
struct driver {
	iav_dptz_window pending[IAV_SRC_BUFFER_COUNT]{}, live[IAV_SRC_BUFFER_COUNT]{};
	uint32_t zoom_in = 8, zoom_out = 1;
	int applies = 0;
	bool fail_resource = false;
	void reset()
	{
		const uint32_t out[IAV_SRC_BUFFER_COUNT][2] = {{1920, 1080}, {1280, 720}, {720, 480}, {640, 360}, {0, 0}};
		for (uint32_t b = 0; b < IAV_SRC_BUFFER_COUNT; ++b) {
			live[b] = {b, 0, 0, 1920, 1080, out[b][0], out[b][1]};
			pending[b] = live[b];
		}
		applies = 0;
		fail_resource = false;
	}
} g_drv;

int drv_ioctl(int fd, unsigned long request, unsigned long arg)
{
	if (fd != FD) {
		errno = EBADF;
		return -1;
	}
	void *p = reinterpret_cast<void *>(arg);
	switch (request) {
	case IAV_IOC_GET_VIDEO_PROC:
	case IAV_IOC_CFG_VIDEO_PROC: {
		auto *vp = static_cast<iav_video_proc *>(p);
		iav_dptz_window w = iav_dptz_get(*vp);
		if (vp->item != IAV_VIDEO_PROC_DPTZ || w.buf_id >= IAV_SRC_BUFFER_COUNT) {
			errno = EINVAL;
			return -1;
		}
		if (request == IAV_IOC_GET_VIDEO_PROC) {
			iav_dptz_put(*vp, g_drv.live[w.buf_id]);
		} else {
			w.output_width = g_drv.live[w.buf_id].output_width;
			w.output_height = g_drv.live[w.buf_id].output_height;
			g_drv.pending[w.buf_id] = w;
		}
		return 0;
	}
	case IAV_IOC_APPLY_VIDEO_PROC:
		if (arg != (1ul << IAV_VIDEO_PROC_DPTZ)) {
			errno = EINVAL;
			return -1;
		}
		for (int b = 0; b < IAV_SRC_BUFFER_COUNT; ++b)
			g_drv.live[b] = g_drv.pending[b];
		g_drv.applies++;
		return 0;
	case IAV_IOC_GET_SYSTEM_RESOURCE: {
		if (g_drv.fail_resource) {
			errno = EIO;
			return -1;
		}
		auto *r = static_cast<iav_system_resource *>(p);
		if (r->encode_mode != IAV_ENCODE_CURRENT_MODE) {
			errno = EINVAL;
			return -1;
		}
		r->vsrc_id = 0;
		const uint32_t max[IAV_SRC_BUFFER_COUNT][2] = {{1920, 1080}, {1920, 1080}, {1280, 720}, {1280, 720}, {0, 0}};
		for (int b = 0; b < IAV_SRC_BUFFER_COUNT; ++b)
			r->buffer_max[b] = {max[b][0], max[b][1]};
		return 0;
	}
	case IAV_IOC_VIN_GET_VIDEOINFO: {
		auto *v = static_cast<iav_vin_videoinfo *>(p);
		v->width = 1920;
		v->height = 1080;
		return 0;
	}
	case IAV_IOC_QUERY_ENC_BUF_CAP: {
		auto *c = static_cast<iav_enc_buf_cap *>(p);
		c->max_zoom_in_factor = g_drv.zoom_in;
		c->max_zoom_out_factor = g_drv.zoom_out;
		return 0;
	}
	}
	errno = ENOTTY;
	return -1;
}

class Dptz : public testing::Test {
protected:
	void SetUp() override
	{
		g_drv.reset();
		table = plat_device_ops;
		table.ioctl = drv_ioctl;
		plat_test_set_ops(&table);
		dptz_test_set_iav_fd(FD);
	}
	void TearDown() override
	{
		dptz_test_set_iav_fd(-2);
		plat_test_set_ops(nullptr);
	}
	static void window(int b, int x, int y, int w, int h)
	{
		g_drv.live[b].input_x = x;
		g_drv.live[b].input_y = y;
		g_drv.live[b].input_width = static_cast<uint32_t>(w);
		g_drv.live[b].input_height = static_cast<uint32_t>(h);
		g_drv.pending[b] = g_drv.live[b];
	}
	static std::vector<int> area(int b)
	{
		const iav_dptz_window &w = g_drv.live[b];
		return {w.input_x, w.input_y, static_cast<int>(w.input_width), static_cast<int>(w.input_height)};
	}
	plat_ops table{};
};

using V = std::vector<int>;

TEST_F(Dptz, PanAndTiltStepAnEightiethAndStopAtTheEdges)
{
	window(0, 0, 0, 1280, 720);
	EXPECT_EQ(dptz_pan_tilt_move_rel(0, 1, 0), 0);
	EXPECT_EQ(area(0), (V{8, 0, 1280, 720}));
	/* Back to the left edge and one more: clamped, applied, -1. */
	EXPECT_EQ(dptz_pan_tilt_move_rel(0, -1, 0), 0);
	int applies = g_drv.applies;
	EXPECT_EQ(dptz_pan_tilt_move_rel(0, -1, 0), -1);
	EXPECT_EQ(area(0), (V{0, 0, 1280, 720}));
	EXPECT_EQ(g_drv.applies, applies + 1);
	/* Tilt +1 moves up: from y 100 by 360 / 80 = 4. */
	window(0, 0, 100, 1280, 720);
	EXPECT_EQ(dptz_pan_tilt_move_rel(0, 0, 1), 0);
	EXPECT_EQ(area(0)[1], 96);
	/* A y range of 100 still steps by 2; a huge step stops at the far edge. */
	window(0, 0, 50, 1280, 980);
	EXPECT_EQ(dptz_pan_tilt_move_rel(0, 0, -1), 0);
	EXPECT_EQ(area(0)[1], 52);
	EXPECT_EQ(dptz_pan_tilt_move_rel(0, 1000000000, -1000000000), -1);
	EXPECT_EQ(area(0), (V{640, 100, 1280, 980}));
	/* A sub-buffer moves inside the main buffer's output picture. */
	window(3, 0, 0, 960, 540);
	EXPECT_EQ(dptz_pan_tilt_move_rel(3, 2, 0), 0);
	EXPECT_EQ(area(3)[0], 24); /* (1920 - 960) / 80 = 12 a step */
	EXPECT_EQ(dptz_pan_tilt_move_rel(7, 1, 0), -1);
	EXPECT_EQ(dptz_pan_tilt_move_rel(-1, 1, 0), -1);
}

TEST_F(Dptz, ZoomKeepsTheCentreWithinTheLimits)
{
	/* Full window: zoom out is at the maximum already. */
	int applies = g_drv.applies;
	EXPECT_EQ(dptz_zoom_move_rel(0, 1), -1);
	EXPECT_EQ(area(0), (V{0, 0, 1920, 1080}));
	EXPECT_EQ(g_drv.applies, applies + 1);
	/* Zoom in by one: 2 x 24 narrower, 2 x 13 lower, centred. */
	EXPECT_EQ(dptz_zoom_move_rel(0, -1), 0);
	EXPECT_EQ(area(0), (V{24, 12, 1872, 1054}));
	/* Far in: the smallest window is output / 8, aligned. */
	EXPECT_EQ(dptz_zoom_move_rel(0, -1000), -1);
	EXPECT_EQ(area(0)[2], 240);
	EXPECT_EQ(area(0)[3], 136);
	EXPECT_EQ(area(0)[0] % 4, 0);
	EXPECT_EQ(area(0)[1] % 2, 0);
}

TEST_F(Dptz, AbsoluteMovesAlignAndRefuseWindowsOutside)
{
	EXPECT_EQ(dptz_move_abs(0, 5, 3, 1001, 501), 0);
	EXPECT_EQ(area(0), (V{4, 2, 1004, 502}));
	const struct {
		int buffer, x, y, w, h;
	} refused[] = {
		{0, 1000, 0, 1000, 500}, {0, 0, 600, 100, 500}, {0, -4, 0, 100, 100},
		{0, 0, 0, -8, 100},      {-1, 0, 0, 100, 100},  {3, 1800, 0, 200, 100},
	};
	for (const auto &r : refused) {
		int applies = g_drv.applies;
		EXPECT_EQ(dptz_move_abs(r.buffer, r.x, r.y, r.w, r.h), -1) << r.buffer << " " << r.x;
		EXPECT_EQ(g_drv.applies, applies);
	}
	EXPECT_EQ(area(0), (V{4, 2, 1004, 502}));
	/* Buffer 8 is buffer 3; reset of buffer 7 is buffer 2. */
	EXPECT_EQ(dptz_move_abs(8, 100, 100, 640, 360), 0);
	EXPECT_EQ(area(3), (V{100, 100, 640, 360}));
	window(2, 100, 100, 640, 360);
	EXPECT_EQ(dptz_rest_default(7), 0);
	EXPECT_EQ(area(2), (V{0, 0, 1920, 1080}));
	EXPECT_EQ(dptz_rest_default(-1), -1);
}

TEST_F(Dptz, QueriesAndAMissingDriver)
{
	int x, y, w, h;
	window(1, 8, 2, 640, 360);
	EXPECT_EQ(dptz_get_area(1, &x, &y, &w, &h), 0);
	EXPECT_EQ((V{x, y, w, h}), (V{8, 2, 640, 360}));
	EXPECT_EQ(dptz_get_area(1, nullptr, &y, &w, &h), -1);
	EXPECT_EQ(dptz_get_main_buffer_conf(&x, &y, &w, &h), 0);
	EXPECT_EQ((V{x, y, w, h}), (V{1920, 1080, 1920, 1080}));
	dptz_buffer_conf conf[4]{};
	EXPECT_EQ(dptz_get_buffer_conf(conf, 4), 0);
	EXPECT_EQ(conf[2].width, 1280);
	EXPECT_EQ(dptz_get_buffer_conf(nullptr, 4), -1);
	g_drv.fail_resource = true;
	EXPECT_EQ(dptz_get_buffer_conf(conf, 4), 0) << "a failed query gives sizes 0";
	EXPECT_EQ(conf[2].width, 0);

	dptz_test_set_iav_fd(-1);
	EXPECT_EQ(dptz_pan_tilt_move_rel(0, 1, 0), -1);
	EXPECT_EQ(dptz_zoom_move_rel(0, 1), -1);
	EXPECT_EQ(dptz_move_abs(0, 0, 0, 100, 100), -1);
	EXPECT_EQ(dptz_rest_default(0), -1);
	EXPECT_EQ(dptz_get_buffer_conf(conf, 4), -1);
}

} // namespace
