// The signed-in session's clock: secondsLeft counts down once the warning is due (null before),
// and from the token's end on the node is asked every few seconds whether the token still holds,
// so that its refusal ends the session through the client's 401 handling (which keeps unsaved
// forms for the new sign-in). Asking rather than ending the session here keeps a browser whose
// clock runs ahead of the node's from signing out a token the node still accepts. extend() asks
// the node for a fresh token while the warning shows, which is when the node grants one.
import { onBeforeUnmount, onMounted, ref } from 'vue'
import { useI18n } from 'vue-i18n'
import { useAuthStore } from '@/stores/auth'
import { sessionPlan } from '@/lib/session'

const TICK_MS = 1000
const ASK_EVERY_MS = 5000
// A browser clock a little behind the node's asks a moment too early (425): once more after this.
const EXTEND_RETRY_MS = 2000

export function useSessionClock() {
  const auth = useAuthStore()
  const { t } = useI18n()
  const secondsLeft = ref(null)
  const extending = ref(false)
  const extendFailed = ref('')
  let timer = null
  let lastAsked = 0

  function tick() {
    const plan = sessionPlan(auth.token, auth.clockOffset)
    const now = Date.now()
    if (!plan || now < plan.warnAt) {
      secondsLeft.value = null
      return
    }
    secondsLeft.value = Math.max(0, Math.ceil((plan.endsAt - now) / 1000))
    if (now >= plan.endsAt && now - lastAsked >= ASK_EVERY_MS) {
      lastAsked = now
      auth.checkSession()
    }
  }
  async function extend() {
    if (extending.value) return
    extending.value = true
    extendFailed.value = ''
    try {
      try {
        await auth.extendSession()
      } catch (e) {
        if (e?.status !== 425) throw e
        await new Promise((r) => setTimeout(r, EXTEND_RETRY_MS))
        await auth.extendSession()
      }
      tick()
    } catch (e) {
      if (e?.status !== 403) extendFailed.value = e?.message || t('errors.generic')
    } finally {
      extending.value = false
    }
  }
  onMounted(() => {
    tick()
    timer = setInterval(tick, TICK_MS)
  })
  onBeforeUnmount(() => clearInterval(timer))
  return { secondsLeft, extend, extending, extendFailed }
}
