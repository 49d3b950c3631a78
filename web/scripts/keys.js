// Keys pressed in a shortcut field, written in the accelerator syntax the shell parses ("Ctrl+Shift+R"), and
// accelerators as the user reads them ("Ctrl+Shift+R") and as they are stored ("CommandOrControl+Shift+R").
const MODIFIER_CODES = /^(Control|Alt|Shift|Meta|OS|Super|Hyper)(Left|Right)?$/;

const NAMED = {
  ArrowUp: "Up", ArrowDown: "Down", ArrowLeft: "Left", ArrowRight: "Right", Space: "Space", Enter: "Enter",
  Escape: "Escape", Backspace: "Backspace", Tab: "Tab", Home: "Home", End: "End", PageUp: "PageUp",
  PageDown: "PageDown", Insert: "Insert", Delete: "Delete", Minus: "-", Equal: "=", BracketLeft: "[",
  BracketRight: "]", Backslash: "\\", Semicolon: ";", Quote: "'", Comma: ",", Period: ".", Slash: "/",
  Backquote: "`", NumpadAdd: "NumAdd", NumpadSubtract: "NumSubtract", NumpadMultiply: "NumMultiply",
  NumpadDivide: "NumDivide", NumpadDecimal: "NumDecimal", NumpadEnter: "NumEnter", MediaPlayPause: "MediaPlayPause",
  AudioVolumeUp: "VolumeUp", AudioVolumeDown: "VolumeDown", AudioVolumeMute: "VolumeMute",
};

function keyName(code) {
  let m;
  if ((m = /^Key([A-Z])$/.exec(code))) return m[1];
  if ((m = /^Digit([0-9])$/.exec(code))) return m[1];
  if ((m = /^Numpad([0-9])$/.exec(code))) return `Num${m[1]}`;
  if (/^F([1-9]|1[0-9]|2[0-4])$/.test(code)) return code;
  return NAMED[code] || null;
}

// The accelerator of a key press, or null when the press is plain typing (no Control, Alt or Super, and not
// a function key) or only a modifier.
export function acceleratorOf(event) {
  if (MODIFIER_CODES.test(event.code) || MODIFIER_CODES.test(event.key)) return null;
  const key = keyName(event.code);
  if (!key) return null;
  if (!(event.ctrlKey || event.altKey || event.metaKey) && !/^F\d+$/.test(key)) return null;
  const parts = [];
  if (event.ctrlKey) parts.push("Ctrl");
  if (event.altKey) parts.push("Alt");
  if (event.shiftKey) parts.push("Shift");
  if (event.metaKey) parts.push("Super");
  parts.push(key);
  return parts.join("+");
}

// The shell's modifier names (any letter case) as the keys are labelled.
const KEY_LABELS = {
  commandorcontrol: "Ctrl", commandorctrl: "Ctrl", cmdorcontrol: "Ctrl", cmdorctrl: "Ctrl", control: "Ctrl",
  ctrl: "Ctrl", alt: "Alt", option: "Alt", shift: "Shift", super: "Super", cmd: "Super", command: "Super",
};

const tokens = (accelerator) => accelerator.split("+").map((token) => token.trim());

export function shownAccelerator(accelerator) {
  return tokens(accelerator).map((token) => KEY_LABELS[token.toLowerCase()] ?? token).join("+");
}

// Control is stored as the portable "CommandOrControl"; everything else as shown.
export function storedAccelerator(accelerator) {
  return tokens(accelerator).map((token) => (KEY_LABELS[token.toLowerCase()] === "Ctrl" ? "CommandOrControl" : token))
    .join("+");
}
