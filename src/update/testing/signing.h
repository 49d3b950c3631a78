// Tests only: minisign keys and signatures made with the minisign program, and small file helpers.
#pragma once
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace mavren::update::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Makes the unencrypted key pair <dir>/<name>.pub and <dir>/<name>.key. False when minisign fails.
inline bool make_key(const std::filesystem::path& dir, const std::string& name) {
  const auto cmd = "minisign -G -W -p '" + (dir / (name + ".pub")).string() + "' -s '" +
                   (dir / (name + ".key")).string() + "' </dev/null >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// The signature file text of `bytes` signed (prehashed) with the key <dir>/<name>.key; empty on failure.
inline std::string sign(const std::filesystem::path& dir, const std::string& bytes, const std::string& name) {
  const std::filesystem::path file = dir / "to-sign";
  write_file(file, bytes);
  std::filesystem::remove(file.string() + ".minisig");
  const auto cmd = "minisign -S -s '" + (dir / (name + ".key")).string() + "' -m '" + file.string() +
                   "' -t 'timestamp:1\tfile:mavren\thashed' </dev/null >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return {};
  return read_file(file.string() + ".minisig");
}

}  // namespace mavren::update::testing
