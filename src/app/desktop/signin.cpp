#include "app/desktop/signin.h"

#include <chrono>
#include <future>

#include "platform/gtk/desktop.h"
#include "platform/gtk/main_loop.h"

namespace mavren::app {
namespace {

class DesktopBrowserOpener final : public logto::BrowserOpener {
 public:
  // Runs on a blocking-pool thread; the launch itself belongs to the main loop. The wait is bounded so that
  // a main loop that has already ended cannot hold up the runtime's shut-down.
  expected<void, std::string> open(const std::string& url) override {
    auto promise = std::make_shared<std::promise<expected<void, std::string>>>();
    auto answer = promise->get_future();
    platform::gtk::post_to_main([promise, url] { promise->set_value(platform::gtk::open_url(url)); });
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      return unexpected(std::string("the desktop did not answer the request to open the browser"));
    return answer.get();
  }
};

}  // namespace

std::shared_ptr<logto::BrowserOpener> desktop_browser_opener() { return std::make_shared<DesktopBrowserOpener>(); }

PluginInit logto_plugin(std::string user_agent) {
  return [user_agent = std::move(user_agent)](GtkApp& app) -> expected<void, std::string> {
    auto data_dir = app.app_data_dir();
    if (!data_dir) return unexpected(data_dir.error());
    auto token_file = *data_dir / "auth" / "logto.json";  // nothing is created until the first save
    auto http = logto::build_logto_http_client(user_agent);
    if (!http) return unexpected(http.error().message());
    std::shared_ptr<logto::DataProtector> protector = logto::TokenProtector::for_token_file(token_file);
    app.states().manage(logto::load_logto_session(token_file, std::move(*http), std::move(protector),
                                                  desktop_browser_opener()));
    return {};
  };
}

}  // namespace mavren::app
