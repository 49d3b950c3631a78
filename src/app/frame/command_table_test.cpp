// Keeps the command tables honest: every row has the exact name, mode and parameters of the command it
// stands for, every command has its row, and the sign-in plugin holds its seven commands.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/frame/command.h"
#include "app/signin/logto_plugin.h"

namespace mavren::app {
namespace {

// The expected shape of one command. The parameters are kept as one text in the form describe()
// builds from a real row, so a wrong key, type, kind or order shows up as a single string
// difference.
struct Expected {
  const char* name;
  Mode mode;
  // Order counts, since a call reports only its first failing parameter: recordings_delete names
  // offline=OfflineState before app, and swapping the two fails the comparison although the same
  // parameters are present.
  const char* params;  // in order: `app`, `window`, `key=StateType`, `key:json type`; "; " between them
};

// Every application command: 42 synchronous, 51 asynchronous.
const std::vector<Expected> kAllCommands = {
    {"app_restart", Mode::sync, "app"},
    {"media_ffmpeg_cancel", Mode::sync, "media=MediaState"},
    {"settings_set", Mode::sync, "store=Store; key:text; value:any"},
    {"settings_get", Mode::sync, "store=Store; key:text"},
    {"updater_status", Mode::sync, "app"},
    {"recording_pause", Mode::sync, "state=RecordingState; id:text"},
    {"recording_resume", Mode::sync, "state=RecordingState; id:text"},
    {"recording_status", Mode::sync, "state=RecordingState"},
    {"audio_system_support", Mode::sync, ""},
    {"audio_list_devices", Mode::sync, ""},
    {"permission_status", Mode::sync, "kind:PermissionKind"},
    {"permission_open_settings", Mode::sync, "kind:PermissionKind"},
    {"debug_enable", Mode::sync, "window; state=DebugState; code:text"},
    {"debug_open_devtools", Mode::sync, "window; state=DebugState"},
    {"shortcuts_set", Mode::sync, "app; store=Store; config:ShortcutConfig"},
    {"shortcuts_get", Mode::sync, "store=Store"},
    {"shell_log", Mode::sync, "level:text; message:text"},
    {"shell_open_logs", Mode::sync, "app"},
    {"shell_open_note", Mode::sync, "app; recordingId:text"},
    {"shell_show_main", Mode::sync, "app"},
    {"shell_dispatch", Mode::sync, "app; action:text"},
    {"shell_set_labels", Mode::sync, "app; shell=ShellState; labels:Labels"},
    {"widget_set_collapsed", Mode::sync, "app; collapsed:boolean"},
    {"widget_set_policy", Mode::sync, "app; policy:Policy"},
    {"offline_close_user", Mode::sync, "state=OfflineState"},
    {"net_report_failure", Mode::sync, "state=NetState"},
    {"net_status", Mode::sync, "state=NetState"},
    {"upload_client_info", Mode::sync, "app"},
    {"upload_put_cancel", Mode::sync, "state=UploadPutState; taskId:text"},
    {"upload_list", Mode::async, "app; store=Store; offline=OfflineState"},
    {"upload_enqueue", Mode::sync, "store=Store; offline=OfflineState; recordingId:text"},
    {"upload_claim", Mode::sync, "store=Store; offline=OfflineState; recordingId:text; session:text"},
    {"upload_update", Mode::sync, "store=Store; offline=OfflineState; recordingId:text; patch:UploadPatch; session:optional text"},
    {"upload_requeue", Mode::sync, "store=Store; offline=OfflineState; recordingId:text; session:text; expectedState:UploadState; attempts:u32"},
    {"meeting_set_apps", Mode::sync, "app; store=Store; overrides:Overrides"},
    {"meeting_list_apps", Mode::sync, "store=Store"},
    {"meeting_dismiss", Mode::sync, "app"},
    {"meeting_accept", Mode::sync, "app"},
    {"meeting_pending", Mode::sync, "state=MeetingState"},
    {"meeting_is_running", Mode::sync, "state=MeetingState"},
    {"meeting_set_config", Mode::sync, "app; store=Store; config:MeetingConfig"},
    {"meeting_get_config", Mode::sync, "store=Store"},
    {"updater_check", Mode::async, "app; state=UpdaterState"},
    {"updater_install", Mode::async, "app; state=UpdaterState"},
    {"media_ffmpeg_set_path", Mode::async, "app; store=Store; path:optional text"},
    {"media_ffmpeg_install", Mode::async, "app; store=Store; media=MediaState"},
    {"media_ffmpeg_status", Mode::async, "app; store=Store; media=MediaState"},
    {"media_ffmpeg_remove", Mode::async, "app"},
    {"media_import_file", Mode::async, "app; store=Store; media=MediaState; path:text"},
    {"media_prepare_upload", Mode::async, "app; offline=OfflineState; store=Store; media=MediaState; recordingId:text; maxBytes:optional u64"},
    {"recording_start", Mode::async, "app; args:StartArgs"},
    {"recording_stop", Mode::async, "app; id:text"},
    {"widget_stop", Mode::async, "app; id:text"},
    {"permission_request", Mode::async, "app; kind:PermissionKind"},
    {"recordings_list", Mode::async, "app; store=Store; offline=OfflineState; parts"},
    {"recordings_get", Mode::async, "app; store=Store; offline=OfflineState; id:text"},
    {"recordings_rename", Mode::async, "app; store=Store; offline=OfflineState; id:text; title:text"},
    {"recordings_set_folder", Mode::async, "app; store=Store; offline=OfflineState; id:text; folderId:optional text"},
    {"recordings_delete", Mode::async, "offline=OfflineState; app; state=RecordingState; store=Store; id:text"},
    {"recordings_reveal", Mode::async, "app; store=Store; offline=OfflineState; id:text"},
    {"recordings_recover", Mode::async, "offline=OfflineState; app; store=Store; id:text; save:boolean"},
    {"recordings_list_recovering", Mode::async, "app; store=Store; offline=OfflineState"},
    {"recordings_clear_tracks", Mode::async, "app; state=RecordingState; store=Store; offline=OfflineState"},
    {"meeting_running_programs", Mode::async, "app"},
    {"configure_user_agent", Mode::async, "window; base:text"},
    {"net_start", Mode::async, "app; state=NetState; url:text"},
    {"upload_put", Mode::async, "app; state=UploadPutState; req:PutRequest"},
    {"audio_cache_fetch", Mode::async, "offline=OfflineState; cache=AudioCacheState; global=Store; fileId:text; url:text"},
    {"audio_cache_lookup", Mode::async, "offline=OfflineState; fileId:text"},
    {"audio_cache_status", Mode::async, "offline=OfflineState; global=Store"},
    {"audio_cache_set_limit", Mode::async, "offline=OfflineState; global=Store; limitBytes:u64"},
    {"audio_cache_clear", Mode::async, "offline=OfflineState"},
    {"offline_open_user", Mode::async, "app; state=OfflineState; global=Store; userId:text"},
    {"offline_clear_user", Mode::async, "app; state=OfflineState; userId:text"},
    {"cache_list", Mode::async, "state=OfflineState; kind:text; parentId:optional text"},
    {"cache_get", Mode::async, "state=OfflineState; kind:text; id:text; owner:optional text"},
    {"cache_set_body", Mode::async, "state=OfflineState; kind:text; id:text; body:text; owner:optional text"},
    {"cache_upsert", Mode::async, "state=OfflineState; items:list of ReplicaItem; owner:optional text"},
    {"cache_delete", Mode::async, "state=OfflineState; kind:text; id:text; owner:optional text"},
    {"cache_reconcile", Mode::async, "state=OfflineState; kind:text; parentId:optional text; remoteIds:list of text"},
    {"cache_list_deleted", Mode::async, "state=OfflineState; kind:text"},
    {"outbox_push", Mode::async, "state=OfflineState; kind:text; targetId:text; op:text; payload:any; owner:optional text"},
    {"outbox_next_due", Mode::async, "state=OfflineState; session:text"},
    {"outbox_complete", Mode::async, "state=OfflineState; session:text; seq:i64"},
    {"outbox_fail", Mode::async, "state=OfflineState; session:text; seq:i64; error:text"},
    {"outbox_retry", Mode::async, "state=OfflineState; session:text; seq:i64; error:text"},
    {"outbox_retry_failed", Mode::async, "state=OfflineState; seq:i64"},
    {"outbox_discard", Mode::async, "state=OfflineState; seq:i64"},
    {"outbox_list", Mode::async, "state=OfflineState; owner:optional text"},
    {"outbox_list_failed", Mode::async, "state=OfflineState"},
    {"outbox_count", Mode::async, "state=OfflineState"},
    {"search_query", Mode::async, "state=OfflineState; query:text; limit:optional u64"},
    {"search_rebuild", Mode::async, "state=OfflineState"},
};

// The recordings and upload-queue commands take the offline workspace through its session-source interface
// (their tests script who is signed in); the registered object is the OfflineState.
std::string stated_type(const std::string& type) { return type == "SessionSource" ? "OfflineState" : type; }

// Renders a row's parameters in the notation of Expected::params. For shortcuts_set the loop adds
// `app`, then `; store=Store`, then `; config:ShortcutConfig`. A row without parameters, such as
// audio_list_devices, gives the empty text.
std::string describe(const Command& row) {
  std::string out;
  for (const auto& p : row.params) {
    // The separator goes in front of each parameter but the first, so the text neither starts nor
    // ends with one.
    if (!out.empty()) out += "; ";
    // There is no default branch: a kind not listed here would be left out of the text.
    switch (p.kind) {
      // These three kinds have no type in the notation, so the key alone stands for them and has
      // to read app, window or parts.
      case ParamKind::app:
      case ParamKind::window:
      case ParamKind::parts: out += p.key; break;
      // An equals sign marks a registered state object, the colon below a value from the payload.
      // The type passes through stated_type() so that a row taking SessionSource under the key
      // offline still reads offline=OfflineState.
      case ParamKind::state: out += p.key + "=" + stated_type(p.type); break;
      case ParamKind::json: out += p.key + ":" + p.type; break;
    }
  }
  return out;
}

// Walks the real table and looks each row up in kAllCommands, which catches extra, misnamed,
// doubled and altered rows. It cannot notice an absent row; the next test goes the other way, and
// only the two together show that table and list match one to one.
TEST(CommandTableTest, EveryRowIsACommandWithItsExactModeAndParameters) {
  std::set<std::string> seen;
  for (const auto& row : command_table().rows()) {
    // insert() gives false in second when the name is already in the set, so a name added by two
    // areas fails at its second row.
    EXPECT_TRUE(seen.insert(row.name).second) << row.name << " twice";
    // The bounds are the shortest and longest names in kAllCommands: shell_log has 9 characters
    // and recordings_list_recovering has 26. A new name outside that range needs a limit moved as
    // well as a new entry.
    EXPECT_GE(row.name.size(), 9u) << row.name;
    EXPECT_LE(row.name.size(), 26u) << row.name;
    // Stays null when no entry bears the row's name.
    const Expected* expected = nullptr;
    for (const auto& e : kAllCommands) {
      if (row.name == e.name) expected = &e;
    }
    // Fatal, unlike the checks around it, because the next lines read through the pointer. The
    // first unknown name therefore ends the test and leaves the later rows unchecked.
    ASSERT_NE(expected, nullptr) << row.name << " is not an application command";
    EXPECT_EQ(row.mode, expected->mode) << row.name;
    EXPECT_EQ(describe(row), expected->params) << row.name;
  }
}

// Starts from the list and asks the table for each name, so a row that was dropped, or a whole
// area no longer added in command_table(), is reported by name.
TEST(CommandTableTest, EveryCommandHasItsRow) {
  // Pins the length of the list itself. Without it, deleting a row together with its entry would
  // pass the name checks unnoticed; adding or removing a command means changing this number too.
  ASSERT_EQ(kAllCommands.size(), 93u);
  std::size_t synchronous = 0;
  // Each comparison yields a bool that counts as 0 or 1, so the sum is the number of entries
  // marked sync. Changing a command's mode moves this total even when row and list were edited
  // together.
  for (const auto& e : kAllCommands) synchronous += e.mode == Mode::sync;
  EXPECT_EQ(synchronous, 41u);
  for (const auto& e : kAllCommands) {
    EXPECT_NE(command_table().find(e.name), nullptr) << e.name;
  }
}

// The sign-in plugin's seven commands, all asynchronous, under their full names.
TEST(CommandTableTest, TheSignInPluginHoldsItsSevenCommands) {
  // These rows live in a table of their own, reached through logto_command_table(), so
  // kAllCommands and its limits on name length do not apply to them.
  const std::vector<Expected> expected = {
      {"plugin:logto|configure", Mode::async, "app; state=LogtoState; config:LogtoConfig"},
      {"plugin:logto|sign_in", Mode::async, "app; state=LogtoState; options:SignInOptions"},
      {"plugin:logto|handle_callback", Mode::async, "app; state=LogtoState; url:text"},
      {"plugin:logto|get_access_token", Mode::async, "app; state=LogtoState"},
      {"plugin:logto|get_id_token_claims", Mode::async, "app; state=LogtoState"},
      {"plugin:logto|is_authenticated", Mode::async, "app; state=LogtoState"},
      {"plugin:logto|sign_out", Mode::async, "app; state=LogtoState; postLogoutRedirectUri:optional text"},
  };
  const auto& rows = logto_command_table().rows();
  // Not fatal, so that when the sizes differ the loop below still names a missing entry. An extra
  // row shows up only here, since the loop asks for nothing but the expected names.
  EXPECT_EQ(rows.size(), expected.size());
  for (const auto& e : expected) {
    const Command* row = logto_command_table().find(e.name);
    ASSERT_NE(row, nullptr) << e.name << " is missing";
    EXPECT_EQ(row->mode, e.mode) << e.name;
    EXPECT_EQ(describe(*row), e.params) << e.name;
  }
}

}  // namespace
}  // namespace mavren::app
