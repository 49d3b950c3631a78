// The Account area: sign-in and sign-out. The identity provider and the application id are settings of this
// page (kept in local storage by the deployment, never built in); the native plugin holds the session. The
// provider sends the browser back to a "mavren://" address, which reaches the page as a deep link and
// completes the sign-in.
import { button, element, messageSlot, say } from "./dom.js";
import { describeError, invoke, listen } from "./ipc.js";

const ENDPOINT_KEY = "mavren.account.endpoint";
const APP_ID_KEY = "mavren.account.appId";
const REDIRECT_URI = "mavren://auth/callback";
const POST_LOGOUT_URI = "mavren://auth/signed-out";

const command = (name, args) => invoke(`plugin:logto|${name}`, args);

// Sent on the window when the signed-in user changes; detail: { userId } (null once signed out).
export const ACCOUNT_EVENT = "mavren:account";

export function accountSettings() {
  const endpoint = localStorage.getItem(ENDPOINT_KEY) || "";
  const appId = localStorage.getItem(APP_ID_KEY) || "";
  return endpoint && appId ? { endpoint, appId, scopes: [] } : null;
}

function displayName(claims) {
  if (!claims || typeof claims !== "object") return "";
  return String(claims.name || claims.username || claims.email || claims.sub || "");
}

export function renderAccount(container) {
  const box = element("section", "account");
  const status = element("p", "account-status");
  const action = button("Sign in", "primary account-action");
  const problem = messageSlot("account-error");
  box.append(status, action, problem);
  container.append(box);

  const settings = accountSettings();
  let signedIn = false;

  const fail = (error) => say(problem, describeError(error));

  let user = null;  // the signed-in user's id, as last told to the other areas

  // Tells the other areas (the workspace) who is signed in now, when that changed.
  function announce(id) {
    if (id === user) return;
    user = id;
    window.dispatchEvent(new CustomEvent(ACCOUNT_EVENT, { detail: { userId: id } }));
  }

  async function refresh() {
    signedIn = await command("is_authenticated").catch(() => false);
    box.dataset.state = signedIn ? "signed-in" : "signed-out";
    if (signedIn) {
      const claims = await command("get_id_token_claims").catch(() => null);
      status.textContent = `Signed in as ${displayName(claims)}`;
      action.textContent = "Sign out";
      announce(claims && claims.sub ? String(claims.sub) : null);
    } else {
      status.textContent = settings ? "Signed out" : "Sign-in is not set up";
      action.textContent = "Sign in";
      announce(null);
    }
    action.disabled = !settings;
  }

  action.addEventListener("click", async () => {
    say(problem, "");
    action.disabled = true;
    try {
      if (signedIn) await command("sign_out", { postLogoutRedirectUri: POST_LOGOUT_URI });
      else await command("sign_in", { options: { redirectUri: REDIRECT_URI } });
    } catch (error) {
      fail(error);
    }
    await refresh();
  });

  // The provider's redirect, handed over by a later launch of the client.
  listen("deep-link://new-url", async (urls) => {
    const callback = (Array.isArray(urls) ? urls : []).find((url) => String(url).startsWith(REDIRECT_URI));
    if (!callback) return;
    say(problem, "");
    await command("handle_callback", { url: callback }).catch(fail);
    await refresh();
  });

  // The configuration lives in memory only: tell the plugin after every start.
  const ready = settings ? command("configure", { config: settings }).catch(fail) : Promise.resolve();
  ready.then(refresh);
}
