#include "component/ptzfc/ptzfc.h"

#include "component/not_built.h"

int32_t ptzfc_init()
{
	NOT_BUILT_ONCE("PTZFC");
	return -1;
}

void ptzfc_start_service() {}
void ptzfc_execute_tavik_nvram_action() {}
