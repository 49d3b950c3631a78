#include "audio/resampler.h"

#include <algorithm>
#include <string>

#include "common/log.h"

namespace mavren::audio {

void downmix_to_mono(std::vector<float>& interleaved, uint16_t channels, std::vector<float>& out) {
  const std::size_t group = std::max<uint16_t>(channels, 1);
  const std::size_t whole = interleaved.size() / group * group;
  const float divisor = static_cast<float>(group);
  for (std::size_t i = 0; i < whole; i += group) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < group; ++c) sum += interleaved[i + c];
    out.push_back(sum / divisor);
  }
  interleaved.erase(interleaved.begin(), interleaved.begin() + static_cast<std::ptrdiff_t>(whole));
}

expected<Resampler, AudioError> Resampler::create(uint32_t device_rate) {
  if (device_rate == kOutputRate) return Resampler(nullptr, 0);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  // One thread: the pipeline thread is the only worker a source gets.
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  soxr_t soxr = soxr_create(device_rate, kOutputRate, 1, &error, &io, &quality, &runtime);
  if (error != nullptr || soxr == nullptr) {
    soxr_delete(soxr);
    return make_unexpected(
        AudioError::device(std::string("无法创建重采样器:") + (error != nullptr ? error : "soxr_create")));
  }
  // Room for one chunk's output plus slack; soxr takes less input per call when the room is short
  // (very low device rates), and process() loops until the chunk is consumed.
  const std::size_t per_chunk = kChunkSamples * kOutputRate / device_rate + 64;
  return Resampler(soxr, std::min<std::size_t>(per_chunk, 16 * kChunkSamples));
}

Resampler::Resampler(soxr_t soxr, std::size_t output_capacity) : soxr_(soxr), output_(output_capacity) {
  input_.reserve(2 * kChunkSamples);
}

void Resampler::push(std::span<const float> mono, std::vector<float>& out) {
  if (!soxr_) {
    out.insert(out.end(), mono.begin(), mono.end());
    return;
  }
  input_.insert(input_.end(), mono.begin(), mono.end());
  std::size_t used = 0;
  while (input_.size() - used >= kChunkSamples) {
    process(input_.data() + used, kChunkSamples, out);
    used += kChunkSamples;
  }
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(used));
}

void Resampler::process(const float* in, std::size_t count, std::vector<float>& out) {
  std::size_t offset = 0;
  std::size_t produced = 0;
  // A non-null input pointer with count 0 means "no more yet"; only a null pointer ends the stream.
  do {
    std::size_t consumed = 0;
    produced = 0;
    const soxr_error_t error = soxr_process(soxr_.get(), in + offset, count - offset, &consumed, output_.data(),
                                            output_.size(), &produced);
    if (error != nullptr) {
      logger("mavren_audio::pipeline")->warn("重采样失败,丢弃一块数据:{}", error);
      return;
    }
    out.insert(out.end(), output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(produced));
    offset += consumed;
    if (consumed == 0 && produced == 0) return;
  } while (offset < count || produced == output_.size());
}

void Resampler::flush(std::vector<float>& out) {
  if (!soxr_) return;
  process(input_.data(), input_.size(), out);
  input_.clear();
  std::size_t produced = 0;
  do {
    if (soxr_process(soxr_.get(), nullptr, 0, nullptr, output_.data(), output_.size(), &produced) != nullptr)
      break;
    out.insert(out.end(), output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(produced));
  } while (produced > 0);
  // soxr must not see input after its end of stream until it is cleared.
  soxr_clear(soxr_.get());
}

}  // namespace mavren::audio
