/*
 * lightsensor_adc.h - raw channels of the IIO ADC
 * ("/sys/bus/iio/devices/iio:device0/in_voltage<N>_raw") as light levels.
 */
#ifndef COMPONENT_LIGHTSENSOR_ADC_H
#define COMPONENT_LIGHTSENSOR_ADC_H

#include <cstdint>

int32_t adc_init();
/* Opens the channel's file once; -1 without registry or when it fails. */
int32_t adc_register_adc(int32_t channel);
/* The number in the channel's file; -1 on a failed read or without
 * registry, 0 for a channel never registered. */
int32_t adc_get_value(int32_t channel);
void adc_close();

#endif
