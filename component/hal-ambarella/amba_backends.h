/*
 * amba_backends.h - the one place that picks this chip's back ends.
 *
 * The chip-neutral front ends below (stream centre, smart-event pins,
 * statistics path, OSD, digital PTZ, privacy masks, PTZ privacy masks)
 * call the chip only through tables they declare. Each back end of this
 * folder exports its const table; amba_backends_attach hands all of them
 * to their front ends. camd's first start-up row calls it; a test that
 * runs a front end on this chip does the same.
 */
#ifndef COMPONENT_HAL_AMBARELLA_AMBA_BACKENDS_H
#define COMPONENT_HAL_AMBARELLA_AMBA_BACKENDS_H

/* Attaches every back-end table of the chip to its front end. Start-up
 * thread, before any front end starts; again is harmless. */
void amba_backends_attach();
/* Detaches them all (the front ends then answer "no back end"). */
void amba_backends_detach();

#endif
