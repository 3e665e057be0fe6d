// The one client through which the application reaches the node's REST API. It sends JSON
// bodies with the bearer token, reads answers as text (JSON when it parses), and turns every
// failure into an ApiError. A 401 that refuses the session's own token ends the session (see
// setUnauthorizedHandler); other 401s, such as a wrong archive pass phrase or current password,
// are handed back to the screen that asked. A call that gets no answer at all marks the
// connection lost (see lib/connection.js); any answer marks it back.
import { markAnswered, markLost } from '@/lib/connection'

export class ApiError extends Error {
  constructor(status, message, { code, body, retryAfter } = {}) {
    super(message)
    this.name = 'ApiError'
    this.status = status
    this.code = code
    this.body = body
    // retryAfter: the seconds the node asked to wait (its Retry-After answer), when it named them.
    this.retryAfter = retryAfter
  }
}

// retryAfterSeconds reads a Retry-After header given in seconds.
export function retryAfterSeconds(value) {
  if (typeof value !== 'string' || !/^\d+$/.test(value.trim())) return undefined
  return Number(value.trim())
}

// The text of a call that got no answer, as the application says it.
export const UNREACHABLE = 'The service did not respond. Check that it is running and reachable.'

let token = null
let onUnauthorized = null
// The fetch used for every call; tests put their own in its place.
let fetchImpl = (...args) => globalThis.fetch(...args)

export function setToken(t) {
  token = t || null
}
export function getToken() {
  return token
}
export function setUnauthorizedHandler(fn) {
  onUnauthorized = fn
}
export function setFetch(fn) {
  fetchImpl = fn
}

// parseBody: empty text gives undefined, JSON gives its value, anything else the text itself.
export function parseBody(text) {
  if (text === undefined || text === null || text === '') return undefined
  try {
    return JSON.parse(text)
  } catch {
    return text
  }
}

// errorMessage picks the text of a failed answer: the body's "error", else its "message",
// else the HTTP status text.
export function errorMessage(body, statusText) {
  if (body && typeof body === 'object') {
    if (typeof body.error === 'string' && body.error !== '') return body.error
    if (typeof body.message === 'string' && body.message !== '') return body.message
  }
  return statusText || ''
}

// send makes one call and gives the answer's body; with `whole` it gives { body, headers }.
async function send(url, { method = 'GET', body, headers = {}, whole = false } = {}) {
  const h = { ...headers }
  const init = { method, headers: h }
  if (body !== undefined) {
    h['Content-Type'] = 'application/json'
    init.body = JSON.stringify(body)
  }
  if (token && !('Authorization' in h)) h.Authorization = 'Bearer ' + token
  let res
  try {
    res = await fetchImpl(url, init)
  } catch {
    markLost()
    throw new ApiError(0, UNREACHABLE, { code: 'network' })
  }
  markAnswered()
  let text = ''
  try {
    text = await res.text()
  } catch {
    text = ''
  }
  const parsed = parseBody(text)
  if (res.status < 200 || res.status > 299) {
    const retryAfter = retryAfterSeconds(res.headers?.get?.('Retry-After'))
    throw new ApiError(res.status, errorMessage(parsed, res.statusText), { body: parsed, retryAfter })
  }
  return whole ? { body: parsed, headers: res.headers } : parsed
}

// The texts of the token check's refusals: a missing token, and one that is expired, revoked or
// otherwise no longer good.
const TOKEN_REFUSALS = new Set(['missing or malformed jwt', 'invalid or expired jwt'])

// refusesToken tells whether a 401 answer is the token check's: its body names one of that
// check's refusals, or names no cause at all. A 401 that names another cause (a pass phrase or
// password that did not match) is the answer of the call's own check, and the session stays.
export function refusesToken(body) {
  if (!body || typeof body !== 'object') return true
  const text =
    typeof body.message === 'string' && body.message !== ''
      ? body.message
      : typeof body.error === 'string'
        ? body.error
        : ''
  return text === '' || TOKEN_REFUSALS.has(text)
}

async function call(prefix, method, path, body, whole = false) {
  const held = token
  try {
    return await send(prefix + path, { method, body, whole })
  } catch (e) {
    // Only the session that made the call ends: a late 401 for a token already signed out (or
    // replaced by a new sign-in) must not clear the new session or reload the page under it.
    if (
      e instanceof ApiError &&
      e.status === 401 &&
      refusesToken(e.body) &&
      held &&
      held === token &&
      path !== '/login' &&
      onUnauthorized
    )
      onUnauthorized()
    throw e
  }
}

// api calls "/api/v1" followed by the path.
export function api(method, path, body) {
  return call('/api/v1', method, path, body)
}
// apiAnswer is api giving the whole answer, { body, headers }, for calls that read a header.
export function apiAnswer(method, path, body) {
  return call('/api/v1', method, path, body, true)
}
// sessionHolds asks whether the node still takes the session's token, without ending the session
// when it does not (an import may have replaced the signed-in account or its password).
export async function sessionHolds() {
  try {
    await send('/api/v1/system/info')
    return true
  } catch (e) {
    return !(e instanceof ApiError && e.status === 401 && refusesToken(e.body))
  }
}

// setupApi calls "/api/setup" followed by the path.
export function setupApi(method, path, body) {
  return call('/api/setup', method, path, body)
}

// base64Utf8 encodes a text as standard base64 over its UTF-8 bytes.
export function base64Utf8(text) {
  const bytes = new TextEncoder().encode(text)
  let bin = ''
  for (const b of bytes) bin += String.fromCharCode(b)
  return btoa(bin)
}

// login signs in with Basic credentials and the optional second-factor headers. Its errors are
// handed back as they are: no session handling happens here.
export function login(username, password, { otp, trustToken, trustDevice } = {}) {
  const headers = { Authorization: 'Basic ' + base64Utf8(username + ':' + password) }
  if (otp) headers['X-OTP'] = otp
  if (trustToken) headers['X-Trust-Token'] = trustToken
  if (trustDevice) headers['X-Trust-Device'] = 'true'
  return send('/api/v1/login', { method: 'GET', headers })
}

// uiMessage is what screens show for an error.
export function uiMessage(e, fallback) {
  return (e && e.message) || fallback
}

// setupNeeded asks GET /api/setup/status: 200 means set-up is still needed, any other status
// that it is done. A node that does not answer raises ApiError with status 0.
export async function setupNeeded() {
  try {
    await send('/api/setup/status')
    return true
  } catch (e) {
    if (e instanceof ApiError && e.status === 0) throw e
    return false
  }
}

// logoutCall tells the node to revoke a token the session no longer holds.
export function logoutCall(heldToken) {
  return send('/api/v1/logout', { headers: { Authorization: 'Bearer ' + heldToken } })
}
