// The Account area: the sign-in server (the identity provider's address and this application's id, set up
// here and kept in local storage), sign-in and sign-out. The native plugin holds the session. The provider
// sends the browser back to a "mavren://" address, which reaches the page as a deep link (or, when it
// started the client, among the launch's own addresses) and completes the sign-in.
import { button, element, field, messageSlot, say, sayError } from "./dom.js";
import { t } from "./i18n.js";
import { invoke, listen, perform } from "./ipc.js";

const ENDPOINT_KEY = "mavren.account.endpoint";
const APP_ID_KEY = "mavren.account.appId";
const REDIRECT_URI = "mavren://auth/callback";
const POST_LOGOUT_URI = "mavren://auth/signed-out";

const command = (name, args) => invoke(`plugin:logto|${name}`, args);

// Sent on the window when the signed-in user changes; detail: { userId } (null once signed out).
export const ACCOUNT_EVENT = "mavren:account";
// Sent on the window when the sign-in server was set up anew.
export const ACCOUNT_SETTINGS_EVENT = "mavren:account-settings";

function keptSettings() {
  const endpoint = localStorage.getItem(ENDPOINT_KEY) || "";
  const appId = localStorage.getItem(APP_ID_KEY) || "";
  return endpoint && appId ? { endpoint, appId, scopes: [] } : null;
}

// The kept sign-in server when the rules of serverAddress take it, its address in the form they judged.
export function accountSettings() {
  const kept = keptSettings();
  const checked = kept && serverAddress(kept.endpoint);
  return checked && checked.address ? { ...kept, endpoint: checked.address } : null;
}

function displayName(claims) {
  if (!claims || typeof claims !== "object") return "";
  return String(claims.name || claims.username || claims.email || claims.sub || "");
}

// The address to keep for what was typed, https:// assumed when it names no scheme ("host:port" names none):
// { address } or { problem } (a message key). Plain http is taken for a server on this computer only: ID tokens
// are trusted for the connection they came over, so over plain http anyone on the way could choose whose
// workspace opens. The address given is the parser's own form of what it judged, so that the native side,
// which reads addresses with another parser, is sent one that both read alike.
export function serverAddress(typed) {
  // This parser takes a backslash for "/", others for part of a user name before "@": two servers in one text.
  if (typed.includes("\\")) return { problem: "account.server_backslash" };
  const address = /^[a-z][a-z\d+.-]*:(?!\d)/i.test(typed) ? typed : `https://${typed}`;
  let url;
  try {
    url = new URL(address);
  } catch {
    return { problem: "account.server_bad_address" };
  }
  if ((url.protocol !== "https:" && url.protocol !== "http:") || url.host === "") {
    return { problem: "account.server_bad_address" };
  }
  if (url.protocol === "http:" && !isLoopbackHost(url.hostname)) return { problem: "account.server_plain_http" };
  // The parser ends a bare host with "/": kept only when typed (the native side drops trailing ones itself).
  return { address: typed.endsWith("/") ? url.href : url.href.replace(/\/$/, "") };
}

// The URL parser has already written any IPv4 form as four decimal numbers and IPv6 in its shortest form.
function isLoopbackHost(hostname) {
  return hostname === "localhost" || hostname === "[::1]" || /^127\.\d+\.\d+\.\d+$/.test(hostname);
}

function textInput(id, placeholder) {
  const node = element("input", "account-input");
  node.id = id;
  node.placeholder = placeholder;
  node.spellcheck = false;
  return node;
}

// The form that sets up the sign-in server; `onSaved(settings)` runs once the plugin took it.
function serverForm(onSaved, onCancel) {
  const form = element("form", "account-server");
  form.id = "account-server";
  const endpoint = textInput("account-endpoint", "https://auth.example.com");
  const appId = textInput("account-app-id", t("account.app_id_placeholder"));
  const save = button(t("account.server_save"), "primary", "account-server-save");
  save.type = "submit";
  const cancel = button(t("common.cancel"), "", "account-server-cancel");
  const problem = messageSlot("", "account-server-error");
  const buttons = element("div", "row");
  buttons.append(save, cancel);
  form.append(element("h2", "", t("account.server_title")), element("p", "hint", t("account.server_hint")),
    field(t("account.endpoint"), endpoint), field(t("account.app_id"), appId), buttons, problem);
  for (const control of [endpoint, appId]) control.addEventListener("input", () => say(problem, ""));

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const typed = endpoint.value.trim();
    const settings = { endpoint: "", appId: appId.value.trim(), scopes: [] };
    if (!typed || !settings.appId) {
      say(problem, t("account.server_missing"));
      return;
    }
    const checked = serverAddress(typed);
    if (checked.problem) {
      say(problem, t(checked.problem));
      endpoint.focus();
      return;
    }
    settings.endpoint = checked.address;
    const done = await perform(save, problem, () => command("configure", { config: settings }));
    if (!done) return;
    localStorage.setItem(ENDPOINT_KEY, settings.endpoint);
    localStorage.setItem(APP_ID_KEY, settings.appId);
    window.dispatchEvent(new CustomEvent(ACCOUNT_SETTINGS_EVENT));
    onSaved(settings);
  });
  cancel.addEventListener("click", onCancel);

  return {
    element: form,
    fill(settings, cancellable, problemKey = "") {
      endpoint.value = settings ? settings.endpoint : "";
      appId.value = settings ? settings.appId : "";
      cancel.hidden = !cancellable;
      say(problem, problemKey ? t(problemKey) : "");
    },
  };
}

