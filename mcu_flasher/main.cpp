/*
 * main.cpp - mcu_flasher, the TMPM342 flash programmer (mcu_flasher/tmpm342_fw.h).
 */
#include "mcu_flasher/tmpm342_fw.h"

int main(int argc, char **argv)
{
	return tmpm342_fw_main(argc, argv);
}
