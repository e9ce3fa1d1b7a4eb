// Placeholder: the log writer is being written.
#include "common_functions/common_log.h"

std::atomic<int32_t> g_log_threshold{3};
std::atomic<int32_t> g_log_to_file{0};
