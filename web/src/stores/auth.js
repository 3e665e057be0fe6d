// The session store: the access token (session storage only, so it ends with the tab), the user
// name, the signed-in administrator's record, and the device-trust tokens kept per user.
import { defineStore } from 'pinia'
import * as client from '@/api/client'
import profileApi from '@/api/profile'
import session from '@/api/session'
import { KEYS, readKey, writeKey } from '@/lib/storage'
import { tokenTimes } from '@/lib/session'

let setupAsked = false

export const useAuthStore = defineStore('auth', {
  state: () => ({
    token: readKey('session', KEYS.token),
    username: readKey('session', KEYS.user) || '',
    profile: null,
    bootstrapped: false,
    // The node's clock minus the browser's (ms), measured at sign-in from the token's issue time;
    // 0 for a session read back from storage.
    clockOffset: 0,
    // Whether the node may still swap the token for a fresh one (its answer says so; a session read
    // back from storage does not know, so it may try).
    canExtend: true,
  }),
  getters: {
    isAuthenticated: (s) => !!s.token,
  },
  actions: {
    trustTokenFor(username) {
      return readKey('local', KEYS.trustPrefix + username)
    },
    forgetTrust(username) {
      writeKey('local', KEYS.trustPrefix + (username ?? this.username), null)
    },
    async login(username, password, { otp, trustToken, trustDevice } = {}) {
      const res = await client.login(username, password, { otp, trustToken, trustDevice })
      this.username = username
      this.takeToken(res)
      writeKey('session', KEYS.user, username)
      if (res?.trustToken) writeKey('local', KEYS.trustPrefix + username, res.trustToken)
      await this.loadProfile()
      this.bootstrapped = true
      return res
    },
    // takeToken holds the token of a sign-in or refresh answer, with the clock offset it shows and
    // whether the node will refresh it (a refresh moment before the year 1 says it will not).
    takeToken(res) {
      this.token = res?.token || null
      const times = tokenTimes(this.token)
      this.clockOffset = times ? times.issuedAt - Date.now() : 0
      this.canExtend = Number(res?.refreshNotBeforeUTC) > 0
      client.setToken(this.token)
      writeKey('session', KEYS.token, this.token)
    },
    // extendSession swaps the token for the next one of its refresh chain; the node grants that in
    // the token's last minute, up to its bound of refreshes (403 beyond it).
    async extendSession() {
      try {
        const res = await session.refresh()
        if (!res?.token) throw new client.ApiError(200, 'the node answered the refresh without a token')
        this.takeToken(res)
      } catch (e) {
        if (e?.status === 403) this.canExtend = false
        throw e
      }
    },
    async loadProfile() {
      try {
        const p = await profileApi.get()
        this.profile = p
        if (p && p._id) {
          this.username = p._id
          writeKey('session', KEYS.user, p._id)
        }
      } catch {
        /* the profile is optional for the frame */
      }
    },
    // checkSession asks the node whether the token still holds; a refused token ends the session
    // through the client's 401 handling.
    async checkSession() {
      try {
        await profileApi.get()
      } catch {
        /* a refusal is handled by the client; a node that does not answer is asked again later */
      }
    },
    async bootstrap() {
      if (this.bootstrapped || !this.token) return
      this.bootstrapped = true
      await this.loadProfile()
    },
    // clearSession drops the token, the user name and the profile from memory and storage.
    clearSession() {
      this.token = null
      this.username = ''
      this.profile = null
      this.bootstrapped = false
      this.clockOffset = 0
      this.canExtend = true
      client.setToken(null)
      writeKey('session', KEYS.token, null)
      writeKey('session', KEYS.user, null)
    },
    // logout ends the session at once, then tells the node; a node that does not answer
    // therefore never leaves a usable token in the tab.
    async logout() {
      const held = this.token
      this.clearSession()
      if (!held) return
      try {
        await client.logoutCall(held)
      } catch {
        /* ignored: the session is already gone here */
      }
    },
    // ensureSetupStatus answers whether set-up is still needed; it asks the node only once per
    // page load (later calls, and a failed question, answer false).
    async ensureSetupStatus() {
      if (setupAsked) return false
      setupAsked = true
      try {
        return await client.setupNeeded()
      } catch {
        return false
      }
    },
  },
})

// resetSetupQuestion is for tests: it forgets that the set-up question was asked.
export function resetSetupQuestion() {
  setupAsked = false
}
