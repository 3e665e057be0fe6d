// The signed-in administrator's own record, password and second factor.
import { api } from './client'

export default {
  get: () => api('GET', '/profile'),
  update: (body) => api('PATCH', '/profile', body),
  changePassword: (body) => api('POST', '/profile/password', body),
  // newSecondFactor asks for a fresh secret and the text of its QR code.
  newSecondFactor: () => api('GET', '/profile/2fa/generate'),
  enableSecondFactor: (body) => api('POST', '/profile/2fa/enable', body),
  disableSecondFactor: (body) => api('POST', '/profile/2fa/disable', body),
}
