// Files written under a temporary name and then renamed into place, made so that whatever already lies at
// that name (a planted link, a file left by an older run) is never written through nor renamed in.
#pragma once
#include <sys/stat.h>

#include <filesystem>

namespace mavren {

// Removes what is at `path` (a link itself, not its target), then creates a new regular file there with
// `mode`, refusing to follow a link or to open a file that appeared meanwhile. The open descriptor (close-on-
// exec), or -1 with errno set; `made` then describes the new file.
int create_fresh_file(const std::filesystem::path& path, mode_t mode, struct stat& made);

// Whether `path` itself (not a link's target) is still the regular file that `made` describes: check it
// right before renaming the file into place.
bool is_same_regular_file(const std::filesystem::path& path, const struct stat& made);

}  // namespace mavren
