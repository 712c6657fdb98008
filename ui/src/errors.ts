// Failures as the player sees them: one line of text, the error dialog, and
// the note for a command refused while the game is busy.
import { el } from "./dom";
import { closeModal, openModal } from "./modal";
import { UiTexts, uiText } from "./texts";
import { showToast } from "./toast";
import type { ErrorRecord, Snapshot } from "./types";

function isErrorRecord(value: unknown): value is ErrorRecord {
  return typeof value === "object" && value !== null && "kind" in value;
}

export function errorText(record: ErrorRecord | string | null | undefined): string {
  if (record === null || record === undefined) return "";
  if (typeof record === "string") return record;
  const key = `err.${record.kind}`;
  if (Object.prototype.hasOwnProperty.call(UiTexts, key)) return UiTexts[key]!;
  if (record.message !== undefined && record.message !== null) return String(record.message);
  return UiTexts["err.generic"]!;
}

export function toErrorRecord(failure: unknown): ErrorRecord {
  if (isErrorRecord(failure)) return failure;
  return { kind: "other", message: String(failure), detail: "" };
}

// The failure as one line of text: an error record by its text, never as
// "[object Object]".
export function failureText(failure: unknown): string {
  if (isErrorRecord(failure)) return errorText(failure) || String(failure.message ?? "");
  if (failure instanceof Error) return failure.message;
  return String(failure);
}

export function showError(failure: unknown): void {
  const record = toErrorRecord(failure);
  // Refused because the launcher is already at work on the game (a job, an
  // uninstall, a start): nothing went wrong, the player is told so in passing.
  if (record.kind === "busy") {
    showToast(errorText(record));
    return;
  }
  const detail = record.detail ? String(record.detail) : "";
  openModal([
    el("h2", null, uiText("err.generic")),
    el("p", null, errorText(record) || String(record.message ?? "")),
    detail ? el("details", null, el("summary", null, uiText("err.details")), el("pre", null, detail)) : null,
    el("div", { class: "actions" }, el("button", { class: "btn primary", onclick: closeModal }, uiText("action.close"))),
  ]);
}

// The player asked for updates while the launcher is closed, and the reply's
// settings say it is off: the back end turns it off when the daily timer
// could not be added. The player is told so; true when told.
export function tellIfTimerRefused(asked: boolean, reply: Snapshot): boolean {
  if (!asked || !reply.settings || reply.settings.updateWhenClosed) return false;
  showError({ kind: "other", message: uiText("settings.whenClosedFailed"), detail: "" });
  return true;
}
