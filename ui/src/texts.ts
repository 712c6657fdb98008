// Text lookup with {name} placeholders and the pseudo-localised long form.
import { UiTexts } from "./ui-texts";

export { UiTexts };

let pseudoLong = false;

// Set once when the page starts (URL parameter pseudo=long).
export function setPseudoLocalisation(on: boolean): void {
  pseudoLong = on;
}

export type TextValues = Record<string, unknown> | ReadonlyArray<readonly [string, unknown]>;

// The text of `key` (the key itself when the table has none), each named
// value filling the first occurrence of its {name}, in the order given.
export function uiText(key: string, values?: TextValues): string {
  let text = Object.prototype.hasOwnProperty.call(UiTexts, key) ? UiTexts[key]! : key;
  const pairs = values === undefined ? [] : Array.isArray(values) ? values : Object.entries(values);
  for (const [name, value] of pairs as Iterable<readonly [string, unknown]>) {
    const slot = `{${name}}`;
    const at = text.indexOf(slot);
    // Spliced, not String.replace: a value holding "$&" must stay as written.
    if (at >= 0) text = text.slice(0, at) + String(value) + text.slice(at + slot.length);
  }
  return pseudoLong ? pseudo(text) : text;
}

function pseudo(text: string): string {
  const chars = Array.from(text);
  return `⟦${text} ${chars.slice(0, Math.ceil(0.6 * chars.length)).join("")}⟧`;
}
