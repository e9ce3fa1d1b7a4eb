/*
 * Connects the chip-neutral front ends to this chip by walking one table, whose rows pair a front
 * end's attach function with the operations table it should get. Attaching passes each row's
 * table, and detaching passes nullptr through the same functions, so a new back end needs only a
 * new row.
 */
#include "component/hal-ambarella/amba_backends.h"

#include "component/hal-ambarella/common/amba_common.h"
#include "component/hal-ambarella/amba_dptz.h"
#include "component/hal-ambarella/amba_mask_memory.h"
#include "component/hal-ambarella/amba_osd.h"
#include "component/hal-ambarella/amba_tampering.h"
#include "component/hal-ambarella/amba_video.h"
#include "component/hal-ambarella/amba_video_setting.h"

namespace {

/* One row a front end: its attach call and this chip's table for it. */
struct backend_row {
	const char *front_end;
	void (*attach)(const void *ops);
	const void *ops;
};

// Gives attach functions of different parameter types one common signature, so that they fit in
// one array. The cast back is unchecked: the Ops named in a row must be the real type of that
// row's table.
template <typename Ops, void (*Attach)(const Ops *)>
void attach_as(const void *ops)
{
	Attach(static_cast<const Ops *>(ops));
}

const backend_row g_rows[] = {
	{"stream centre", attach_as<avcenter_store_ops, avcenter_attach_store>, &amba_video_setting_store_ops},
	{"day/night switch", attach_as<daynight_store_ops, daynight_attach_store>, &amba_video_setting_daynight_ops},
	{"smart-event pins", attach_as<sevent_pin_ops, sevent_attach_pins>, &amba_common_pin_ops},
	{"statistics path", attach_as<aaa_stats_chip_ops, aaa_stats_attach_chip>, &amba_aaa_stats_ops},
	{"osd", attach_as<hal_osd_backend_ops, hal_osd_attach_backend>, &amba_osd_backend_ops},
	{"digital ptz", attach_as<hal_dptz_backend, hal_dptz_attach_backend>, &amba_dptz_backend},
	{"privacy masks", attach_as<halpm_backend, halpm_attach_backend>, &amba_privacy_mask_backend},
	{"ptz privacy masks", attach_as<ptzf_privacy_chip_ops, ptzf_privacy_attach_chip>, &amba_ptz_mask_ops},
};

} // namespace

void amba_backends_attach()
{
	for (const backend_row &r : g_rows)
		r.attach(r.ops);
}

void amba_backends_detach()
{
	for (const backend_row &r : g_rows)
		r.attach(nullptr);
}
