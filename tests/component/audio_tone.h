// Shared by the audio tests: which frequency dominates a block of 16-bit
// samples (Goertzel over a grid of candidate frequencies), and how loud it is.
#ifndef TESTS_COMPONENT_AUDIO_TONE_H
#define TESTS_COMPONENT_AUDIO_TONE_H

#include <cmath>
#include <cstdint>
#include <vector>

namespace audio_tone {

// Power of frequency f in samples at rate.
inline double power(const std::vector<int16_t> &s, double f, double rate)
{
	double k = 2.0 * std::cos(2.0 * M_PI * f / rate), a = 0, b = 0;
	for (int16_t x : s) {
		double c = x + k * a - b;
		b = a;
		a = c;
	}
	return a * a + b * b - k * a * b;
}

// The frequency from lo to hi (step Hz) with the most power.
inline double dominant(const std::vector<int16_t> &s, double rate, double lo = 50, double hi = 3950, double step = 10)
{
	double best = lo, best_power = -1;
	for (double f = lo; f <= hi; f += step) {
		double p = power(s, f, rate);
		if (p > best_power) {
			best_power = p;
			best = f;
		}
	}
	return best;
}

inline double rms(const std::vector<int16_t> &s)
{
	double sum = 0;
	for (int16_t x : s)
		sum += double(x) * x;
	return s.empty() ? 0 : std::sqrt(sum / double(s.size()));
}

} // namespace audio_tone

#endif
