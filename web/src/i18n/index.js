// Message catalogues: the application's English one, and the frame's texts in every language.
import { createI18n } from 'vue-i18n'
import en from './en'
import { FRAME, LOCALES, chooseLocale } from './frame'
import { KEYS, readKey, writeKey } from '@/lib/storage'

export function buildMessages() {
  const messages = {}
  for (const code of LOCALES) messages[code] = code === 'en' ? { ...en, ...FRAME.en } : { ...FRAME[code] }
  return messages
}

export function createAppI18n() {
  const locale = chooseLocale(readKey('local', KEYS.locale), globalThis.navigator?.language)
  document.documentElement.setAttribute('lang', locale)
  return createI18n({ legacy: false, locale, fallbackLocale: 'en', messages: buildMessages(), missingWarn: false, fallbackWarn: false })
}

export function setLocale(i18n, code) {
  if (!LOCALES.includes(code)) return
  i18n.global.locale.value = code
  writeKey('local', KEYS.locale, code)
  document.documentElement.setAttribute('lang', code)
}
