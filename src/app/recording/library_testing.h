// The library's test fixture: a real store file and a recordings folder in a temporary folder, with helpers
// that put recordings in the store and files on the disk. Tests only.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "app/recording/library.h"
#include "store/store.h"
#include "store/testing.h"

namespace mavren::app::testing {

class LibraryFixture : public ::testing::Test {
 protected:
  LibraryFixture() {
    auto opened = store::Store::open(dir_.path() / "mavren.db");
    if (!opened) throw std::runtime_error(opened.error().display());
    store_ = *opened;
    std::filesystem::create_directories(root());
  }

  std::filesystem::path data() const { return dir_.path() / "data"; }
  std::filesystem::path root() const { return data() / "recordings"; }

  // A row in `status` whose folder is `dir` (default: recordings/<id>, created), owned by `owner`.
  store::Recording add(const std::string& id, store::RecordingStatus status = store::RecordingStatus::ready,
                       const Owner& owner = std::nullopt, std::optional<std::filesystem::path> dir = std::nullopt,
                       int64_t started_at = 1000) {
    const auto folder = dir.value_or(root() / id);
    if (!dir) std::filesystem::create_directories(folder);
    EXPECT_TRUE(store_->insert_recording({id, "title " + id, "both", folder.string(), started_at}, owner));
    if (status != store::RecordingStatus::recording) {
      EXPECT_TRUE(store_->set_recording_status(id, status, std::nullopt));
    }
    return row(id).value();
  }

  std::optional<store::Recording> row(const std::string& id) { return store_->get_recording(id).value(); }

  // A file of `bytes` bytes (a WAV track cut short: header and samples as a crash leaves them).
  static void write_file(const std::filesystem::path& path, std::size_t bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, '\x01');
  }

  store::testing::TempDir dir_;
  std::shared_ptr<store::Store> store_;
};

}  // namespace mavren::app::testing
