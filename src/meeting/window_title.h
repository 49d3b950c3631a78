// The meeting's own title, for naming a new recording after it: the visible windows of the application a
// scan picks, stripped of what every window of that application or browser shows anyway, answered only when
// exactly one distinct title is left.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meeting/scan.h"

namespace mavren::meeting {

// A window title (TopWindow::title) is read up to this many UTF-16 units.
inline constexpr std::size_t kWindowTitleUnits = 1023;
// The longest cleaned title accepted, in characters.
inline constexpr std::size_t kLongestMeetingTitle = 200;

// `text` (invalid UTF-8 replaced by U+FFFD) cut to its first `units` UTF-16 units; a surrogate pair split by
// the cut becomes U+FFFD.
std::string cut_utf16_units(std::string_view text, std::size_t units = kWindowTitleUnits);

// One window title without browser suffixes and meeting product names; none when what is left names no
// meeting (empty, too long, a control character, the app's or a product's name, a generic title, an
// address) or, for a browser, when no product name stood beside a separator.
std::optional<std::string> clean_meeting_title(std::string_view title, bool is_browser, std::string_view app_name);

// The one distinct cleaned title among `titles`; none when there is none or more than one.
std::optional<std::string> unique_meeting_title(const std::vector<std::string>& titles, bool is_browser,
                                                std::string_view app_name);

// The processes of the detector's table (as its last scan left it) that belong to catalog entry `app_id`.
std::vector<std::uint32_t> pids_of_app(const MeetingDetector& detector, std::string_view app_id);

// Scans once, picks the likeliest meeting application and answers the one title its visible windows agree
// on. Runs on the calling thread; reads only the system.
std::optional<std::string> detect_meeting_title(MeetingDetector& detector, WindowSource& windows);

}  // namespace mavren::meeting
