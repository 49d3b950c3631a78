// Whether the service can be reached, as the native probe last found it: a badge that follows net://state.
// The probe asks the service address the user set up (the sign-in endpoint); without one, or before the
// first answer, the state is unknown.
import { ACCOUNT_SETTINGS_EVENT, accountSettings } from "./account.js";
import { element } from "./dom.js";
import { errorParts, t } from "./i18n.js";
import { invoke, listen } from "./ipc.js";

export function renderNetwork(container) {
  const badge = element("span", "network-state");
  badge.id = "network-state";
  badge.setAttribute("role", "status");
  container.append(badge);

  function show(status) {
    // A name that does not resolve says nothing of the rest of the network: the badge tells just that.
    const state = !status || !status.known ? "unknown" : status.online ? "online"
      : status.unresolved ? "unresolved" : "offline";
    badge.dataset.state = state;
    badge.textContent = t(`network.${state}`);
    badge.title = "";
  }

  show(null);
  // The probe's first event may arrive before the answer that was taken when it started: the event wins.
  let heard = false;
  listen("net://state", (status) => {
    heard = true;
    show(status);
  });
  const start = () => {
    const settings = accountSettings();
    const started = settings ? invoke("net_start", { url: settings.endpoint }) : invoke("net_status");
    started.then((status) => { if (!heard) show(status); }, (error) => {
      show(null);
      badge.title = errorParts(error).text;
    });
  };
  // A new sign-in server is a new address to probe.
  window.addEventListener(ACCOUNT_SETTINGS_EVENT, start);
  start();
}
