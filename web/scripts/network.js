// Whether the service can be reached, as the native probe last found it: a badge that follows net://state.
// The probe asks the deployment's service address (the sign-in endpoint); without one, or before the first
// answer, the state is unknown.
import { accountSettings } from "./account.js";
import { element } from "./dom.js";
import { describeError, invoke, listen } from "./ipc.js";

const TEXT = { online: "Online", offline: "Offline", unknown: "Network not checked" };

export function renderNetwork(container) {
  const badge = element("span", "network-state");
  badge.id = "network-state";
  badge.setAttribute("role", "status");
  container.append(badge);

  function show(status) {
    const state = !status || !status.known ? "unknown" : status.online ? "online" : "offline";
    badge.dataset.state = state;
    badge.textContent = TEXT[state];
  }

  show(null);
  // The probe's first event may arrive before the answer that was taken when it started: the event wins.
  let heard = false;
  listen("net://state", (status) => {
    heard = true;
    show(status);
  });
  const settings = accountSettings();
  const started = settings ? invoke("net_start", { url: settings.endpoint }) : invoke("net_status");
  started.then((status) => { if (!heard) show(status); }, (error) => {
    show(null);
    badge.textContent = `${TEXT.unknown}: ${describeError(error)}`;
  });
}
