// Layout of an asset-table blob, shared by the generator that writes it and the table that reads it.
// All integers are 32-bit little-endian; every offset counts from the blob's first byte.
//
//   header        kHeaderFields words (Field below)
//   files         file_count × {key_offset, key_length, stream}            sorted by key
//   slots         slot_count × (file index + 1, 0 = empty)                 open addressing, linear probing
//   streams       stream_count × {data_offset, data_length}
//   script hashes script_hash_count × {text_offset, text_length}           sorted by text, duplicates kept
//   pages         page_count × {key_offset, key_length, first, count}      sorted by key; [first, first+count)
//   page hashes   page_hash_count × {text_offset, text_length}             of the page hashes section
//   texts, data   the key and hash texts, then the brotli streams
#pragma once
#include <cstdint>
#include <string_view>

namespace mavren::config::asset_format {

inline constexpr std::string_view kMagic = "MVAT";
inline constexpr std::uint32_t kVersion = 1;

enum Field : std::uint32_t {
  kMagicWord,
  kFormatVersion,
  kFileCount,
  kSlotCount,
  kStreamCount,
  kScriptHashCount,
  kPageCount,
  kPageHashCount,
  kFilesOffset,
  kSlotsOffset,
  kStreamsOffset,
  kScriptHashesOffset,
  kPagesOffset,
  kPageHashesOffset,
  kTotalSize,
  kHeaderFields
};

inline constexpr std::uint32_t kFileWords = 3;
inline constexpr std::uint32_t kStreamWords = 2;
inline constexpr std::uint32_t kTextWords = 2;
inline constexpr std::uint32_t kPageWords = 4;

// FNV-1a, 64 bits: the slot of a key is its hash modulo the (power-of-two) slot count.
constexpr std::uint64_t key_hash(std::string_view key) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : key) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace mavren::config::asset_format
