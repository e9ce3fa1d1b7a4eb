/* Linked into the tests that run pieces of camd without its start-up:
 * attaches the tables the layers below camd reach it through (and the
 * chip's back ends) before main(), as camd's first start-up row does. */
#include "camd/ipcam_service.h"

namespace {

const bool g_attached = (service_attach_tables(), true);

} // namespace
