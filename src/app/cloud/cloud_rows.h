// The command-table rows of the cloud transfer.
#pragma once

namespace mavren::app {

class CommandTable;

// upload_put, upload_put_cancel, net_start, net_status, net_report_failure and the five audio_cache_ rows.
void add_cloud_commands(CommandTable& table);

}  // namespace mavren::app
