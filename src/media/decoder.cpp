/*
 * Decodes the first decodable audio stream of a file to a mono WAV at the resampler's output rate,
 * and checks and measures audio files by their packets. Each public call builds one Decode object,
 * whose open_input() sets up reading, demuxing and the decoder before anything else runs. In
 * run(), packets go to the decoder, frames are mixed to mono, resampled and written to a part file
 * that is renamed to the output at the end. check() decodes up to the first samples and then just
 * adds up packet lengths; check_conversion() compares such a length with the source's. The FFmpeg
 * functions are reached through a table of pointers loaded at run time, so load_libav() must have
 * succeeded before av() or a deleter that uses it runs.
 */
#include "media/decoder.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/log.h>
}

#include <libavcodec/version_major.h>
#include <libavformat/version_major.h>

#include "audio/resampler.h"
#include "audio/track_writer.h"
#include "common/log.h"
#include "common/text.h"
#include "media/child_process.h"

namespace mavren::media {
namespace {

// FFmpeg's libraries bring some sixty more with them (every codec's own), which would cost every start of
// the client about 0.1 s and 15-20 MB before anything is imported: they are loaded at the first decode and
// kept for the life of the process.
#define MAVREN_LIBAV_FUNCTIONS(X) \
  X(util, av_strerror) \
  X(util, av_malloc) \
  X(util, av_free) \
  X(util, av_freep) \
  X(util, av_log_set_level) \
  X(util, av_rescale_q) \
  X(util, av_rescale) \
  X(util, av_sample_fmt_is_planar) \
  X(util, av_get_packed_sample_fmt) \
  X(util, av_get_sample_fmt_name) \
  X(util, av_frame_alloc) \
  X(util, av_frame_free) \
  X(util, av_frame_unref) \
  X(codec, avcodec_find_decoder) \
  X(codec, avcodec_get_name) \
  X(codec, avcodec_alloc_context3) \
  X(codec, avcodec_free_context) \
  X(codec, avcodec_parameters_to_context) \
  X(codec, avcodec_open2) \
  X(codec, avcodec_send_packet) \
  X(codec, avcodec_receive_frame) \
  X(codec, av_packet_alloc) \
  X(codec, av_packet_free) \
  X(codec, av_packet_unref) \
  X(format, avformat_alloc_context) \
  X(format, avformat_open_input) \
  X(format, avformat_find_stream_info) \
  X(format, avformat_close_input) \
  X(format, av_read_frame) \
  X(format, avio_alloc_context) \
  X(format, avio_context_free)

// One pointer for each function in the list, typed from the FFmpeg headers, so a call through it
// is checked like a direct one. A new libav call needs its entry in the list first.
struct Libav {
#define MAVREN_LIBAV_POINTER(library, name) decltype(&::name) name = nullptr;
  MAVREN_LIBAV_FUNCTIONS(MAVREN_LIBAV_POINTER)
#undef MAVREN_LIBAV_POINTER
};

// The libraries' entry points, or the loader's reason why they are missing. Any thread.
const expected<Libav, std::string>& load_libav() {
  // The static is initialised once, with other threads waiting for it. A failure is kept as well:
  // later calls get the same error and do not try again.
  static const expected<Libav, std::string> loaded = []() -> expected<Libav, std::string> {
    struct Library {
      std::string soname;
      void* handle = nullptr;
    };
    // The major version is that of the headers compiled against, because this code reads fields of
    // AVFrame, AVPacket and others directly and their layout can change between majors. With a
    // major of 59 the name is libavutil.so.59.
    Library util{"libavutil.so." + std::to_string(LIBAVUTIL_VERSION_MAJOR)};
    Library codec{"libavcodec.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR)};
    Library format{"libavformat.so." + std::to_string(LIBAVFORMAT_VERSION_MAJOR)};
    for (Library* library : {&util, &codec, &format}) {
      library->handle = dlopen(library->soname.c_str(), RTLD_NOW | RTLD_LOCAL);  // never closed
      if (!library->handle) return unexpected(std::string(dlerror()));
    }
    Libav av;
// One missing symbol fails the whole load, so after a success no pointer in the table is null and
// callers need not test them.
#define MAVREN_LIBAV_SYMBOL(library, name)                                    \
  av.name = reinterpret_cast<decltype(av.name)>(dlsym(library.handle, #name)); \
  if (!av.name) return unexpected(library.soname + " has no " #name);
    MAVREN_LIBAV_FUNCTIONS(MAVREN_LIBAV_SYMBOL)
#undef MAVREN_LIBAV_SYMBOL
    return av;
  }();
  return loaded;
}

// Only after load_libav() succeeded.
const Libav& av() { return *load_libav(); }

constexpr int kReadBufferBytes = 64 * 1024;
constexpr std::uint32_t kOutputRate = audio::Resampler::kOutputRate;

// Needs the libraries loaded, so the load failure itself in run() is reported with the loader's
// text instead.
std::string av_text(int error) {
  char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
  av().av_strerror(error, buffer, sizeof buffer);
  return buffer;
}

MediaError decode_error(std::string text) { return MediaError::decode(std::move(text)); }

// These texts are also what holds_no_audio() and undecodable_codec() compare with. The two that
// end in a colon are prefixes followed by a detail; the other two are whole messages. An error
// built from other text is not recognised there.
constexpr std::string_view kNothingDecoded = "没有解码出任何音频";
constexpr std::string_view kUnrecognised = "无法识别的格式:";
constexpr std::string_view kNoAudioTrack = "文件里没有可解码的音轨";
constexpr std::string_view kUnsupported = "不支持的编码:";

// Tenths of a second: "10.1".
std::string seconds_text(std::uint64_t ms) {
  // Cut, not rounded: 10199 ms gives "10.1" and 59 ms gives "0.0".
  return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100);
}

MediaError wrong_output(const std::filesystem::path& file) {
  return MediaError::run("输出文件不是所要求的格式:" + text::lossy_utf8(file.native()));
}

// Deletes the part file unless disarmed, so no failure or cancel leaves one behind.
class PartialFileGuard {
 public:
  explicit PartialFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
  PartialFileGuard(const PartialFileGuard&) = delete;
  PartialFileGuard& operator=(const PartialFileGuard&) = delete;
  ~PartialFileGuard() {
    if (path_) {
      // The overload with an error code does not throw, which a destructor must not do; a part
      // file that was not created is no error either.
      std::error_code ignored;
      std::filesystem::remove(*path_, ignored);
    }
  }
  void disarm() { path_.reset(); }

 private:
  std::optional<std::filesystem::path> path_;
};

struct FormatClose {
  // Closing leaves pb alone because of AVFMT_FLAG_CUSTOM_IO, so the I/O context still has to be
  // freed by IoFree afterwards.
  void operator()(AVFormatContext* f) const noexcept { av().avformat_close_input(&f); }
};
struct IoFree {
  void operator()(AVIOContext* io) const noexcept {
    // Freed through the context and not through the pointer first passed in, since libavformat may
    // have replaced the buffer. avio_context_free() does not free it.
    av().av_freep(&io->buffer);
    av().avio_context_free(&io);
  }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const noexcept { av().avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const noexcept { av().av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const noexcept { av().av_frame_free(&f); }
};

// The input as a plain file behind our own I/O callbacks: libavformat never sees its name as an address.
int read_input(void* opaque, uint8_t* buffer, int size) {
  // The opaque pointer is the address of Decode::fd_, which must therefore stay valid and in place
  // as long as the I/O context lives.
  const long n = read_some(*static_cast<int*>(opaque), reinterpret_cast<char*>(buffer), static_cast<std::size_t>(size));
  // libavformat expects the end of the input as AVERROR_EOF, not as a count of 0.
  if (n == 0) return AVERROR_EOF;
  if (n < 0) return AVERROR(errno);
  return static_cast<int>(n);
}

int64_t seek_input(void* opaque, int64_t offset, int whence) {
  const int fd = *static_cast<int*>(opaque);
  // This request asks for the size of the input and must not move the read position.
  if (whence == AVSEEK_SIZE) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
  }
  // AVSEEK_FORCE is a flag added to the whence value; lseek would not know the combined number.
  const off_t at = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

// A container that names other files or addresses (a playlist, a reference movie) gets none of them.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

void quiet_library_log() {
  static std::once_flag once;
  // Failures come back as return codes; the libraries' own chatter would only reach stderr.
  std::call_once(once, [] { av().av_log_set_level(AV_LOG_QUIET); });
}

template <class T>
float sample_to_float(T v) {
  // Unsigned samples are centred on 128: 0 becomes -1.0, 128 becomes 0.0 and 255 becomes
  // 0.9921875. The signed types are divided by the size of their negative range, so -32768 gives
  // exactly -1.0 and 32767 just under 1.0.
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    return (static_cast<float>(v) - 128.0f) / 128.0f;
  } else if constexpr (std::is_same_v<T, std::int16_t>) {
    return static_cast<float>(v) / 32768.0f;
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return static_cast<float>(static_cast<double>(v) / 2147483648.0);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return static_cast<float>(static_cast<double>(v) / 9223372036854775808.0);
  } else {
    // Floating-point samples keep their value, including any beyond -1.0 to 1.0.
    return static_cast<float>(v);
  }
}

// One mono sample per whole frame: the channels' sum in channel order (from -0.0) over their count.
template <class T>
void mix_down(const AVFrame& frame, int channels, bool planar, std::vector<float>& mono) {
  const auto n = static_cast<std::size_t>(frame.nb_samples);
  // Negative zero is the start that changes nothing: -0.0 + -0.0 stays -0.0, while a start of +0.0
  // would turn it into +0.0.
  mono.assign(n, -0.0f);
  for (int c = 0; c < channels; ++c) {
    // Planar audio has one plane per channel, packed audio a single plane with the channels
    // interleaved: in packed stereo, sample 3 of channel 1 is plane[3 * 2 + 1]. extended_data is
    // used because data has room for just eight planes.
    const T* plane = reinterpret_cast<const T*>(frame.extended_data[planar ? c : 0]);
    const std::size_t stride = planar ? 1 : static_cast<std::size_t>(channels);
    const std::size_t offset = planar ? 0 : static_cast<std::size_t>(c);
    for (std::size_t i = 0; i < n; ++i) mono[i] += sample_to_float(plane[i * stride + offset]);
  }
  // Dividing by the channel count keeps the mix within the range of its inputs: 0.5 and -0.25 sum
  // to 0.25 and give 0.125.
  const float divisor = static_cast<float>(channels);
  for (auto& v : mono) v /= divisor;
}

bool mix_frame(const AVFrame& frame, std::vector<float>& mono) {
  // A frame that does not tell its channel count is read as mono.
  const int channels = frame.ch_layout.nb_channels > 0 ? frame.ch_layout.nb_channels : 1;
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const bool planar = av().av_sample_fmt_is_planar(format) != 0;
  // Switching on the packed twin lets planar and packed data share a case, with `planar` telling
  // mix_down() the layout. False means that no case fits, and take_frame() turns that into an
  // unsupported-codec error.
  switch (av().av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8: mix_down<std::uint8_t>(frame, channels, planar, mono); return true;
    case AV_SAMPLE_FMT_S16: mix_down<std::int16_t>(frame, channels, planar, mono); return true;
    case AV_SAMPLE_FMT_S32: mix_down<std::int32_t>(frame, channels, planar, mono); return true;
    case AV_SAMPLE_FMT_S64: mix_down<std::int64_t>(frame, channels, planar, mono); return true;
    case AV_SAMPLE_FMT_FLT: mix_down<float>(frame, channels, planar, mono); return true;
    case AV_SAMPLE_FMT_DBL: mix_down<double>(frame, channels, planar, mono); return true;
    default: return false;
  }
}

// The total number of frames at the source rate, when the container tells it.
std::optional<std::uint64_t> total_frames(const AVFormatContext& fmt, const AVStream& stream) {
  const int rate = stream.codecpar->sample_rate;
  if (rate <= 0) return std::nullopt;
  // The stream's own duration goes before the container's, which may cover longer streams. A
  // duration of 90000 in units of 1/90000 s at 48000 Hz gives 48000 frames.
  if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0) {
    return static_cast<std::uint64_t>(av().av_rescale_q(stream.duration, stream.time_base, AVRational{1, rate}));
  }
  if (fmt.duration != AV_NOPTS_VALUE && fmt.duration > 0) {
    // The container's duration is in microseconds: 2500000 at 44100 Hz gives 110250 frames.
    return static_cast<std::uint64_t>(av().av_rescale(fmt.duration, rate, AV_TIME_BASE));
  }
  return std::nullopt;
}

// The length of one stream's packets: the sum of their durations (the audio they hold, whatever gaps lie
// between their timestamps), or, when a packet has no duration, from the first timestamp to the last.
class PacketSpan {
 public:
  // Takes the packets of one stream in any order, since the first and last timestamps are kept by
  // minimum and maximum. A negative duration counts as none.
  void add(const AVPacket& packet) {
    const std::int64_t duration = std::max<std::int64_t>(packet.duration, 0);
    sum_ += duration;
    // One packet without a duration is enough to make the sum useless, so ms() then turns to the
    // timestamps for the whole stream.
    if (duration == 0) durations_ = false;
    const std::int64_t at = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
    // Without a pts or dts the packet still counts in the sum, but it cannot move the ends.
    if (at == AV_NOPTS_VALUE) return;
    first_ = std::min(first_.value_or(at), at);
    end_ = std::max(end_.value_or(at + duration), at + duration);
  }
  std::uint64_t ms(AVRational time_base) const {
    // Three packets of 1024 ticks at 0, 1024 and 2048 sum to 3072, which is 64 ms at 1/48000. If
    // the last had no duration, the span would run from 0 to 2048, about 43 ms. With no timestamp
    // at all the sum is the best there is.
    const std::int64_t ticks = durations_ || !first_ ? sum_ : *end_ - *first_;
    if (ticks <= 0) return 0;
    return static_cast<std::uint64_t>(av().av_rescale_q(ticks, time_base, AVRational{1, 1000}));
  }

 private:
  std::int64_t sum_ = 0;
  bool durations_ = true;
  std::optional<std::int64_t> first_;
  std::optional<std::int64_t> end_;
};

// One object serves one call of run(), check() or length(), as the chosen stream and the counters
// are not reset. It keeps references to its arguments, which must outlive it, and it must not
// move, because the I/O context holds the address of fd_.
class Decode {
 public:
  Decode(const std::filesystem::path& input, const std::filesystem::path& output, const std::atomic<bool>& cancel,
         const std::function<void(float)>& on_progress)
      : input_(input), output_(output), cancel_(cancel), on_progress_(on_progress) {}

  expected<std::uint64_t, MediaError> run();
  // Whether the chosen stream is `codec` at the output's rate, mono, with samples; its length.
  expected<std::uint64_t, MediaError> check(AVCodecID codec);
  // The chosen stream's length by its packets; none when the file cannot be read as audio.
  std::optional<std::uint64_t> length();

 private:
  expected<void, MediaError> open_input();
  // The rest of the chosen stream's packets, added to `span`; the length they make.
  std::uint64_t read_to_end(AVPacket& packet, PacketSpan& span);
  expected<void, MediaError> receive_frames();
  expected<void, MediaError> take_frame(const AVFrame& frame);
  expected<void, MediaError> write(const std::vector<float>& samples);

  const std::filesystem::path& input_;
  const std::filesystem::path& output_;
  const std::atomic<bool>& cancel_;
  const std::function<void(float)>& on_progress_;

  // Members are destroyed in reverse order of declaration, so the descriptor closes after the
  // contexts that read from it are gone.
  UniqueFd file_;
  int fd_ = -1;  // what the I/O callbacks read
  std::unique_ptr<AVIOContext, IoFree> io_;
  std::unique_ptr<AVFormatContext, FormatClose> format_;  // released before io_
  std::unique_ptr<AVCodecContext, CodecFree> codec_;
  std::unique_ptr<AVFrame, FrameFree> frame_;
  int stream_index_ = -1;
  // The expected frames at the source rate; empty when there is no callback or the length is
  // unknown, and then the one progress report is the final 1.0.
  std::optional<float> progress_divisor_;

  std::optional<PartialFileGuard> guard_;   // declared before writer_: the file is closed before it goes
  std::optional<audio::TrackWriter> writer_;
  std::optional<audio::Resampler> resampler_;
  // The two sample buffers are members so that their memory is reused from frame to frame.
  std::vector<float> mono_;
  std::vector<float> resampled_;
  // Counted before resampling, so that it is in the same unit as progress_divisor_.
  std::uint64_t decoded_frames_ = 0;
  std::uint32_t skipped_packets_ = 0;
};

expected<void, MediaError> Decode::open_input() {
  file_ = UniqueFd(::open(input_.c_str(), O_RDONLY | O_CLOEXEC));
  if (file_.get() < 0) return unexpected(MediaError::from_io({errno, std::system_category()}));
  fd_ = file_.get();

  // This must come from av_malloc, because libavformat may free or replace it.
  auto* buffer = static_cast<unsigned char*>(av().av_malloc(kReadBufferBytes));
  if (buffer == nullptr) return unexpected(decode_error("文件已损坏或格式不受支持"));
  io_.reset(av().avio_alloc_context(buffer, kReadBufferBytes, 0, &fd_, &read_input, nullptr, &seek_input));
  if (!io_) {
    // Until a context exists nothing else owns the buffer, so it is freed by hand here; afterwards
    // IoFree does it.
    av().av_free(buffer);
    return unexpected(decode_error("文件已损坏或格式不受支持"));
  }

  AVFormatContext* raw = av().avformat_alloc_context();
  if (raw == nullptr) return unexpected(decode_error("文件已损坏或格式不受支持"));
  raw->pb = io_.get();
  // Tells libavformat that pb is the caller's, so closing the format leaves io_ to its own owner.
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw->io_open = &refuse_nested_open;
  // The name serves only as the probe's hint: the file's extension.
  std::string hint = "input";
  // The file "song.mp3" is announced as "input.mp3". An extension that is not valid UTF-8 is left
  // out, and the probe then goes by the content.
  const std::string extension = input_.extension().native();
  if (text::is_valid_utf8(extension)) hint += extension;
  int rc = av().avformat_open_input(&raw, hint.c_str(), nullptr, nullptr);  // frees `raw` on failure
  if (rc < 0) return unexpected(decode_error(std::string(kUnrecognised) + av_text(rc)));
  format_.reset(raw);
  // Some containers do not state the codec parameters in their header; this reads ahead to fill
  // them in before a stream is chosen.
  rc = av().avformat_find_stream_info(format_.get(), nullptr);
  if (rc < 0) return unexpected(decode_error(std::string(kUnrecognised) + av_text(rc)));

  const AVCodec* decoder = nullptr;
  // The first audio codec without a decoder, kept for the error message in case no other stream
  // can be decoded.
  AVCodecID unsupported_id = AV_CODEC_ID_NONE;
  // The first decodable audio stream wins. With video at 0, audio without a decoder at 1 and AAC
  // at 2, stream 2 is taken and nothing is said about 1.
  for (unsigned i = 0; i < format_->nb_streams; ++i) {
    const AVCodecParameters* par = format_->streams[i]->codecpar;
    if (par->codec_type != AVMEDIA_TYPE_AUDIO || par->codec_id == AV_CODEC_ID_NONE) continue;
    const AVCodec* candidate = av().avcodec_find_decoder(par->codec_id);
    if (candidate == nullptr) {
      if (unsupported_id == AV_CODEC_ID_NONE) unsupported_id = par->codec_id;
      continue;
    }
    if (stream_index_ < 0) {
      stream_index_ = static_cast<int>(i);
      decoder = candidate;
    }
  }
  if (stream_index_ < 0) {
    // Audio that cannot be decoded and no audio at all get different texts, because
    // undecodable_codec() and holds_no_audio() tell callers which it was.
    if (unsupported_id != AV_CODEC_ID_NONE) {
      return unexpected(decode_error(std::string(kUnsupported) + av().avcodec_get_name(unsupported_id)));
    }
    return unexpected(decode_error(std::string(kNoAudioTrack)));
  }
  // The demuxer skips everything else (video above all) instead of handing it over.
  for (unsigned i = 0; i < format_->nb_streams; ++i) {
    if (static_cast<int>(i) != stream_index_) format_->streams[i]->discard = AVDISCARD_ALL;
  }
  const AVStream& stream = *format_->streams[stream_index_];

  codec_.reset(av().avcodec_alloc_context3(decoder));
  if (!codec_) return unexpected(decode_error(std::string(kUnsupported) + av_text(AVERROR(ENOMEM))));
  rc = av().avcodec_parameters_to_context(codec_.get(), stream.codecpar);
  if (rc >= 0) {
    // The codec parameters do not carry the time base of the packets, so it is handed over
    // separately, before the decoder is opened.
    codec_->pkt_timebase = stream.time_base;
    rc = av().avcodec_open2(codec_.get(), decoder, nullptr);
  }
  // A decoder that exists but will not open gets the same prefix as a missing one, so
  // undecodable_codec() answers true for both.
  if (rc < 0) return unexpected(decode_error(std::string(kUnsupported) + av_text(rc)));
  frame_.reset(av().av_frame_alloc());
  if (!frame_) return unexpected(decode_error("文件已损坏或格式不受支持"));

  if (on_progress_) {
    // A very short duration can round to 0 frames; the floor of 1 keeps take_frame() from dividing
    // by zero.
    if (auto total = total_frames(*format_, stream)) progress_divisor_ = static_cast<float>(std::max<std::uint64_t>(*total, 1));
  }
  return {};
}

expected<void, MediaError> Decode::write(const std::vector<float>& samples) {
  // Having nothing to write is a success, so callers can pass on whatever the resampler gave, even
  // nothing.
  if (samples.empty()) return {};
  auto written = writer_->write_samples(samples);
  if (!written) return unexpected(decode_error(written.error().detail));
  return {};
}

expected<void, MediaError> Decode::take_frame(const AVFrame& frame) {
  // Leaving before the resampler is made means that its rate comes from the first frame that has
  // samples.
  if (frame.nb_samples <= 0) return {};
  if (!mix_frame(frame, mono_)) {
    return unexpected(decode_error(std::string(kUnsupported) +
                                   av().av_get_sample_fmt_name(static_cast<AVSampleFormat>(frame.format))));
  }
  if (!resampler_) {
    // The first buffer's rate serves for the rest of the file.
    const int rate = frame.sample_rate > 0 ? frame.sample_rate : codec_->sample_rate;
    // The floor of 0 keeps a negative rate from wrapping in the cast, where -1 would become
    // 4294967295.
    auto made = audio::Resampler::create(static_cast<std::uint32_t>(std::max(rate, 0)));
    if (!made) return unexpected(decode_error(made.error().detail));
    resampler_.emplace(std::move(*made));
  }
  // Emptied first, so that samples already written for the last frame are not written again.
  resampled_.clear();
  resampler_->push(mono_, resampled_);
  if (auto w = write(resampled_); !w) return w;
  decoded_frames_ += static_cast<std::uint64_t>(frame.nb_samples);
  // The duration may be an estimate that the audio exceeds, hence the limit of 1.0. A divisor is
  // set only when there is a callback, so the call needs no test of its own.
  if (progress_divisor_) on_progress_(std::min(1.0f, static_cast<float>(decoded_frames_) / *progress_divisor_));
  return {};
}

// One packet can yield several frames or none, so this loops until the decoder wants more input
// (EAGAIN) or has been drained (EOF).
expected<void, MediaError> Decode::receive_frames() {
  for (;;) {
    const int rc = av().avcodec_receive_frame(codec_.get(), frame_.get());
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
    // Damaged data ends this round without failing the decode; the caller goes on with the next
    // packet.
    if (rc == AVERROR_INVALIDDATA || rc == AVERROR(EIO)) {
      ++skipped_packets_;
      return {};
    }
    if (rc < 0) return unexpected(decode_error(av_text(rc)));
    auto taken = take_frame(*frame_);
    // Released before the result is looked at, so that a failed write does not leave the frame
    // holding its data.
    av().av_frame_unref(frame_.get());
    if (!taken) return taken;
  }
}

expected<std::uint64_t, MediaError> Decode::run() {
  // Everything after this goes through av(), which dereferences the loaded table without a test of
  // its own.
  if (const auto& loaded = load_libav(); !loaded)
    return unexpected(decode_error("the FFmpeg libraries cannot be loaded: " + loaded.error()));
  quiet_library_log();
  // The input is opened before the part file is made, so an unreadable input creates nothing
  // beside the output.
  if (auto opened = open_input(); !opened) return unexpected(opened.error());

  const auto part = partial_output_path(output_);
  // Armed before the file is created, so that a creation that fails halfway is tidied up too. It
  // covers every return up to disarm().
  guard_.emplace(part);
  auto created = audio::TrackWriter::create(part);
  if (!created) return unexpected(MediaError::from_io(created.error().io));
  writer_.emplace(std::move(*created));

  std::unique_ptr<AVPacket, PacketFree> packet(av().av_packet_alloc());
  if (!packet) return unexpected(decode_error("文件已损坏或格式不受支持"));
  bool draining = false;
  while (!draining) {
    // The client's end stops a decode as it stops the ffmpeg jobs: a long file must not hold up the exit.
    if (cancel_.load() || child_processes_stopped()) return unexpected(MediaError::cancelled());
    int rc = av().av_read_frame(format_.get(), packet.get());
    if (rc == AVERROR_EOF) {
      // The flag ends the loop, but the rest of this pass still runs and collects the last frames.
      draining = true;  // hand the decoder the end, so it gives up what it still holds
      rc = av().avcodec_send_packet(codec_.get(), nullptr);
    } else if (rc < 0) {
      return unexpected(decode_error(av_text(rc)));
    } else if (packet->stream_index != stream_index_) {
      // The packet is reused, so its data must be released before the next read or it would leak.
      av().av_packet_unref(packet.get());
      continue;
    } else {
      rc = av().avcodec_send_packet(codec_.get(), packet.get());
      av().av_packet_unref(packet.get());
    }
    // One bad packet costs its own audio and not the whole file. It is counted for the warning at
    // the end.
    if (rc == AVERROR_INVALIDDATA || rc == AVERROR(EIO)) {
      ++skipped_packets_;
      continue;
    }
    // AVERROR_EOF from a send means that the decoder takes no more input; frames it still holds
    // are fetched below.
    if (rc < 0 && rc != AVERROR_EOF) return unexpected(decode_error(av_text(rc)));
    // Frames are collected after each accepted packet, because a decoder may refuse further input
    // while output is waiting.
    if (auto received = receive_frames(); !received) return unexpected(received.error());
  }

  // No resampler means that no frame had samples. Otherwise the flush fetches the tail it still
  // holds, which belongs before the header is brought up to date.
  if (resampler_) {
    resampled_.clear();
    resampler_->flush(resampled_);
    if (auto w = write(resampled_); !w) return unexpected(w.error());
  }
  if (auto done = writer_->refresh_header(); !done) return unexpected(decode_error(done.error().detail));
  const std::uint64_t samples = writer_->samples();
  // The count is read before the writer goes, and the writer goes before the rename, so the file
  // is closed when it gets its final name.
  writer_.reset();
  // The guard is still armed here, so a file without samples is removed and does not reach the
  // output path.
  if (samples == 0) return unexpected(decode_error(std::string(kNothingDecoded)));
  if (skipped_packets_ > 0) {
    logger("mavren_media::decode")
        ->warn("{}:跳过了 {} 个损坏的数据包", text::lossy_utf8(input_.native()), skipped_packets_);
  }

  // From here on the guard no longer covers the part file, which is why a failed rename removes it
  // by hand.
  guard_->disarm();
  std::error_code ec;
  // The part file lies in the output's own folder, so the rename stays on one file system and
  // replaces an older output in one step: a reader sees the old file or the complete new one.
  std::filesystem::rename(part, output_, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
    return unexpected(MediaError::from_io(ec));
  }
  if (on_progress_) on_progress_(1.0f);
  // Multiplying first keeps the fraction: at a rate of 16000, 24000 samples give 1500 ms, while
  // dividing first would give 1000.
  return samples * 1000 / kOutputRate;
}

// Expects open_input() to have succeeded and an empty packet. `span` may already hold packets that
// the caller has read.
std::uint64_t Decode::read_to_end(AVPacket& packet, PacketSpan& span) {
  // A read error ends the count as the end of the file does: what follows it cannot be read. The client's
  // end cuts it short too (check_conversion() then answers Cancelled).
  while (!child_processes_stopped() && av().av_read_frame(format_.get(), &packet) >= 0) {
    if (packet.stream_index == stream_index_) span.add(packet);
    av().av_packet_unref(&packet);
  }
  return span.ms(format_->streams[stream_index_]->time_base);
}

// Compares the stream's parameters first, then decodes until one frame has samples, which shows
// that the file holds more than a plausible header.
expected<std::uint64_t, MediaError> Decode::check(AVCodecID codec) {
  const auto wrong = [this] { return unexpected(wrong_output(input_)); };
  if (const auto& loaded = load_libav(); !loaded) return wrong();
  quiet_library_log();
  if (auto opened = open_input(); !opened) {
    // An error of kind Io keeps its own cause; other failures to open mean that the file is not
    // what was asked for.
    if (opened.error().kind == MediaErrorKind::Io) return unexpected(opened.error());
    return wrong();
  }
  const AVCodecParameters& par = *format_->streams[stream_index_]->codecpar;
  if (par.codec_id != codec || par.sample_rate != static_cast<int>(kOutputRate) || par.ch_layout.nb_channels != 1)
    return wrong();
  std::unique_ptr<AVPacket, PacketFree> packet(av().av_packet_alloc());
  if (!packet) return wrong();
  PacketSpan span;
  for (bool draining = false; !draining;) {
    // Damaged packets and send errors only mean no samples from them; the receive below tells.
    if (av().av_read_frame(format_.get(), packet.get()) < 0) {
      // The end of the file and a read error are treated alike: the decoder is drained, and this
      // pass is the last one.
      draining = true;
      av().avcodec_send_packet(codec_.get(), nullptr);
    } else {
      if (packet->stream_index == stream_index_) {
        // Packets count from the first one on, including those read before any samples came out,
        // so the length covers the whole stream.
        span.add(*packet);
        av().avcodec_send_packet(codec_.get(), packet.get());
      }
      av().av_packet_unref(packet.get());
    }
    while (av().avcodec_receive_frame(codec_.get(), frame_.get()) >= 0) {
      const bool samples = frame_->nb_samples > 0;
      av().av_frame_unref(frame_.get());
      // The rest is only counted, not decoded.
      if (samples) return read_to_end(*packet, span);
    }
  }
  return unexpected(decode_error(std::string(kNothingDecoded)));
}

// Adds up packets without decoding them, but open_input() still needs a decoder, so a stream in an
// unsupported codec has no length here. A readable stream without packets gives 0, not none.
std::optional<std::uint64_t> Decode::length() {
  if (const auto& loaded = load_libav(); !loaded) return std::nullopt;
  quiet_library_log();
  if (!open_input()) return std::nullopt;
  std::unique_ptr<AVPacket, PacketFree> packet(av().av_packet_alloc());
  if (!packet) return std::nullopt;
  PacketSpan span;
  return read_to_end(*packet, span);
}

}  // namespace

std::filesystem::path partial_output_path(const std::filesystem::path& output) {
  std::filesystem::path part = output;
  // "a/track.mp3" and "a/track" both give "a/track.wav.part", in the folder of the output.
  part.replace_extension("wav.part");
  return part;
}

expected<std::uint64_t, MediaError> decode_to_wav(const std::filesystem::path& input,
                                                  const std::filesystem::path& output,
                                                  const std::atomic<bool>& cancel,
                                                  const std::function<void(float)>& on_progress) {
  // When something throws, the Decode object is destroyed on the way out, and its guard removes
  // the part file.
  try {
    Decode decode(input, output, cancel, on_progress);
    return decode.run();
  } catch (...) {
    // Allocation failures on absurd sizes that a damaged header claims, and the like.
    return unexpected(MediaError::decode("文件已损坏或格式不受支持"));
  }
}

expected<std::uint64_t, MediaError> check_audio_output(const std::filesystem::path& file, AudioOutput format) {
  const std::atomic<bool> never{false};
  const std::function<void(float)> no_progress;
  try {
    // The file also fills the output parameter, but only run() uses that path, so nothing is
    // written here. The empty callback makes open_input() skip the progress set-up.
    Decode probe(file, file, never, no_progress);
    // A WAV output must hold 16-bit little-endian PCM; another codec in a WAV container is
    // refused.
    return probe.check(format == AudioOutput::wav ? AV_CODEC_ID_PCM_S16LE : AV_CODEC_ID_MP3);
  } catch (...) {
    return unexpected(wrong_output(file));
  }
}

std::optional<std::uint64_t> audio_length(const std::filesystem::path& file) {
  const std::atomic<bool> never{false};
  const std::function<void(float)> no_progress;
  try {
    Decode probe(file, file, never, no_progress);
    return probe.length();
  } catch (...) {
    return std::nullopt;
  }
}

expected<void, MediaError> check_conversion(const std::filesystem::path& source, const std::filesystem::path& output,
                                            AudioOutput format) {
  // The output goes first: if it has the wrong format or no samples, the source need not be read
  // at all.
  auto written = check_audio_output(output, format);
  if (!written) return unexpected(written.error());
  const auto wanted = audio_length(source);
  // A count cut short by the client's end proves nothing.
  if (child_processes_stopped()) return unexpected(MediaError::cancelled());
  // A source whose length cannot be told does not fail the conversion, and neither does an output
  // longer than its source. The tolerance is added on the left because the values are unsigned:
  // taking it from a very short source would wrap around. With a tolerance of 1000, 59500 against
  // 60000 passes and 58000 fails.
  if (!wanted || *written + kLengthToleranceMs >= *wanted) return {};
  return unexpected(MediaError::run("输出文件不完整:" + seconds_text(*written) + " 秒,源文件 " +
                                    seconds_text(*wanted) + " 秒"));
}

bool holds_no_audio(const MediaError& error) {
  if (error.kind != MediaErrorKind::Decode) return false;
  // The first text is tested as a prefix because the library's reason follows it; the other two
  // are complete messages.
  return error.detail.starts_with(kUnrecognised) || error.detail == kNoAudioTrack || error.detail == kNothingDecoded;
}

bool undecodable_codec(const MediaError& error) {
  // True for a missing decoder, one that cannot be set up or opened, and a sample format that
  // mix_frame() does not take.
  return error.kind == MediaErrorKind::Decode && error.detail.starts_with(kUnsupported);
}

}  // namespace mavren::media
