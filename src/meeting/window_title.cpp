/*
 * Turns the window titles of the application a scan picked into at most one meeting title. The
 * scan has to come first, because the pids of the picked application are looked up in the process
 * table it leaves in the detector. Titles of that application's visible windows are then cleaned
 * one by one, and a title is answered only if the cleaned ones all agree.
 */
#include "meeting/window_title.h"

#include <algorithm>
#include <array>

#include "common/text.h"

namespace mavren::meeting {
namespace {

constexpr std::array<std::string_view, 5> kBrowserSuffixes = {
    " - Google Chrome", " - Microsoft Edge", " \u2014 Mozilla Firefox", " - Brave", " - Safari"};

constexpr std::array<std::string_view, 14> kProductNames = {
    "Google Meet", "Meet",   "Zoom Meeting", "Zoom",   "Microsoft Teams", "Webex",  "Slack",
    "腾讯会议",    "飞书会议", "钉钉",         "Tencent Meeting", "Feishu", "Lark",   "DingTalk"};

constexpr std::array<std::string_view, 4> kSeparators = {" - ", " | ", " \u2014 ", " \u2013 "};

// Compared with the whole cleaned title, so "Meeting" is refused while "Meeting notes" passes.
constexpr std::array<std::string_view, 11> kGenericTitles = {
    "meeting", "meetings", "home", "chat", "calendar", "zoom workplace", "zoom meeting", "会议", "首页", "聊天", "日历"};

// Has to equal the id of the catalog's browser entry, since it switches on the stricter browser
// rule in clean_meeting_title.
constexpr std::string_view kBrowserId = "browser";

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b);
}

// U+0000..U+001F, U+007F, and U+0080..U+009F (C2 80 .. C2 9F in UTF-8).
bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // Bytes 80 to 9F also occur inside ordinary characters, such as the em dash E2 80 94, so they
    // count only right after C2.
    if (c == 0xC2 && i + 1 < s.size()) {
      auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// The next code point of valid UTF-8 `s` at `i`, and its length in bytes.
std::pair<char32_t, std::size_t> next_code_point(std::string_view s, std::size_t i) {
  // Reads up to three bytes past the lead without a bounds check, which is why the input has to be
  // valid UTF-8.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char lead = b(0);
  if (lead < 0x80) return {lead, 1};
  if (lead < 0xE0) return {static_cast<char32_t>(((lead & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  if (lead < 0xF0) return {static_cast<char32_t>(((lead & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)), 3};
  return {static_cast<char32_t>(((lead & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F)),
          4};
}

}  // namespace

std::string cut_utf16_units(std::string_view input, std::size_t units) {
  const std::string valid = text::lossy_utf8(input);
  std::string out;
  std::size_t used = 0;
  for (std::size_t i = 0; i < valid.size();) {
    auto [cp, len] = next_code_point(valid, i);
    // With a limit of 2, "a" followed by an emoji uses 1 unit and then needs 2 more; one unit is
    // left, so the result is "a" and U+FFFD.
    const std::size_t need = cp >= 0x10000 ? 2 : 1;
    if (used + need > units) {
      // Only the high half of a pair fits: it stands alone, which is invalid UTF-16.
      if (used < units) out += "\uFFFD";
      break;
    }
    out.append(valid, i, len);
    used += need;
    i += len;
  }
  return out;
}

std::optional<std::string> clean_meeting_title(std::string_view title, bool is_browser, std::string_view app_name) {
  std::string_view t = text::trim(title);
  for (std::string_view suffix : kBrowserSuffixes) {
    if (t.ends_with(suffix)) t = text::trim(t.substr(0, t.size() - suffix.size()));
  }
  bool named = false;
  for (std::string_view name : kProductNames) {
    for (std::string_view sep : kSeparators) {
      const std::size_t cut = sep.size() + name.size();
      // For "Weekly sync - Zoom Meeting" the cut is 3 + 12 = 15 of 26 bytes, leaving "Weekly
      // sync". The size test comes first because t.size() - cut would wrap round on a shorter
      // title.
      if (t.size() >= cut && t.ends_with(name) && t.substr(t.size() - cut, sep.size()) == sep) {
        t = text::trim(t.substr(0, t.size() - cut));
        named = true;
      } else if (t.size() >= cut && t.starts_with(name) && t.substr(name.size(), sep.size()) == sep) {
        t = text::trim(t.substr(cut));
        named = true;
      }
    }
  }
  // A browser tab such as "News - Google Chrome" loses its suffix but names no product, so it is
  // not taken for a meeting.
  if (is_browser && !named) return std::nullopt;
  if (t.empty() || text::count_chars(t) > kLongestMeetingTitle || has_control_character(t)) return std::nullopt;
  if (ascii_equal_ignoring_case(t, app_name)) return std::nullopt;
  for (std::string_view name : kProductNames) {
    if (ascii_equal_ignoring_case(t, name)) return std::nullopt;
  }
  for (std::string_view generic : kGenericTitles) {
    if (ascii_equal_ignoring_case(t, generic)) return std::nullopt;
  }
  if (t.find("://") != std::string_view::npos) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> unique_meeting_title(const std::vector<std::string>& titles, bool is_browser,
                                                std::string_view app_name) {
  std::vector<std::string> cleaned;
  for (const auto& title : titles) {
    if (auto c = clean_meeting_title(title, is_browser, app_name)) cleaned.push_back(std::move(*c));
  }
  // std::unique removes only neighbouring equals, so the titles are sorted first; two windows with
  // the same title then count as one.
  std::sort(cleaned.begin(), cleaned.end());
  cleaned.erase(std::unique(cleaned.begin(), cleaned.end()), cleaned.end());
  if (cleaned.size() != 1) return std::nullopt;
  return cleaned.front();
}

std::vector<std::uint32_t> pids_of_app(const MeetingDetector& detector, std::string_view app_id) {
  std::vector<std::uint32_t> pids;
  for (const auto& process : detector.processes()) {
    // The lookup climbs to ancestors, so a helper process that owns the window counts as its
    // application too.
    const Entry* entry = detector.entry_for_pid(process.pid);
    if (entry != nullptr && entry->id == app_id) pids.push_back(process.pid);
  }
  return pids;
}

std::optional<std::string> detect_meeting_title(MeetingDetector& detector, WindowSource& windows) {
  auto pick = pick_meeting_candidate(detector.scan_meeting_candidates());
  if (!pick) return std::nullopt;
  const auto pids = pids_of_app(detector, pick->app_id);
  // Possible when the pick came from a microphone name that no process in the table matches.
  if (pids.empty()) return std::nullopt;
  std::vector<std::string> titles;
  for (auto& window : windows.top_level_windows()) {
    if (!window.pid || std::find(pids.begin(), pids.end(), *window.pid) == pids.end()) continue;
    if (!window.visible || window.title.empty()) continue;
    // Moving is fine because the list of windows is a temporary of this loop and the title is not
    // read again.
    titles.push_back(std::move(window.title));
  }
  return unique_meeting_title(titles, pick->app_id == kBrowserId, pick->app_name);
}

}  // namespace mavren::meeting
