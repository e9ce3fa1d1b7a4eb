/* search.h - discovery: LAN device search and WS-Discovery (not built yet). */
#ifndef SEARCH_SEARCH_H
#define SEARCH_SEARCH_H

void search_init();
void search_close();

#endif
