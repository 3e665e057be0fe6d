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

const i18n = createAppI18n()
initTheme()

const app = createApp(App)
const pinia = createPinia()
app.use(pinia)
const auth = useAuthStore()
client.setToken(auth.token)
client.setUnauthorizedHandler(() => {
  auth.clearSession()
  if (window.location.pathname !== '/login') window.location.assign('/login')
})

app.use(i18n)
app.use(router)
app.use(PrimeVue, { theme: { preset: Aura, options: { darkModeSelector: '[data-theme="dark"]', cssLayer: false } } })
app.use(ToastService)
app.use(ConfirmationService)
app.directive('tooltip', Tooltip)
app.mount('#app')
