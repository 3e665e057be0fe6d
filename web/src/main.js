// Start-up: language, theme, session store and its 401 handling, then the application mounts.
import { createApp } from 'vue'
import { createPinia } from 'pinia'
import PrimeVue from 'primevue/config'
import ToastService from 'primevue/toastservice'
import ConfirmationService from 'primevue/confirmationservice'
import Tooltip from 'primevue/tooltip'
import Aura from '@primeuix/themes/aura'
import '@fontsource-variable/inter'
import 'primeicons/primeicons.css'
import './style.css'

import App from './App.vue'
import { createAppI18n } from './i18n'
import { initTheme } from './lib/theme'
import { router } from './router'
import * as client from './api/client'
import { useAuthStore } from './stores/auth'
import { keepDrafts, onBeforeUnload, release } from './lib/unsaved'

const i18n = createAppI18n()
initTheme()

const app = createApp(App)
const pinia = createPinia()
app.use(pinia)
const auth = useAuthStore()
client.setToken(auth.token)
// The node refused the session's token (it ran out, or the node restarted): the screen's unsaved
// forms are kept for the new sign-in, which then comes back to this screen.
client.setUnauthorizedHandler(() => {
  const here = router.currentRoute.value
  const signedInScreen = !here.meta?.public && here.matched.length > 0
  if (signedInScreen) keepDrafts(here.path, auth.username)
  auth.clearSession()
  if (window.location.pathname === '/login') return
  release()
  // Before the first screen of a page load is entered (its profile is being loaded), the screen
  // asked for is the page's own address.
  const asked = here.matched.length === 0 ? window.location.pathname + window.location.search : ''
  const back = signedInScreen ? here.fullPath : asked && !/^\/(login|setup)\b/.test(asked) ? asked : ''
  window.location.assign(back ? '/login?redirect=' + encodeURIComponent(back) : '/login')
})
window.addEventListener('beforeunload', onBeforeUnload)

app.use(i18n)
app.use(router)
app.use(PrimeVue, { theme: { preset: Aura, options: { darkModeSelector: '[data-theme="dark"]', cssLayer: false } } })
app.use(ToastService)
app.use(ConfirmationService)
app.directive('tooltip', Tooltip)
app.mount('#app')
