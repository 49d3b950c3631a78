// mavren-asset-gen <front-end folder> <table file>: writes the embedded asset table of the folder.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "config/asset_table_builder.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <front-end folder> <table file>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path output = argv[2];
  auto table = mavren::config::build_asset_table(argv[1]);
  if (!table) {
    std::fprintf(stderr, "%s: %s\n", argv[0], table.error().c_str());
    return 1;
  }
  // Written aside and renamed, so an interrupted build never leaves a half table that looks current.
  std::filesystem::path partial = output;
  partial += ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(table->data()), static_cast<std::streamsize>(table->size()));
    if (!out.flush()) {
      std::fprintf(stderr, "%s: cannot write %s\n", argv[0], partial.c_str());
      return 1;
    }
  }
  std::error_code ec;
  std::filesystem::rename(partial, output, ec);
  if (ec) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", argv[0], output.c_str(), ec.message().c_str());
    return 1;
  }
  return 0;
}
