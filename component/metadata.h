/* metadata.h - metadata trigger sources (not built yet). */
#ifndef COMPONENT_METADATA_H
#define COMPONENT_METADATA_H

struct nvram_client;

void matadata_init(nvram_client *client);
void matadata_close();

#endif
