// Light and dark theme: the choice is written to data-theme on the document element and stored.
import { ref } from 'vue'
import { KEYS, readKey, writeKey } from './storage'

export function chooseTheme(stored, prefersDark) {
  if (stored === 'light' || stored === 'dark') return stored
  return prefersDark ? 'dark' : 'light'
}

export const theme = ref('light')

export function initTheme() {
  const prefersDark = !!globalThis.matchMedia?.('(prefers-color-scheme: dark)').matches
  applyTheme(chooseTheme(readKey('local', KEYS.theme), prefersDark), false)
}
export function applyTheme(value, store = true) {
  theme.value = value
  document.documentElement.setAttribute('data-theme', value)
  if (store) writeKey('local', KEYS.theme, value)
}
export function toggleTheme() {
  applyTheme(theme.value === 'dark' ? 'light' : 'dark')
}
