/* aaa_stats.h - the AAA-statistics data source (not built yet). */
#ifndef COMPONENT_AAA_STATS_H
#define COMPONENT_AAA_STATS_H

#include <cstdint>

void aaa_stats_init(int32_t iav_fd);
void aaa_stats_close();

#endif
