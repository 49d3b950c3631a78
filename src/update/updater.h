// The self-updater: the release manifest from the update endpoints, the decision against the running version,
// and the download of a release checked against its minisign signature, then put in place of the installed
// program by one rename.
//
// Threads: check() and download_and_install() block on the network; call them from the blocking pool. One
// Updater runs one request at a time.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "net/http.h"
#include "update/minisign.h"
#include "update/semver.h"

namespace mavren::update {

// This build's operating-system and architecture words, as the endpoints' placeholders and the manifest's
// target names use them.
inline constexpr std::string_view kOs = "linux";
inline constexpr std::string_view kArch = "x86_64";

struct UpdaterConfig {
  std::string public_key;  // a minisign public key (see parse_public_key)
  std::string current_version;
  std::optional<std::string> bundle_type;  // the installer kind, when the build knows it
  std::uint64_t max_manifest_bytes = 1 << 20;
  std::uint64_t max_package_bytes = std::uint64_t{1} << 30;
  net::Timeouts timeouts{std::chrono::seconds(30), std::chrono::milliseconds(0), std::chrono::seconds(60)};
  net::ClientOptions client;  // its ca_file is for tests
};

// An offered release.
struct Update {
  SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> date;  // the publication date-time as date text (format_date_text)
  std::string target;               // the manifest entry chosen
  std::string url;
  std::string signature;
  net::Headers headers;             // the headers it was found with
};

// A release manifest as an update endpoint answers it: its version, notes and date, and the entry for this
// build's target, or the reason there is none (an answer check() gives without trying the next endpoint).
struct ReleaseManifest {
  struct Entry {
    std::string target;  // the target name that matched
    std::string url;
    std::string signature;
  };
  SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> date;  // as format_date_text gives it
  expected<Entry, std::string> entry = unexpected(std::string());
};

// The body of an endpoint's answer read as a manifest, with the target names of `config`; an error when it is
// not one (check() then tries the next endpoint).
expected<ReleaseManifest, std::string> read_manifest(std::string_view body, const UpdaterConfig& config);

// An RFC 3339 date-time as "2025-03-07 14:30:15.25 +08:00:00": in its own offset, the hour without a leading
// zero, the nanoseconds stripped of trailing zeros (at least one digit). None when it is not RFC 3339.
std::optional<std::string> format_date_text(std::string_view rfc3339);

// The endpoint with its placeholders ({{current_version}}, {{target}}, {{arch}}, {{bundle_type}}, also
// percent-encoded) replaced.
std::string expand_endpoint(std::string_view url, const UpdaterConfig& config);

class Updater {
 public:
  ~Updater();
  Updater(Updater&&) noexcept;
  Updater& operator=(Updater&&) noexcept;

  // The manifest of the first endpoint that answers with one; nothing for 204 or a version not greater than
  // the running one. Errors are texts for the user.
  expected<std::optional<Update>, std::string> check(const net::CancelToken& cancel = {});

  // Called for every piece received: its length, and the announced total.
  using Progress = std::function<void(std::size_t size, std::optional<std::uint64_t> total)>;
  // Called with the package downloaded and verified, right before it replaces the program; an error stops the
  // installation with that text.
  using BeforeReplace = std::function<expected<void, std::string>()>;

  // Streams the package to a temporary file beside `installed` (within the size cap), verifies it, checks
  // that it is an ELF program, and renames it over `installed` with the installed file's mode.
  expected<void, std::string> download_and_install(const Update& update, const std::filesystem::path& installed,
                                                   const Progress& progress, const BeforeReplace& before_replace,
                                                   const net::CancelToken& cancel = {});

  struct Impl;

 private:
  friend class UpdaterBuilder;
  explicit Updater(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class UpdaterBuilder {
 public:
  explicit UpdaterBuilder(UpdaterConfig config);
  // Header names must be HTTP tokens and values free of CR, LF and NUL.
  expected<void, std::string> header(std::string name, std::string value);
  // Every address must be an absolute https URL; the list must not be empty.
  expected<void, std::string> endpoints(std::vector<std::string> urls);
  // Fails when the public key or the current version is unusable, or the HTTP client cannot be made.
  expected<Updater, std::string> build();

 private:
  UpdaterConfig config_;
  net::Headers headers_;
  std::vector<std::string> endpoints_;
};

}  // namespace mavren::update
