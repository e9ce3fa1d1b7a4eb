/*
 * amba_ir.h - the IR remote receiver /dev/amba_ir. Each read gives one
 * received code as a line of text ("0x00FF10EF\r\n"); poll tells when one
 * is waiting. A read with a buffer shorter than the line gets its start
 * and the rest is dropped.
 *
 * Board-only request: AMBA_IR_IOC_INJECT hands the receiver the bytes of
 * one line (as a remote control would), queued for every other open of
 * the device.
 */
#ifndef PLATFORM_AMBA_IR_H
#define PLATFORM_AMBA_IR_H

#include <cstdint>
#include <sys/ioctl.h>

#define AMBA_IR_LINE_MAX 128

struct amba_ir_inject {
	uint32_t length; /* bytes of text used, at most AMBA_IR_LINE_MAX */
	char text[AMBA_IR_LINE_MAX];
};
static_assert(sizeof(amba_ir_inject) == 4 + AMBA_IR_LINE_MAX);

#define AMBA_IR_IOC_INJECT _IOW('r', 0xE0, struct amba_ir_inject)

#endif
