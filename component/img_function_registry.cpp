/*
 * Gives the registry's close call an empty body, freeing nothing.
 */
#include "component/img_function_registry.h"

void img_function_registry_close() {}
