/*
 * Turns bytes into unpadded base64url text and back. The encoder packs three bytes into a 24-bit
 * number and cuts it into four 6-bit symbols. The decoder checks every symbol and the length
 * first, then shifts the symbols through an accumulator that gives up a byte whenever eight bits
 * are ready.
 */
#include "logto/base64url.h"

#include <cstdint>

namespace mavren::logto {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverse of kAlphabet, so the two must change together: 'Z' gives 25, 'a' 26, '0' 52. -1 means
// not in the alphabet.
int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

std::string describe_symbol(unsigned char c) {
  if (c >= 0x21 && c <= 0x7E) return std::string("'") + static_cast<char>(c) + "'";
  return "byte " + std::to_string(c);
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  // Exact size: 1, 2 and 3 bytes give 2, 3 and 4 symbols.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The inner uint8_t casts keep a negative char from spreading sign bits over its neighbours.
    std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                      std::uint8_t(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // Eight bits need two symbols, the second filled up with four zero bits: "f" gives "Zg".
    std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

expected<std::string, std::string> base64url_decode(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (symbol_value(static_cast<unsigned char>(text[i])) < 0) {
      return unexpected("invalid symbol " + describe_symbol(static_cast<unsigned char>(text[i])) + " at offset " +
                        std::to_string(i));
    }
  }
  // A symbol left alone holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return unexpected("invalid length " + std::to_string(text.size()));
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    // Old bits fall off the top of the unsigned accumulator; at most six unread ones remain after
    // each round.
    acc = (acc << 6) | static_cast<std::uint32_t>(symbol_value(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Bits that carry no data must be zero, so that each byte string has exactly one encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return unexpected("invalid last symbol " + describe_symbol(static_cast<unsigned char>(text.back())) +
                      " at offset " + std::to_string(text.size() - 1));
  }
  return out;
}

}  // namespace mavren::logto
