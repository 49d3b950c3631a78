// The native side of the page: named commands with JSON arguments, and named events, through the bridge the
// shell installs as window.mavren. A rejected command arrives as the native side's value: the error object
// {code, message}, or a plain text for a call whose arguments were refused.
import { say, sayError } from "./dom.js";

const bridge = window.mavren;

export function invoke(command, args = {}) {
  if (!bridge) return Promise.reject({ code: "app.no_bridge", message: "" });
  return bridge.invoke(command, args);
}

// Calls `callback(payload)` for every event `name`; answers the function that stops listening.
export function listen(name, callback) {
  if (!bridge) return () => {};
  return bridge.listen(name, (event) => callback(event.payload));
}

// Runs `action()` (a promise) for a control: the control is disabled while it runs, its slot is cleared when
// it starts, a failure is told there and a success leaves it clear. Answers { value } after a success and
// null after a failure. `context` names what the action worked on, for its error (see errorParts).
export async function perform(control, slot, action, context) {
  if (control) control.disabled = true;
  if (slot) say(slot, "");
  try {
    const value = await action();
    return { value };
  } catch (error) {
    if (slot) sayError(slot, error, context);
    return null;
  } finally {
    if (control) control.disabled = false;
  }
}
