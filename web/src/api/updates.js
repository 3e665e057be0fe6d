// Self-update: the state, a look at the release channel, applying a version now or at the next
// idle moment, cancelling a waiting one, and the update policy (a member of the settings).
import { api } from './client'
import settings from './settings'

export default {
  status: () => api('GET', '/update/status'),
  check: () => api('POST', '/update/check', { baseUrl: '' }),
  apply: (version, whenIdle) => api('POST', '/update/apply', { baseUrl: '', version, whenIdle }),
  cancel: () => api('POST', '/update/cancel', {}),
  savePolicy: (updatePolicy) => settings.update({ updatePolicy }),
}