export function renderAccount(container) {
  const box = element("section", "account");
  const status = element("p", "account-status");
  const benefit = element("p", "hint account-benefit", t("account.benefit"));
  const action = button(t("account.sign_in"), "primary account-action");
  const server = element("p", "meta account-server-address");
  const change = button(t("account.server_change"), "small", "account-server-change");
  const serverRow = element("div", "row");
  serverRow.append(server, change);
  // The browser can take many seconds to appear: meanwhile this says where the sign-in goes on.
  const pending = element("p", "hint account-pending", t("account.continue_in_browser"));
  pending.id = "account-pending";
  pending.hidden = true;
  const problem = messageSlot("account-error");
  const signIn = element("div", "account-sign-in");
  signIn.append(status, benefit, action, pending, problem, serverRow);
  box.append(signIn);
  container.append(box);

  const kept = keptSettings();
  let settings = accountSettings();
  let signedIn = false;
  let user = null;  // the signed-in user's id, as last told to the other areas

  const form = serverForm((saved) => {
    settings = saved;
    showForm(false);
    refresh();
  }, () => showForm(false));
  box.append(form.element);

  function showForm(on) {
    form.element.hidden = !on;
    signIn.hidden = on;
    box.dataset.setup = on ? "editing" : settings ? "ready" : "missing";
    if (on) form.fill(settings, Boolean(settings));
  }

  // Tells the other areas (the workspace) who is signed in now, when that changed.
  function announce(id) {
    if (id === user) return;
    user = id;
    window.dispatchEvent(new CustomEvent(ACCOUNT_EVENT, { detail: { userId: id } }));
  }

  // The state, its text and the button change together once both answers are in; a refresh begun later wins.
  let refreshes = 0;
  async function refresh() {
    const mine = ++refreshes;
    const authenticated = await command("is_authenticated").catch(() => false);
    const claims = authenticated ? await command("get_id_token_claims").catch(() => null) : null;
    if (mine !== refreshes) return;
    signedIn = authenticated;
    box.dataset.state = signedIn ? "signed-in" : "signed-out";
    server.textContent = settings ? t("account.server_is", { endpoint: settings.endpoint }) : "";
    if (signedIn) {
      status.textContent = t("account.signed_in_as", { name: displayName(claims) });
      action.textContent = t("account.sign_out");
      announce(claims && claims.sub ? String(claims.sub) : null);
    } else {
      status.textContent = t("account.signed_out");
      action.textContent = t("account.sign_in");
      announce(null);
    }
    benefit.hidden = signedIn;
    if (signedIn) pending.hidden = true;
    action.disabled = !settings;
  }

  action.addEventListener("click", async () => {
    say(problem, "");
    action.disabled = true;
    pending.hidden = signedIn;
    try {
      if (signedIn) await command("sign_out", { postLogoutRedirectUri: POST_LOGOUT_URI });
      else await command("sign_in", { options: { redirectUri: REDIRECT_URI } });
    } catch (error) {
      pending.hidden = true;
      sayError(problem, error);
    }
    await refresh();
  });
  change.addEventListener("click", () => showForm(true));

  // Completes a sign-in with the provider's redirect, when `urls` holds one.
  async function complete(urls) {
    const callback = (Array.isArray(urls) ? urls : []).find((url) => String(url).startsWith(REDIRECT_URI));
    if (!callback) return;
    say(problem, "");
    await command("handle_callback", { url: callback }).catch((error) => sayError(problem, error));
    await refresh();
  }
  // The redirect, handed over by a later launch of the client.
  listen("deep-link://new-url", complete);

  showForm(!settings);
  // A server kept from before the rules that refuse it is not used: the form asks for another address.
  const refused = kept && !settings && serverAddress(kept.endpoint).problem;
  if (refused) form.fill(kept, false, refused);
  // The configuration lives in memory only: tell the plugin after every start, then look at the addresses
  // this launch was started with (the redirect may be what started the client).
  const ready = settings ? command("configure", { config: settings }).catch((error) => sayError(problem, error))
    : Promise.resolve();
  ready.then(refresh).then(() => (settings ? invoke("plugin:deep-link|get_current").catch(() => null) : null))
    .then((urls) => complete(urls));
}
