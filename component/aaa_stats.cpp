#include "component/aaa_stats.h"

#include "component/not_built.h"

void aaa_stats_init(int32_t) { NOT_BUILT_ONCE("AAA statistics"); }
void aaa_stats_close() {}
