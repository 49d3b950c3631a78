/*
 * Draws the tray from the held labels, the recording phase and a pending meeting, and turns its
 * clicks into actions. The functions taking labels, a phase or an icon work on their arguments
 * alone; those taking an AppHandle fetch the shared state and call them. create_tray makes the
 * first drawing and connects the callbacks, after which refresh_tray replaces menu, icon and
 * tooltip for a given phase. Recording clicks go on to a worker thread, while opening and quitting
 * are handled in the callback itself.
 */
#include "app/shell/tray.h"

#include <algorithm>
#include <cmath>

#include "app/frame/app_handle.h"
#include "app/meeting/meeting.h"
#include "app/meeting/meeting_state.h"
#include "app/recording/recording_state.h"
#include "app/shell/shell_states.h"
#include "app/shell/toggles.h"
#include "app/shell/window_rules.h"
#include "common/log.h"

namespace mavren::app {
namespace {

constexpr std::string_view kTrayLog = "mavren_client_lib::shell::tray";

std::shared_ptr<TrayPort> tray_port(AppHandle& app) {
  auto ports = app.states().try_get<ShellPorts>();
  return ports ? ports->tray : nullptr;
}

std::optional<Icon> default_icon(AppHandle& app) {
  auto ports = app.states().try_get<ShellPorts>();
  return ports && ports->desktop ? ports->desktop->default_icon() : std::nullopt;
}

Labels held_labels(AppHandle& app) {
  auto shell = app.states().try_get<ShellState>();
  return shell ? shell->labels() : Labels{};
}

}  // namespace

// An empty phase, as create_tray passes, equals none of the three and so counts as idle.
bool under_way(RecordingPhase phase) {
  using audio::SessionState;
  return phase == SessionState::starting || phase == SessionState::recording || phase == SessionState::paused;
}

TrayMenu tray_menu(const Labels& labels, RecordingPhase phase, const std::optional<std::string>& pending_app) {
  using audio::SessionState;
  const bool paused = phase == SessionState::paused;
  TrayMenu menu;
  if (pending_app) {
    // The ids given here are what on_tray_menu_event compares; the texts are for display only, so
    // a change of labels doesn't affect the routing.
    menu.push_back({"meeting", labels.meeting_record + " \u2014 " + *pending_app, true});
    menu.push_back({});
  }
  menu.push_back({"open", labels.open, true});
  menu.push_back({});
  menu.push_back({"toggle", under_way(phase) ? labels.stop_recording : labels.start_recording, true});
  // While starting, the toggle above already offers the stop, but pause stays disabled until the
  // phase is recording or paused.
  menu.push_back({"pause", paused ? labels.resume_recording : labels.pause_recording,
                  paused || phase == SessionState::recording});
  menu.push_back({});
  menu.push_back({"quit", labels.quit, true});
  return menu;
}

std::string tray_tooltip(const Labels& labels, RecordingPhase phase) {
  // Tested before under_way, which is also true while paused and would give the recording text.
  if (phase == audio::SessionState::paused) return labels.tooltip_paused;
  return under_way(phase) ? labels.tooltip_recording : labels.tooltip_idle;
}

void draw_phase_badge(Icon& icon, Rgb colour) {
  const std::uint32_t w = icon.width, h = icon.height;
  // The buffer must hold exactly four bytes a pixel, 4096 for 32 by 32, or the icon is left as it
  // is. Widening to size_t first keeps the product from wrapping at 32 bits.
  if (w == 0 || h == 0 || icon.rgba.size() != std::size_t{w} * h * 4) return;
  const float r = static_cast<float>(std::min(w, h)) * 0.24f;
  // Puts the disc at the bottom right, one pixel from both edges: at 32 by 32, r is 7.68 and the
  // centre lies at 23.32 on both axes.
  const float cx = static_cast<float>(w) - r - 1.0f;
  const float cy = static_cast<float>(h) - r - 1.0f;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Measures from the pixel's centre, half a pixel in from its corner.
      const float dx = static_cast<float>(x) + 0.5f - cx;
      const float dy = static_cast<float>(y) + 0.5f - cy;
      const float d = std::sqrt(dx * dx + dy * dy);
      std::uint8_t* px = &icon.rgba[(std::size_t{y} * w + x) * 4];
      // Up to r - 1.5 (6.18 at 32 by 32) the pixel takes the colour, from there to r it forms a
      // white ring, and beyond r it keeps the icon's own value.
      if (d <= r - 1.5f) {
        px[0] = colour.r, px[1] = colour.g, px[2] = colour.b, px[3] = 255;
      } else if (d <= r) {
        px[0] = 255, px[1] = 255, px[2] = 255, px[3] = 255;
      }
    }
  }
}

