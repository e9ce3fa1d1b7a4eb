/*
 * Merges the mask layers of the two owners into one driver memory. A publish stores the caller's
 * layer, rebuilds the memory as the OR of the stored layers, then reads, edits, configures and
 * applies the mask item. Layers outlive the call, so a publish by one owner redraws the other's
 * cells too.
 */
#include "component/hal-ambarella/amba_mask_memory.h"
#include "component/hal-ambarella/amba_dptz.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include "platform/iav.h"
#include "platform/platform.h"

namespace {

struct owner_state {
	std::vector<uint8_t> layer;
	bool on = false;
};

/* One lock over the layers and the driver requests: the memory, the item
 * and the apply always agree with the layers of the last publisher. */
std::mutex g_lock;
std::array<owner_state, AMBAMASK_OWNERS> g_owners;

} // namespace

int32_t ambamask_publish(int32_t iav_fd, ambamask_owner owner, std::span<const uint8_t> layer, bool on,
			 std::span<uint8_t> memory, const char **failed)
{
	if (owner < 0 || owner >= AMBAMASK_OWNERS)
		return -1;
	std::lock_guard lk(g_lock);
	g_owners[owner].layer.assign(layer.begin(), layer.end());
	g_owners[owner].on = on;

	bool any_on = false;
	// Cleared first, because OR can only add bits: a cell the owner has dropped would otherwise
	// stay set.
	std::fill(memory.begin(), memory.end(), uint8_t{0});
	for (const owner_state &o : g_owners) {
		any_on = any_on || o.on;
		const size_t n = std::min(o.layer.size(), memory.size());
		for (size_t i = 0; i < n; i++)
			memory[i] |= o.layer[i];
	}

	auto fail = [failed](const char *request) {
		if (failed)
			*failed = request;
		return -1;
	};
	iav_video_proc proc{};
	proc.item = IAV_VIDEO_PROC_PRIVACY_MASK;
	// Read before written, so that the colour and the fields not touched below keep their current
	// values.
	if (dev_ioctl(iav_fd, IAV_IOC_GET_VIDEO_PROC, &proc) < 0)
		return fail("IAV_IOC_GET_VIDEO_PROC");
	proc.data[IAV_PM_DATA_BUF_ID] = 0;
	proc.data[IAV_PM_DATA_ENABLE] = any_on ? 1 : 0;
	/* No colour set yet (no table colour is all zero): black. */
	if (!proc.data[IAV_PM_DATA_Y] && !proc.data[IAV_PM_DATA_U] && !proc.data[IAV_PM_DATA_V]) {
		// 0x80 is the neutral point of U and V; with all three at zero the mask would show green.
		proc.data[IAV_PM_DATA_U] = 0x80;
		proc.data[IAV_PM_DATA_V] = 0x80;
	}
	if (dev_ioctl(iav_fd, IAV_IOC_CFG_VIDEO_PROC, &proc) < 0)
		return fail("IAV_IOC_CFG_VIDEO_PROC");
	if (dev_ioctl(iav_fd, IAV_IOC_APPLY_VIDEO_PROC, 1ul << IAV_VIDEO_PROC_PRIVACY_MASK) < 0)
		return fail("IAV_IOC_APPLY_VIDEO_PROC");
	return 0;
}

int32_t ambamask_exclusive(int32_t (*fn)(void *), void *arg)
{
	// The mutex is not recursive, so fn must neither publish nor come back here on this thread.
	std::lock_guard lk(g_lock);
	return fn(arg);
}

namespace {

int32_t publish_ptz_layer(int32_t iav_fd, std::span<const uint8_t> layer, bool on, std::span<uint8_t> memory,
			  const char **failed)
{
	return ambamask_publish(iav_fd, AMBAMASK_PTZ, layer, on, memory, failed);
}

} // namespace

const ptzf_privacy_chip_ops amba_ptz_mask_ops = {
	.publish_layer = publish_ptz_layer,
	.main_buffer_conf = dptz_get_main_buffer_conf,
	.exclusive = ambamask_exclusive,
};
