/*
 * service_store.h - the service's configuration-store client for board
 * tests that run pieces of camd without its start-up.
 */
#ifndef TESTS_CAMD_SERVICE_STORE_H
#define TESTS_CAMD_SERVICE_STORE_H

#include "camd/ipcam_service.h"

/* Opened once for the whole program; nullptr when it cannot be. */
inline nvram_client *open_store()
{
	static nvram_client *client = [] {
		if (service_map_exit_flags() != 0)
			return static_cast<nvram_client *>(nullptr);
		service_main_init_nvram();
		return service_get_context()->nvram;
	}();
	return client;
}

#endif
