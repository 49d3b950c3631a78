// The native side of the page: named commands with JSON arguments, and named events, through the bridge the
// shell installs as window.mavren. A rejected command arrives as the native side's value: the error object
// {code, message}, or a plain text for a call whose arguments were refused.
import { say } from "./dom.js";

const bridge = window.mavren;

export function invoke(command, args = {}) {
  if (!bridge) return Promise.reject({ code: "app.no_bridge", message: "The client's native side is not reachable." });
  return bridge.invoke(command, args);
}

// Calls `callback(payload)` for every event `name`; answers the function that stops listening.
export function listen(name, callback) {
  if (!bridge) return () => {};
  return bridge.listen(name, (event) => callback(event.payload));
}

// The text to show for a rejection.
export function describeError(error) {
  if (error && typeof error === "object" && "message" in error) return String(error.message);
  return String(error);
}

// Runs `action()` (a promise) for a control: the control is disabled while it runs, a failure is told in
// `slot` and a success clears it. Answers { value } after a success and null after a failure.
export async function perform(control, slot, action) {
  if (control) control.disabled = true;
  try {
    const value = await action();
    if (slot) say(slot, "");
    return { value };
  } catch (error) {
    if (slot) say(slot, describeError(error));
    return null;
  } finally {
    if (control) control.disabled = false;
  }
}
