// Display formats shared by the screens: sizes, durations in nanoseconds, dates and times.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB']

// formatSize: "0 B" for nothing, else the largest unit of 1024 steps that the value reaches,
// no decimals for bytes and one decimal otherwise.
export function formatSize(bytes) {
  const n = Number(bytes)
  if (!Number.isFinite(n) || n <= 0) return '0 B'
  let i = 0
  let v = n
  while (v >= 1024 && i < UNITS.length - 1) {
    v /= 1024
    i++
  }
  return i === 0 ? `${Math.round(v)} B` : `${v.toFixed(1)} ${UNITS[i]}`
}

// formatDuration of nanoseconds: "0 ms" for zero or less, whole microseconds below 1 ms,
// milliseconds with one decimal below 1000 ms, else seconds with two decimals.
export function formatDuration(ns) {
  const n = Number(ns)
  if (!Number.isFinite(n) || n <= 0) return '0 ms'
  if (n < 1e6) return `${Math.floor(n / 1e3)} us`
  const ms = n / 1e6
  if (ms < 1000) return `${ms.toFixed(1)} ms`
  return `${(n / 1e9).toFixed(2)} s`
}

function toDate(v) {
  if (v === undefined || v === null || v === '') return null
  const d = v instanceof Date ? v : new Date(v)
  return Number.isNaN(d.getTime()) ? null : d
}

// formatDate: the medium date of the chosen language; nothing for an empty or invalid value.
export function formatDate(v, locale = 'en') {
  const d = toDate(v)
  return d ? new Intl.DateTimeFormat(locale, { dateStyle: 'medium' }).format(d) : ''
}
// formatDateTime: medium date and medium time.
export function formatDateTime(v, locale = 'en') {
  const d = toDate(v)
  return d ? new Intl.DateTimeFormat(locale, { dateStyle: 'medium', timeStyle: 'medium' }).format(d) : ''
}
// formatTime: a local time of day.
export function formatTime(v, locale = 'en') {
  const d = toDate(v)
  return d ? new Intl.DateTimeFormat(locale, { timeStyle: 'medium' }).format(d) : ''
}
export function orDash(s) {
  return s === undefined || s === null || s === '' ? '-' : s
}
