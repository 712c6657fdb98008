// Dates written in the page's language. A language the engine refuses (a
// locale such as "C" or a malformed tag) falls back to the engine's default,
// so a date is never lost to a bad language setting.

export function pageLanguage(): string | undefined {
  return (globalThis as { navigator?: { language?: string } }).navigator?.language;
}

export function dateFormat(options: Intl.DateTimeFormatOptions, language = pageLanguage()): Intl.DateTimeFormat {
  try {
    return new Intl.DateTimeFormat(language, options);
  } catch {
    return new Intl.DateTimeFormat(undefined, options);
  }
}

// A time stamp as a local date and time; a text that does not parse gives
// nothing (never "Invalid Date").
export function formatDateTime(stamp: unknown, language = pageLanguage()): string {
  if (typeof stamp !== "string" || stamp === "") return "";
  const date = new Date(stamp);
  if (Number.isNaN(date.getTime())) return "";
  return dateFormat({ dateStyle: "medium", timeStyle: "short" }, language).format(date);
}

// A calendar day written year-month-day, shown as noon UTC of that day with
// the month abbreviated; any other form, or a day that does not exist, gives
// nothing.
export function formatDay(day: unknown, language = pageLanguage()): string {
  if (typeof day !== "string" || !/^\d{4}-\d{2}-\d{2}$/.test(day)) return "";
  const date = new Date(`${day}T12:00:00Z`);
  if (Number.isNaN(date.getTime())) return "";
  return dateFormat({ year: "numeric", month: "short", day: "numeric", timeZone: "UTC" }, language).format(date);
}
