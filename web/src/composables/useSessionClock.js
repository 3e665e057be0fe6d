// The signed-in session's clock: secondsLeft counts down once the warning is due (null before),
// and from the token's end on the node is asked every few seconds whether the token still holds,
// so that its refusal ends the session through the client's 401 handling (which keeps unsaved
// forms for the new sign-in). Asking rather than ending the session here keeps a browser whose
// clock runs ahead of the node's from signing out a token the node still accepts.
import { onBeforeUnmount, onMounted, ref } from 'vue'
import { useAuthStore } from '@/stores/auth'
import { sessionPlan } from '@/lib/session'

const TICK_MS = 1000
const ASK_EVERY_MS = 5000

export function useSessionClock() {
  const auth = useAuthStore()
  const secondsLeft = ref(null)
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
  onMounted(() => {
    tick()
    timer = setInterval(tick, TICK_MS)
  })
  onBeforeUnmount(() => clearInterval(timer))
  return { secondsLeft }
}
