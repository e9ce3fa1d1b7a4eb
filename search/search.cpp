#include "search/search.h"

#include "component/not_built.h"

void search_init() { NOT_BUILT_ONCE("Search"); }
void search_close() {}
