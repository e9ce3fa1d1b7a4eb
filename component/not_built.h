/*
 * not_built.h - how a module that is not built yet answers the service core.
 *
 * Its entry points exist so that start-up and shut-down run in their full
 * order; each logs once per process that the module is left out, and does
 * nothing else (no pretended effect).
 */
#ifndef COMPONENT_NOT_BUILT_H
#define COMPONENT_NOT_BUILT_H

#include <mutex>

#include "common_functions/common_log.h"

#define NOT_BUILT_ONCE(module_name)                                                     \
	do {                                                                            \
		static std::once_flag not_built_once_;                                  \
		std::call_once(not_built_once_, [] {                                    \
			CAMD_LOG(CLOG_INFO, "%s: not built yet, left out\n", module_name); \
		});                                                                     \
	} while (0)

#endif
