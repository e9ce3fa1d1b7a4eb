/*
 * lens_ms41909.h - the stepper-motor lens of model 300: an MS41909 motor
 * driver on /dev/spidev0.1 moving a zoom and a focus motor between their
 * stops, its VD and reset pins, the P-iris device /dev/amb_lens, and how
 * far the picture is from sharp. Also the GPIO pins whose rising edges are
 * counted instead of journaled one by one (gpio.cpp).
 *
 * Everything runs under the chip lock.
 */
#ifndef BOARD_BOARDD_LENS_MS41909_H
#define BOARD_BOARDD_LENS_MS41909_H

#include "board/boardd/video.h"
#include "platform/board_bus.h"
#include "platform/board_video.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

/* 1 when the chip sits on that SPI bus and chip select. */
bool board_ms41909_wired(int bus, int chip_select);
/* One SPI message to the chip; out receives what the receiving transfers
 * clock in. Returns the bytes transferred. */
long board_ms41909_message(const std::vector<board_spi_xfer> &xfers, std::vector<uint8_t> &out);
/* A SoC pin changed: VD rising edges move the motors, a reset clears. */
void board_ms41909_pin(int pin, bool level);
/* Blur level 0..10 of the picture from the focus motor's distance to the
 * in-focus position; 0 without a lens. */
int board_lens_blur();
/* 1 once a lens is set up: the AE tiles then carry a sharpness figure. */
bool board_lens_active();
/* Puts each AE tile's sharpness (the energy of neighbour differences of the
 * luma) in its third value, the figure the lens's contrast search
 * maximises. */
void board_lens_sharpness(const video_planes &pl, int w, int h, board_aaa_stats *st);
/* "lens ..." text commands (board/ctl lens). Returns the exit status. */
int board_lens_command(std::span<const std::string_view> args, std::string *text);

/* ---- counted pins (gpio.cpp) ---- */
/* Rising edges of pin seen so far. */
uint64_t board_gpio_edges(int pin);
/* Marks pin as a pulse pin: its sets are counted, not journaled. */
void board_gpio_set_pulse(int pin);

#endif
