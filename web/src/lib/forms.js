// Request bodies and checks shared by several screens.
export const MIN_PASSPHRASE = 12
// The fewest characters the node takes for an administrator's new password.
export const MIN_PASSWORD = 8

export const plainPassword = (payload) => ({ version: 'Plain', payload })

// newAdminBody: the record of a new administrator as set-up and the administrators screen send it.
export function newAdminBody({ username, email, password, status = 'Enabled', allowList }) {
  const body = {
    _id: String(username ?? '').trim(),
    email: String(email ?? '').trim(),
    password: plainPassword(password),
    status,
    picture: { kind: 'BuiltIn', idIfBuiltIn: 1 },
    authenticatorType: 'NoAuthenticator',
  }
  if (allowList !== undefined) body.allowList = allowList
  return body
}

// passphraseProblem: the message key of a pass phrase that cannot be used, or '' when it can.
export function passphraseProblem(pass, confirm) {
  if ([...String(pass ?? '')].length < MIN_PASSPHRASE) return 'errors.passphraseShort'
  if (confirm !== undefined && pass !== confirm) return 'errors.passphraseMismatch'
  return ''
}

// validHHMM: a two-digit hour 00 to 23, a colon and a two-digit minute 00 to 59.
export function validHHMM(s) {
  return /^([01]\d|2[0-3]):[0-5]\d$/.test(s)
}
// windowProblem: both times empty or both valid, else the message.
export function windowOk(start, end) {
  const a = String(start ?? '').trim()
  const b = String(end ?? '').trim()
  if (a === '' && b === '') return true
  return validHHMM(a) && validHHMM(b)
}

// fieldErrors gives the node's reason for each field a failed save refused (the "errors" member of
// its answer), keyed by the field's name in the request body; none for any other failure.
export function fieldErrors(e) {
  const m = e?.body?.errors
  if (!m || typeof m !== 'object' || Array.isArray(m)) return {}
  return Object.fromEntries(Object.entries(m).filter(([, v]) => typeof v === 'string' && v !== ''))
}

// lockoutMessage: the text of a refusal for too many attempts with the time it ends (the node's
// Retry-After), or nothing for any other error. t is the screen's translation function.
export function lockoutMessage(e, t, now = new Date()) {
  if (e?.status !== 429 || !(e.retryAfter > 0)) return ''
  const until = new Date(now.getTime() + e.retryAfter * 1000)
  const time = until.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' })
  const minutes = Math.max(1, Math.ceil(e.retryAfter / 60))
  return t('auth.lockedOut', { time, minutes })
}
