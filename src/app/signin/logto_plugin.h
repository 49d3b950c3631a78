// The sign-in plugin `logto` as the page reaches it: seven commands named "plugin:logto|<command>", run as
// tasks over the one `logto::LogtoState` registered in the application's states.
#pragma once
#include <string_view>

#include "app/frame/command.h"

namespace mavren::app {

inline constexpr std::string_view kLogtoCommandPrefix = "plugin:logto|";

// The plugin's rows, under their full names.
const CommandTable& logto_command_table();

// For a name that starts with kLogtoCommandPrefix: starts the command and answers true; a name that is not
// one of the seven (the command part compared byte for byte) is answered "Command {name} not found" and
// gives false. Main thread.
bool invoke_logto_plugin(AppHandle& app, Invocation invocation, Completion done);

}  // namespace mavren::app
