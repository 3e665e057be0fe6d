// The eight languages of the language choice, and which one a visit starts in.
export const LOCALES = ['en', 'it', 'es', 'de', 'fr', 'zh', 'ja', 'ko']

// chooseLocale: the stored code when it is one of ours, else the browser language's primary
// subtag when it is, else "en".
export function chooseLocale(stored, browserLanguage) {
  if (LOCALES.includes(stored)) return stored
  const primary = String(browserLanguage || '')
    .split('-')[0]
    .toLowerCase()
  return LOCALES.includes(primary) ? primary : 'en'
}
