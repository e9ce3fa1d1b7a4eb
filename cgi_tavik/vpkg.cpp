#include "cgi_tavik/vpkg.h"

#include "component/not_built.h"

void vpkg_control_all(int32_t) { NOT_BUILT_ONCE("Plug-in packages"); }
