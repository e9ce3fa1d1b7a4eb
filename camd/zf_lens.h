/* zf_lens.h - the zoom/focus lens front end and the RS-485 port (not built yet). */
#ifndef CAMD_ZF_LENS_H
#define CAMD_ZF_LENS_H

#include <cstdint>

struct nvram_client;
struct thread_pool;

void zflens_init(nvram_client *client, thread_pool *pool);
void zflens_deinit();
void zflens_enable(int32_t sensor);
/* The lens id of the sensor, 0 without a lens. */
int32_t zflens_get_lens_id(int32_t sensor);
void zflens_focus_one_push_af(int32_t sensor, int32_t wait);
void zflens_get_af_running_status(int32_t sensor, int32_t *running);
void rs485_port_open(nvram_client *client);
void rs485_port_close();

#endif
