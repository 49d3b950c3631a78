// Whether the service can be reached, as the native probe last found it: a small badge that follows
// net://state. Before any probe has finished the state is unknown.
import { invoke, listen } from "./ipc.js";

const badge = document.createElement("span");
badge.className = "network-state";
badge.setAttribute("role", "status");

function show(status) {
  const state = !status || !status.known ? "unknown" : status.online ? "online" : "offline";
  badge.dataset.state = state;
  badge.textContent = state === "online" ? "Online" : state === "offline" ? "Offline" : "Checking…";
}

// The main window only; the floating widget has no room for it.
if ((location.pathname.replace(/\/+$/, "") || "/") !== "/widget") {
  show(null);
  document.body.append(badge);
  listen("net://state", show);
  invoke("net_status").then(show, () => show(null));
}
