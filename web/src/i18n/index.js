// Message catalogues, one file per locale. English holds every key; another locale's catalogue
// holds what is translated, and the keys it lacks are read from English, so that every locale
// answers every key. A key that no catalogue holds is warned about.
import { createI18n } from 'vue-i18n'
import en from './en'
import it from './it'
import es from './es'
import de from './de'
import fr from './fr'
import zh from './zh'
import ja from './ja'
import ko from './ko'
import { LOCALES, chooseLocale } from './locales'
import { KEYS, readKey, writeKey } from '@/lib/storage'

export const CATALOGUES = { en, it, es, de, fr, zh, ja, ko }

// over gives base with the texts of top laid over it, section by section.
function over(base, top) {
  const out = { ...base }
  for (const [k, v] of Object.entries(top))
    out[k] = v && typeof v === 'object' && base[k] && typeof base[k] === 'object' ? over(base[k], v) : v
  return out
}

export function buildMessages() {
  const messages = {}
  for (const code of LOCALES) messages[code] = code === 'en' ? en : over(en, CATALOGUES[code])
  return messages
}

export function createAppI18n() {
  const locale = chooseLocale(readKey('local', KEYS.locale), globalThis.navigator?.language)
  document.documentElement.setAttribute('lang', locale)
  return createI18n({
    legacy: false,
    locale,
    fallbackLocale: 'en',
    messages: buildMessages(),
    missingWarn: true,
    fallbackWarn: false,
  })
}

export function setLocale(i18n, code) {
  if (!LOCALES.includes(code)) return
  i18n.global.locale.value = code
  writeKey('local', KEYS.locale, code)
  document.documentElement.setAttribute('lang', code)
}
