/* vpkg.h - plug-in packages (not built yet). */
#ifndef CGI_TAVIK_VPKG_H
#define CGI_TAVIK_VPKG_H

#include <cstdint>

/* Starts (1) or stops (any other value) every package marked running. */
void vpkg_control_all(int32_t mode);

#endif
