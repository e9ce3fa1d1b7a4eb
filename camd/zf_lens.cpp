#include "camd/zf_lens.h"

#include "component/not_built.h"

void zflens_init(nvram_client *, thread_pool *) { NOT_BUILT_ONCE("Zoom-Focus lens"); }
void zflens_deinit() {}
void zflens_enable(int32_t) {}
int32_t zflens_get_lens_id(int32_t) { return 0; }
void zflens_focus_one_push_af(int32_t, int32_t) {}
void zflens_get_af_running_status(int32_t, int32_t *running)
{
	if (running)
		*running = 0;
}
void rs485_port_open(nvram_client *) { NOT_BUILT_ONCE("RS-485"); }
void rs485_port_close() {}