Icon tray_icon_for(const Icon& plain, RecordingPhase phase) {
  // Draws on a copy, so the plain icon never carries a badge over into the next phase.
  Icon icon = plain;
  if (phase == audio::SessionState::paused) draw_phase_badge(icon, kBadgeAmber);
  else if (under_way(phase)) draw_phase_badge(icon, kBadgeRed);
  return icon;
}

TrayMenu build_tray_menu(AppHandle& app, RecordingPhase phase) {
  const Labels labels = held_labels(app);
  std::optional<std::string> pending_app;
  if (auto meeting = app.states().try_get<MeetingState>()) {
    if (auto pending = meeting->pending()) pending_app = pending->app_name;
  }
  return tray_menu(labels, phase, pending_app);
}

std::string tray_tooltip(AppHandle& app, RecordingPhase phase) { return tray_tooltip(held_labels(app), phase); }

void refresh_tray(AppHandle& app, RecordingPhase phase) {
  auto tray = tray_port(app);
  // Phase changes may come before the tray is created or when its creation failed; there is
  // nothing to redraw then.
  if (!tray || !tray->exists()) return;
  tray->set_menu(build_tray_menu(app, phase));
  // Without a default icon the tray keeps the one it has, but the tooltip is still updated.
  if (auto plain = default_icon(app)) tray->set_icon(tray_icon_for(*plain, phase));
  tray->set_tooltip(tray_tooltip(app, phase));
}

void create_tray(AppHandle& app) {
  auto tray = tray_port(app);
  if (!tray) {
    logger(kTrayLog)->warn("无法创建系统托盘:{}", "no tray service on this desktop");
    return;
  }
  TrayIconSpec tray_item;
  tray_item.menu = build_tray_menu(app, std::nullopt);
  tray_item.tooltip = tray_tooltip(app, std::nullopt);
  tray_item.icon = default_icon(app);
  // Both callbacks refer to `app`, so it must outlive the tray item.
  tray_item.on_menu = [&app](const std::string& id) { on_tray_menu_event(app, id); };
  tray_item.on_activate = [&app] { on_tray_activate(app); };
  if (auto created = tray->create(std::move(tray_item)); !created) {
    logger(kTrayLog)->warn("无法创建系统托盘:{}", created.error());
    return;
  }
  // Reached only after a successful creation, so tray_ready stays false when there is no tray to
  // click.
  if (auto shell = app.states().try_get<ShellState>()) shell->tray_ready = true;
}

void on_tray_menu_event(AppHandle& app, const std::string& id) {
  if (id == "open") {
    on_tray_activate(app);
  } else if (id == "quit") {
    request_quit(app);
  } else if (id == "pause") {
    spawn_shell_toggle(app, ToggleIntent::pause);
  } else if (id == "toggle") {
    // The intent is read at the click, before the worker starts: if the recording ends in between,
    // the job still means stop and starts nothing.
    spawn_shell_toggle(app, recording_toggle_intent(app));
  } else if (id == "meeting") {
    // Accepting the offer: it is gone from the menu, and a recording starts unless one runs already.
    if (auto meeting = app.states().try_get<MeetingState>()) accept_pending_meeting(app, *meeting);
  }
}

void on_tray_activate(AppHandle& app) { show_main_window(app); }

}  // namespace mavren::app
