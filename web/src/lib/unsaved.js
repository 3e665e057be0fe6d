// Forms whose changes are not saved yet. The screen shown registers its forms here: leaving the
// page (a route change, a reload, closing the tab) asks first while any of them has changes, and
// when the session ends their content is kept in session storage, keyed by the route and the
// user, so that the screen can put it back once the same user has signed in again there.
// Secrets (passwords, keys, pass phrases) are never kept: the screens leave them out.
import { KEYS, readKey, writeKey } from './storage'

// Each entry: { key, dirty() -> bool, keep() -> { data, dropped } | undefined, ask() -> Promise<bool> }.
const forms = new Set()
// Set once the page is being left on purpose (the session ended): no prompt stands in the way.
let released = false

export function register(entry) {
  forms.add(entry)
  return () => forms.delete(entry)
}

const changed = () => [...forms].filter((f) => f.dirty())

export function anyDirty() {
  return !released && changed().length > 0
}

// confirmLeave answers whether the page may be left: at once when nothing is unsaved, else what
// the administrator answers to the question.
export async function confirmLeave() {
  const first = released ? undefined : changed()[0]
  return first ? first.ask() : true
}

// release lets the page go without a prompt; the session ended and what was typed is kept.
export function release() {
  released = true
}

// commitTyping ends the edit of the focused field: a number field hands its value to the form
// only when it loses the focus.
function commitTyping() {
  globalThis.document?.activeElement?.blur?.()
}

// onBeforeUnload has the browser ask before a reload or a closed tab drops unsaved changes.
export function onBeforeUnload(e) {
  if (!anyDirty()) commitTyping()
  if (!anyDirty()) return
  e.preventDefault()
  e.returnValue = ''
}

// leaveOut gives a copy of a flat form without the named secret fields (emptied), and whether any
// of them held something.
export function leaveOut(form, secrets) {
  const copy = { ...form }
  let dropped = false
  for (const k of secrets) {
    if (copy[k]) dropped = true
    if (k in copy) copy[k] = ''
  }
  return { copy, dropped }
}

function readDrafts() {
  try {
    const d = JSON.parse(readKey('session', KEYS.drafts) || 'null')
    return d && typeof d === 'object' && d.forms && typeof d.forms === 'object' ? d : null
  } catch {
    return null
  }
}

// keepDrafts stores the content of every changed form of the screen at path for user.
export function keepDrafts(path, user) {
  commitTyping()
  const kept = {}
  for (const f of changed()) {
    const k = f.keep?.()
    if (k && k.data !== undefined) kept[f.key] = { data: k.data, dropped: !!k.dropped }
  }
  if (Object.keys(kept).length) writeKey('session', KEYS.drafts, JSON.stringify({ path, user, forms: kept }))
  return Object.keys(kept).length
}

// hasDrafts tells whether content is waiting for a new sign-in.
export function hasDrafts() {
  return readDrafts() !== null
}

// takeDraft hands over, once, what was kept of the form key on the screen at path for user, or
// null. Content kept for another user is dropped.
export function takeDraft(key, path, user) {
  const d = readDrafts()
  if (!d) return null
  if (d.user !== user) {
    writeKey('session', KEYS.drafts, null)
    return null
  }
  if (d.path !== path || !d.forms[key]) return null
  const out = d.forms[key]
  delete d.forms[key]
  writeKey('session', KEYS.drafts, Object.keys(d.forms).length ? JSON.stringify(d) : null)
  return out
}

// dropDraftsUnlessAt forgets kept content when a signed-in navigation lands somewhere else than
// the screen it was kept for.
export function dropDraftsUnlessAt(path) {
  const d = readDrafts()
  if (d && d.path !== path) writeKey('session', KEYS.drafts, null)
}
