/*
 * Starting only runs the NOT_BUILT_ONCE macro, and closing does nothing.
 */
#include "component/metadata.h"

#include "component/not_built.h"

void matadata_init(nvram_client *) { NOT_BUILT_ONCE("Metadata"); }
void matadata_close() {}
