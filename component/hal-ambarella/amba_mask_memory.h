/*
 * amba_mask_memory.h - the chip's one privacy-mask memory and its one mask
 * item (on/off and a colour), shared by two owners: the image masks of the
 * video back end and the PTZ masks that follow the head. Each owner draws
 * into a layer of its own and publishes it here; the memory then holds the
 * union of all layers, the item is on while any owner asks for it, and the
 * colour stays as last set (black until someone sets one). So neither
 * owner can wipe or recolour the other's masks.
 */
#ifndef COMPONENT_HAL_AMBARELLA_AMBA_MASK_MEMORY_H
#define COMPONENT_HAL_AMBARELLA_AMBA_MASK_MEMORY_H

#include <cstdint>
#include <span>

#include "component/ptzfc/ptzf_privacy.h"

enum ambamask_owner : int32_t {
	AMBAMASK_IMAGE = 0,
	AMBAMASK_PTZ = 1,
	AMBAMASK_OWNERS = 2,
};

/* Replaces the owner's layer with `layer` (empty: no cells) and its wish
 * for the item with `on`, writes the union of all layers into `memory`
 * (the caller's mapping of the mask memory), configures the item and
 * applies it. 0, or -1 when a driver request fails, with its name in
 * `*failed` when given (the layer is kept all the same). */
int32_t ambamask_publish(int32_t iav_fd, ambamask_owner owner, std::span<const uint8_t> layer, bool on,
			 std::span<uint8_t> memory, const char **failed = nullptr);

/* Runs fn(arg) while no owner publishes, and gives its result. */
int32_t ambamask_exclusive(int32_t (*fn)(void *), void *arg);

/* ---- the table the PTZ privacy masks publish their layer through ---- */

/* The PTZ owner's publish and the main buffer's size. */
extern const ptzf_privacy_chip_ops amba_ptz_mask_ops;

#endif
