/*
 * confd_request.h - serving one request slot of the configuration channel.
 *
 * A slot's request and data areas are written by other processes: they are
 * copied out before anything is decoded, every text is bounded by its area,
 * and a request that does not fit its code's form is refused with
 * NVRAM_ERR_BAD_ARGUMENT.
 */
#ifndef BOARD_CONFD_CONFD_REQUEST_H
#define BOARD_CONFD_CONFD_REQUEST_H

#include <cstdint>

struct ipc_slot;
class confd_store;

/* Serves the slot's request on the store and writes the reply into the slot:
 * the header (int32 status, int64 revision at offset 4, int32 value length at
 * offset 12) at the start of the request area, the value text (or the int32
 * file id) in the data area. Returns the status, which the channel also
 * stores as the slot's result. Never throws. Any service thread. */
int32_t confd_handle_request(confd_store *store, ipc_slot *slot);

#endif
