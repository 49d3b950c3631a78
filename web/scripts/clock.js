// The recording's own time: it runs while recording and holds while paused. The main page keeps it from the
// recording's first state on; the widget, whose page may load in the middle of a recording, asks the main
// page for its reading and then keeps in step with the state events itself.
import { formatDuration } from "./dom.js";
import { invoke, listen } from "./ipc.js";

export function stopwatch(display) {
  let banked = 0;
  let since = null;
  let timer = null;
  const elapsed = () => banked + (since === null ? 0 : performance.now() - since);
  const shown = () => { display.textContent = formatDuration(elapsed()); };
  return {
    elapsed,
    running: () => since !== null,
    run() {
      if (since !== null) return;
      since = performance.now();
      timer = setInterval(shown, 250);
      shown();
    },
    hold() {
      if (since !== null) banked += performance.now() - since;
      since = null;
      clearInterval(timer);
      shown();
    },
    // Starts over from `ms` recorded so far, held.
    reset(ms = 0) {
      this.hold();
      banked = ms;
      shown();
    },
  };
}

// The main page answers every window that asks with its reading of the recording `session()`.
export function shareClock(clock, session) {
  listen("clock://query", () => {
    const payload = { sessionId: session(), elapsedMs: clock.elapsed(), running: clock.running() };
    invoke("plugin:event|emit", { event: "clock://reading", payload }).catch(() => {});
  });
}

// Asks the main page for its reading; `onReading({sessionId, elapsedMs, running})` gets the answer.
export function askClock(onReading) {
  listen("clock://reading", onReading);
  return () => invoke("plugin:event|emit", { event: "clock://query" }).catch(() => {});
}
