// The page speaks one language at a time, the system's: Simplified Chinese for "zh*", English otherwise.
// Every text the page draws or pushes comes from the table of that language; command errors are told by
// their code, with the native message as a detail when it carries something the code does not.
import en from "./messages-en.js";
import zh from "./messages-zh.js";

const wanted = String((navigator.languages && navigator.languages[0]) || navigator.language || "en").toLowerCase();
export const language = wanted.startsWith("zh") ? "zh" : "en";
export const locale = language === "zh" ? "zh-CN" : "en-GB";
const table = language === "zh" ? zh : en;

// The text of `key` with every "{name}" replaced by `values[name]`.
export function t(key, values = {}) {
  const text = table[key] ?? en[key] ?? key;
  return text.replace(/\{(\w+)\}/g, (whole, name) => (name in values ? String(values[name]) : whole));
}

export function has(key) {
  return key in table;
}

// A meeting application's name: product names as they stand, the catalog's generic entries in the page's words.
export function appName(id, name) {
  return has(`catalog.${id}`) ? t(`catalog.${id}`) : name;
}

// Codes whose native message is a fixed sentence: it says nothing the page's own text does not.
const FIXED = new Set([
  "offline.no_user", "offline.stale_session", "offline.bad_user_id", "recording.bad_title", "recording.not_found",
  "media.not_installed", "media.ffmpeg_required", "media.invalid_path", "media.checksum_mismatch",
  "import.not_a_file", "import.no_audio", "upload.file_missing", "audio_cache.bad_id", "audio_cache.limit_too_small", "net.bad_url",
  "updater.not_configured", "not_configured", "no_session", "redirect_mismatch", "state_mismatch", "missing_code",
  "not_authenticated", "needs_modifier", "duplicate",
]);

// The native detail of a message "fixed words:detail", or the whole message for a code it does not know.
function detailOf(code, message) {
  if (!message || FIXED.has(code)) return "";
  const colon = message.search(/[:：]/);
  if (colon >= 0 && has(`error.${code}`)) return message.slice(colon + 1).trim();
  return message;
}

// Native texts that tell more than their code: the sign-in server answered, but not with its settings; plain
// http that would leave this computer was refused (the detail names the address); the default microphone or
// output device is missing (the native text names it in its own words). `name` takes a value from the text;
// `detail` keeps the native text as the detail.
const TOLD = [
  { code: "network", pattern: /^发现文档返回 (\d+)$/, key: "error.discovery_status", name: "status" },
  { code: "network", pattern: /^发现文档格式错误/, key: "error.discovery_format", detail: true },
  { code: "invalid_url", pattern: /明文 http/, key: "error.plain_http", detail: true },
  { code: "audio.no_device", pattern: /[:：]默认麦克风$/, key: "error.audio.no_mic" },
  { code: "audio.no_device", pattern: /[:：]默认输出设备$/, key: "error.audio.no_output" },
];

// Codes whose native message is "<path>: <cause>": the text names the path, which is offered to copy.
const WITH_PATH = new Set(["shell.open_failed", "shell.reveal_failed"]);

// The cause in ffmpeg's last words ("<file>: <cause>" drops the file, which the text names itself).
function ffmpegCause(detail, file) {
  const last = detail.split(" | ").pop().trim();
  return file && last.startsWith(`${file}: `) ? last.slice(file.length + 2) : last;
}

// { text, detail, path } for a rejection (path: a file or folder the user may want to open by hand): an error object {code, message}, or the plain text of refused arguments.
// `context.file` names the file a command worked on, for the errors that should say which.
export function errorParts(error, context = {}) {
  if (error && typeof error === "object" && "code" in error) {
    const code = String(error.code);
    const message = String(error.message ?? "");
    const key = `error.${code}`;
    if (!has(key)) return { text: t("error.unknown", { code }), detail: message };
    for (const told of TOLD) {
      const found = told.code === code && told.pattern.exec(message);
      if (found) return { text: t(told.key, { [told.name]: found[1] }), detail: told.detail ? detailOf(code, message) : "" };
    }
    const split = message.indexOf(": ");
    if (WITH_PATH.has(code) && message.startsWith("/") && split > 0) {
      const path = message.slice(0, split);
      return { text: t(`${key}_path`, { path }), detail: message.slice(split + 2), path };
    }
    const detail = detailOf(code, message);
    if (code === "media.run" && detail) {
      const cause = ffmpegCause(detail, context.file);
      const text = context.file ? t("error.media.run_file", { file: context.file, cause }) : t("error.media.run_cause", { cause });
      return { text, detail };
    }
    return { text: t(key), detail };
  }
  return { text: t("error.bad_arguments"), detail: String(error ?? "") };
}

// One date format for the whole page.
const dateFormat = new Intl.DateTimeFormat(locale, { dateStyle: "medium", timeStyle: "short" });
export function formatDate(ms) {
  return ms ? dateFormat.format(new Date(ms)) : "";
}

const timeFormat = new Intl.DateTimeFormat(locale, { timeStyle: "medium" });
export function formatTime(ms) {
  return timeFormat.format(new Date(ms));
}
