// Tone measurement for audio tests: the Goertzel recurrence at one frequency.
#pragma once
#include <cmath>
#include <numbers>
#include <span>

namespace mavren::test {

// Power of the `frequency` component of `x` sampled at `rate`, normalised so that a sine of amplitude a gives
// about a*a/4 (a full-scale sine about 0.25).
inline double goertzel_power(std::span<const float> x, double frequency, double rate) {
  const double k = 2 * std::cos(2 * std::numbers::pi * frequency / rate);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s0 = v + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double n = static_cast<double>(x.size());
  return (s1 * s1 + s2 * s2 - k * s1 * s2) / (n * n);
}

// Amplitude of the `frequency` component of `x` sampled at `rate`.
inline double goertzel_amplitude(std::span<const float> x, double frequency, double rate) {
  return 2 * std::sqrt(goertzel_power(x, frequency, rate));
}

}  // namespace mavren::test
