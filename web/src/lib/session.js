// When the session's token ends, read from the token itself, and when the application warns
// about it. The node's clock decides: the offset between its clock and the browser's, measured at
// sign-in, moves the token's times onto the browser's clock.

// The warning comes a minute before the end, or halfway through a token that lives less than two.
export const WARN_LEAD_MS = 60000

// tokenTimes reads the token's issue and expiry times (milliseconds on the node's clock), or
// gives null for a token that carries no expiry or cannot be read.
export function tokenTimes(token) {
  const part = String(token ?? '').split('.')[1]
  if (!part) return null
  try {
    const b64 = part.replace(/-/g, '+').replace(/_/g, '/')
    const text = new TextDecoder().decode(Uint8Array.from(atob(b64), (c) => c.charCodeAt(0)))
    const claims = JSON.parse(text)
    if (!Number.isFinite(claims?.exp)) return null
    const expiresAt = claims.exp * 1000
    const issuedAt = Number.isFinite(claims.iat) ? claims.iat * 1000 : expiresAt
    return { issuedAt, expiresAt }
  } catch {
    return null
  }
}

// sessionPlan gives, on the browser's clock, when the warning shows and when the session ends, for
// a token and the node's clock offset (node minus browser, in milliseconds); null without an expiry.
export function sessionPlan(token, offsetMs = 0) {
  const times = tokenTimes(token)
  if (!times) return null
  const endsAt = times.expiresAt - offsetMs
  const lead = Math.min(WARN_LEAD_MS, Math.max(0, times.expiresAt - times.issuedAt) / 2)
  return { warnAt: endsAt - lead, endsAt }
}
