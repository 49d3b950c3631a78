// The shell plugins' commands as the page reaches them: one table under the full keys
// ("plugin:<plugin>|<command>"), dispatched after the access gate admitted the call.
//
// A granted command that has no counterpart on this desktop still has a row: it answers the CommandError
// {"plugin.unavailable", "<key> is not available in this client"}, never "not found".
#pragma once
#include <string_view>

#include "app/frame/command.h"

namespace mavren::app {

inline constexpr std::string_view kPluginPrefix = "plugin:";

// Every plugin command's row, under its full key.
const CommandTable& plugin_command_table();

// For a name that starts with kPluginPrefix: starts the command and answers true; a key without a row is
// answered with the plugin "not found" text ("Command <command> not found") and gives false. Main thread.
bool invoke_plugin(AppHandle& app, Invocation invocation, Completion done);

// The answer of a granted command this client has no counterpart for.
CommandError unavailable_error(std::string_view key);
// A row that answers unavailable_error(key) to every call.
Command unavailable_command(std::string key);

}  // namespace mavren::app
