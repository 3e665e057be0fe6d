// Browser storage keys of the application, and access that tolerates a storage the browser refuses.
export const KEYS = {
  token: 'vorn.token',
  user: 'vorn.user',
  trustPrefix: 'vorn.mfaTrust:',
  rememberedUsername: 'vorn.rememberedUsername',
  identityAck: 'vorn.identityHandoffAcknowledged',
  locale: 'quorvelle.ui.locale',
  theme: 'quorvelle.ui.theme',
  navCollapsed: 'quorvelleNavCollapsed',
  // Unsaved form content kept through a new sign-in (session storage, never secrets).
  drafts: 'vorn.unsavedForms',
}

function area(kind) {
  try {
    return kind === 'session' ? globalThis.sessionStorage : globalThis.localStorage
  } catch {
    return undefined
  }
}
export function readKey(kind, key) {
  try {
    return area(kind)?.getItem(key) ?? null
  } catch {
    return null
  }
}
export function writeKey(kind, key, value) {
  try {
    if (value === null || value === undefined) area(kind)?.removeItem(key)
    else area(kind)?.setItem(key, value)
  } catch {
    /* storage refused: the value lives only in memory */
  }
}
