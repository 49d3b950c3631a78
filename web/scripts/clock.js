// The recording's own time: it runs while recording and holds while paused. A page that loads in the middle
// of a recording starts it from the client's reading (`recording_status`) and then keeps in step with the
// state events itself.
import { formatDuration } from "./dom.js";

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
