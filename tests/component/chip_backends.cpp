/* Linked into the tests that run a front end on the chip: attaches the
 * chip's back ends before main(), as camd's first start-up row does. */
#include "component/hal-ambarella/amba_backends.h"

namespace {

const bool g_attached = (amba_backends_attach(), true);

} // namespace
