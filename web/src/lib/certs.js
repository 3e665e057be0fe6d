// Certificate status from its end date.
const DAY = 24 * 3600 * 1000

// certStatus: "Unknown" without a date, "Expired" when past, "Expiring soon" below 30 days, else "Valid".
export function certStatus(validUntil, now = Date.now()) {
  if (!validUntil) return 'Unknown'
  const end = new Date(validUntil).getTime()
  if (Number.isNaN(end)) return 'Unknown'
  if (end <= now) return 'Expired'
  if (end - now < 30 * DAY) return 'Expiring soon'
  return 'Valid'
}
// stillValid: no end date, or one in the future.
export function stillValid(c, now = Date.now()) {
  if (!c?.validUntil) return true
  const end = new Date(c.validUntil).getTime()
  return Number.isNaN(end) ? true : end > now
}
