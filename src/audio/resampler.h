// Conversion stages of a capture pipeline: channel downmix and resampling to 16 kHz mono.
#pragma once
#include <soxr.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/records.h"
#include "common/result.h"

namespace mavren::audio {

// Appends one mono sample per whole group of `channels` interleaved samples to `out` (the group's
// average, summed in channel order, in 32-bit float) and leaves an incomplete last group at the front of
// `interleaved` for the next call. `channels` 0 counts as 1.
void downmix_to_mono(std::vector<float>& interleaved, uint16_t channels, std::vector<float>& out);

// Streaming resampler from a device rate to 16 kHz mono, over soxr (high quality, one thread).
// Input is taken in chunks of kChunkSamples; a device already at 16 kHz passes through untouched.
// Owned and used by one thread at a time; movable, not copyable.
class Resampler {
 public:
  static constexpr uint32_t kOutputRate = 16000;
  static constexpr std::size_t kChunkSamples = 1024;

  // Device error "无法创建重采样器:<soxr's text>" when soxr refuses the rate (0, for one).
  static expected<Resampler, AudioError> create(uint32_t device_rate);

  // Appends the 16 kHz samples that the input so far yields. A chunk that soxr fails on is logged
  // and yields nothing; the stream goes on with the next chunk.
  void push(std::span<const float> mono, std::vector<float>& out);

  // End of stream: resamples the partial chunk still waiting and drains soxr's filter delay into
  // `out`, so the tail of the input is not lost. The resampler is then ready for a new stream.
  void flush(std::vector<float>& out);

  // How many more mono samples the next push needs before it can yield anything.
  std::size_t input_before_output() const { return soxr_ ? kChunkSamples - input_.size() : 1; }

 private:
  struct SoxrDelete {
    void operator()(soxr_t s) const noexcept { soxr_delete(s); }
  };

  explicit Resampler(soxr_t soxr, std::size_t output_capacity);
  void process(const float* in, std::size_t count, std::vector<float>& out);

  std::unique_ptr<struct soxr, SoxrDelete> soxr_;  // none when the device rate is already 16 kHz
  std::vector<float> input_;                       // device-rate samples short of a whole chunk
  std::vector<float> output_;                      // soxr's output block, allocated once
};

}  // namespace mavren::audio
