/*
 * Pins the compiled-in configuration to literal values and tries the asset scope on real files.
 * The first two tests build a record with build_app_configuration and compare it with what the
 * program is meant to ship, so an intended change to the configuration has to be made here too.
 * The plugin test supplies its own deployment settings, with a key generated on the spot. The
 * scope test lays out a temporary data folder, takes the patterns from the same configuration and
 * puts a list of paths to asset_scope_allows.
 */
#include "config/app_configuration.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <memory>

namespace mavren::config {
namespace {

namespace fs = std::filesystem;

TEST(AppConfigurationTest, OneFramelessMainWindowAndNothingElse) {
  const AppConfiguration config = build_app_configuration();
  EXPECT_EQ(config.product_name, "Mavren.AI");
  EXPECT_EQ(config.main_binary_name, "Mavren.AI");
  EXPECT_EQ(config.version, "1.0.0");
  EXPECT_EQ(config.identifier, "ai.mavren.client");

  ASSERT_EQ(config.windows.size(), 1u);
  const WindowSettings& main = config.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Mavren.AI");
  EXPECT_EQ(main.width, 1200);
  EXPECT_EQ(main.height, 800);
  EXPECT_EQ(main.min_width, 960);
  EXPECT_EQ(main.min_height, 640);
  // An optional counts as true when it holds a value, even 0, so this demands that no maximum size
  // and no position is set at all.
  EXPECT_FALSE(main.max_width || main.max_height || main.x || main.y || main.center);
  EXPECT_FALSE(main.decorations);
  EXPECT_TRUE(main.create && main.visible && main.focus && main.resizable && main.maximizable && main.minimizable &&
              main.closable && main.shadow && main.drag_drop_enabled);
  EXPECT_FALSE(main.fullscreen || main.maximized || main.transparent || main.always_on_top || main.skip_taskbar ||
               main.content_protected);

  // The whole rendered text is compared, so the order of the directives and of the sources within
  // each one matters as well as their presence.
  EXPECT_EQ(render_policy(config.csp),
            "connect-src 'self' ipc: http://ipc.localhost https: http: wss: ws:; "
            "default-src 'self' ipc: http://ipc.localhost; font-src 'self' data:; "
            "img-src 'self' data: blob: asset: http://asset.localhost; "
            "media-src 'self' blob: asset: http://asset.localhost https:; script-src 'self' 'unsafe-eval'; "
            "style-src 'self' 'unsafe-inline'");
  EXPECT_EQ(config.asset_protocol_scope,
            (std::vector<std::string>{"$APPDATA/recordings/**", "$APPDATA/users/*/audio/**"}));
}

// A minisign public-key file of a fresh Ed25519 key, as base64: what a deployment sets.
std::string fresh_minisign_public_key() {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  // Has to start as null: EVP_PKEY_keygen allocates a key only when the pointer it is given is
  // null.
  EVP_PKEY* raw = nullptr;
  EXPECT_TRUE(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 && EVP_PKEY_keygen(ctx.get(), &raw) == 1);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, &EVP_PKEY_free);
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42. The key bytes stay zero until the
  // call below fills them from offset 10. The comment line of the file prints the key id with its
  // last byte first, hence 0807060504030201.
  unsigned char line[42] = {'E', 'd', 1, 2, 3, 4, 5, 6, 7, 8};  // algorithm, key id, public key
  // Goes in as the room available and comes back as the number of bytes written.
  std::size_t length = 32;
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(key.get(), line + 10, &length), 1);
  const auto base64 = [](const unsigned char* data, std::size_t size) {
    // Base64 takes 4 characters for each started group of 3 bytes: 42 bytes give 56.
    // EVP_EncodeBlock also writes a terminating zero, which lands on the string's own terminator.
    std::string out(4 * ((size + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    return out;
  };
  const std::string file =
      "untrusted comment: minisign public key 0807060504030201\n" + base64(line, sizeof line) + "\n";
  // The file is encoded once more as a whole: 56 bytes of comment line, 56 of key and a newline
  // make 113 bytes, hence the 152 characters the next test asserts.
  return base64(reinterpret_cast<const unsigned char*>(file.data()), file.size());
}

TEST(AppConfigurationTest, PluginsAreDeepLinkAndTheUpdaterWithTheDeploymentsSettings) {
  const std::string pubkey = fresh_minisign_public_key();
  ASSERT_EQ(pubkey.size(), 152u);
  const AppConfiguration config = build_app_configuration({"updates.example.test", pubkey});
  ASSERT_EQ(config.plugins.size(), 2u);
  EXPECT_EQ(config.plugins.at("deep-link").dump(), R"({"desktop":{"schemes":["mavren"]}})");
  // ordered_json keeps insertion order, so this also fixes "endpoints" before "pubkey".
  EXPECT_EQ(config.plugins.at("updater").dump(),
            R"({"endpoints":["https://updates.example.test/client/release/latest.json"],"pubkey":")" + pubkey + "\"}");

  // A build without deployment settings carries no key at all rather than an invented one.
  const DeploymentSettings build = DeploymentSettings::from_build();
  EXPECT_EQ(build_app_configuration().plugins.at("updater")["pubkey"], build.update_pubkey);
  EXPECT_FALSE(build.update_host.empty());
}

TEST(AssetScopeTest, ThePageReadsRecordingsAndCachedAudioOnly) {
  // mkdtemp replaces the X's in place, so it needs a writable string rather than a literal.
  std::string pattern = (fs::temp_directory_path() / "mavren-scope-XXXXXX").string();
  const fs::path root = mkdtemp(pattern.data());
  const fs::path app = root / "ai.mavren.client";
  for (const char* file : {"recordings/r1/mic.wav", "recordings/r1/deep/er/x.mp3", "users/u1/audio/a.mp3",
                           "users/u1/audio/sub/b.mp3", "users/u1/replica.db", "mavren.db", "outside.txt"}) {
    fs::create_directories((app / file).parent_path());
    std::ofstream(app / file) << "x";
  }
  fs::create_symlink(app / "mavren.db", app / "recordings" / "link.db");
  // Binding a reference to a member of the temporary keeps the whole configuration alive until the
  // end of the test.
  const std::vector<std::string>& scope = build_app_configuration().asset_protocol_scope;

  // The list includes a file that does not exist yet, which is still allowed by its path, and
  // "users/u1/x/audio", which fails because "*" stands for exactly one segment.
  const struct {
    fs::path file;
    bool allowed;
  } cases[] = {
      {app / "recordings/r1/mic.wav", true},
      {app / "recordings/r1/deep/er/x.mp3", true},
      {app / "recordings/new/not-yet.wav", true},
      {app / "users/u1/audio/a.mp3", true},
      {app / "users/u1/audio/sub/b.mp3", true},
      {app / "mavren.db", false},
      {app / "users/u1/replica.db", false},
      {app / "users/u1/audio/../replica.db", false},
      {app / "recordings/../mavren.db", false},
      {app / "recordings/link.db", false},  // a link out of the scope counts where it leads
      {app / "users/u1/x/audio/a.mp3", false},
      {root / "outside.txt", false},
      {"recordings/r1/mic.wav", false},  // relative: not a file of the scope
  };
  for (const auto& c : cases) EXPECT_EQ(asset_scope_allows(scope, app, c.file), c.allowed) << c.file;
  fs::remove_all(root);
}

}  // namespace
}  // namespace mavren::config
