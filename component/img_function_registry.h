/* img_function_registry.h - the image-function registry (not built yet). */
#ifndef COMPONENT_IMG_FUNCTION_REGISTRY_H
#define COMPONENT_IMG_FUNCTION_REGISTRY_H

/* Frees every registered image function and the registry. */
void img_function_registry_close();

#endif
