/*
 * Sends cloud commands through the command table of an in-process application and compares each
 * answer, result or error, with an exact JSON text. The state objects that the rows ask for are
 * registered by hand first, on a store in a temporary folder. The cases then run in order against
 * that one application while no user is open. At the end a user is opened, and two cache commands
 * that had answered offline.no_user must now succeed.
 */
#include <gtest/gtest.h>

#include "app/cloud/cloud_states.h"
#include "app/cloud/cloud_test_support.h"
#include "app/frame/command.h"
#include "app/frame/in_process_app.h"
#include "app/offline/offline_state.h"
#include "app/storage/commands.h"
#include "store/store.h"

namespace mavren::app {
namespace {

// The rows reach their handlers with the registered state objects: each call's whole answer.
TEST(CloudRowsTest, CallsThroughTheDispatcherReachTheHandlers) {
  cloud_testing::TempDir temp;
  Runtime runtime;
  InProcessApp app(runtime, temp.path());
  auto global = store::Store::open(temp.path() / "global.db");
  ASSERT_TRUE(global);
  app.states().manage<store::Store>(*global);
  app.states().manage(std::make_shared<NetState>());
  app.states().manage(std::make_shared<UploadPutState>());
  app.states().manage(std::make_shared<AudioCacheState>());
  auto offline = std::make_shared<OfflineState>(runtime);
  app.states().manage(offline);

  // `resolves` says which side of the Settlement is expected, and `answer` is the JSON text of
  // that side.
  struct Case {
    const char* command;
    const char* args;
    bool resolves;
    const char* answer;
  };
  // The refused addresses and IDs show the order of the checks: fetch and set_limit name their bad
  // argument although no user is open, and upload_put refuses http before it looks for the file
  // /x.
  const Case cases[] = {
      {"net_status", "{}", true, R"({"online":false,"known":false,"unresolved":false})"},
      {"net_report_failure", "{}", true, "null"},
      {"net_start", R"({"url":"ftp://probe"})", false,
       R"({"code":"net.bad_url","message":"探活地址必须是 http(s) 地址"})"},
      {"upload_put_cancel", R"({"taskId":"none"})", true, "null"},
      {"upload_put",
       R"({"req":{"taskId":"t","url":"http://h/p?sig=1","headers":{},"path":"/x","offset":0,"length":1}})", false,
       R"({"code":"upload.bad_url","message":"上传地址必须是 https"})"},
      {"audio_cache_fetch", R"({"fileId":"a.b","url":"https://h/a"})", false,
       R"({"code":"audio_cache.bad_id","message":"文件 ID 含非法字符"})"},
      {"audio_cache_lookup", R"({"fileId":"abc"})", false,
       R"({"code":"offline.no_user","message":"尚未登录,离线副本不可用"})"},
      {"audio_cache_status", "{}", false, R"({"code":"offline.no_user","message":"尚未登录,离线副本不可用"})"},
      {"audio_cache_set_limit", R"({"limitBytes":1000})", false,
       R"({"code":"audio_cache.limit_too_small","message":"缓存上限不能小于 64MB"})"},
      {"audio_cache_clear", "{}", false, R"({"code":"offline.no_user","message":"尚未登录,离线副本不可用"})"},
  };
  for (const auto& c : cases) {
    auto args = json::parse(c.args);
    ASSERT_TRUE(args);
    Settlement s = app.call(command_table(), c.command, *args).get();
    // A wrong outcome ends the whole test here, with the answer that came instead in the message.
    ASSERT_EQ(s.has_value(), c.resolves) << c.command << ": " << json::dump(s ? *s : s.error());
    EXPECT_EQ(json::dump(s ? *s : s.error()), c.answer) << c.command;
  }

  // With a workspace open, the cache lives in that user's folder.
  ASSERT_TRUE(app.call(command_table(), "offline_open_user", *json::parse(R"({"userId":"u1"})")).get());
  Settlement cleared = app.call(command_table(), "audio_cache_clear", json::Value::object()).get();
  // error() is read only when the check fails, because gtest evaluates the streamed message on
  // failure alone.
  EXPECT_TRUE(cleared.has_value()) << json::dump(cleared.error());
  Settlement status = app.call(command_table(), "audio_cache_status", json::Value::object()).get();
  ASSERT_TRUE(status.has_value()) << json::dump(status.error());
}

}  // namespace
}  // namespace mavren::app
