// The message catalogues: one file per locale, each holding only keys that English has, with the
// same placeholders, and every locale answering every English key once they are built; a key that
// no catalogue holds is warned about.
import { afterEach, describe, expect, test, vi } from 'vitest'
import { CATALOGUES, buildMessages, createAppI18n } from '../../src/i18n/index.js'
import { LOCALES } from '../../src/i18n/locales.js'

// flat lists a catalogue as "section.key" -> text.
function flat(obj, prefix = '') {
  const out = {}
  for (const [k, v] of Object.entries(obj)) {
    if (v && typeof v === 'object') Object.assign(out, flat(v, prefix + k + '.'))
    else out[prefix + k] = v
  }
  return out
}
const placeholders = (text) => [...String(text).matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort()
const en = flat(CATALOGUES.en)
const others = LOCALES.filter((c) => c !== 'en')

describe('catalogues', () => {
  test('there is one catalogue for each locale of the language choice', () => {
    expect(Object.keys(CATALOGUES).sort()).toEqual([...LOCALES].sort())
  })

  test.each(others)(
    '%s has only English keys, every key of each section it translates, with their placeholders',
    (code) => {
      const own = flat(CATALOGUES[code])
      expect(Object.keys(own).filter((k) => !(k in en))).toEqual([])
      for (const section of Object.keys(CATALOGUES[code])) {
        expect(Object.keys(CATALOGUES[code][section]).sort(), code + ' ' + section).toEqual(
          Object.keys(CATALOGUES.en[section]).sort(),
        )
      }
      for (const [k, text] of Object.entries(own)) {
        expect(typeof text === 'string' && text.trim() !== '', code + ' ' + k).toBe(true)
        expect(placeholders(text), code + ' ' + k).toEqual(placeholders(en[k]))
      }
    },
  )

  test('every locale translates the same sections', () => {
    const sections = (c) => Object.keys(CATALOGUES[c]).sort()
    for (const code of others) expect(sections(code), code).toEqual(sections(others[0]))
  })

  test.each(LOCALES)('built, %s has exactly the keys of English', (code) => {
    const built = flat(buildMessages()[code])
    expect(Object.keys(built).sort()).toEqual(Object.keys(en).sort())
    // Its own texts win over English ones; the rest are English.
    for (const [k, text] of Object.entries(flat(CATALOGUES[code]))) expect(built[k]).toBe(text)
  })
})

describe('missing keys', () => {
  afterEach(() => {
    vi.restoreAllMocks()
    delete globalThis.document
  })
  test('a key in no catalogue is warned about; a key only English has is not', () => {
    globalThis.document = { documentElement: { setAttribute() {} } }
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const i18n = createAppI18n()
    i18n.global.locale.value = 'de'
    expect(i18n.global.t('admins.saved')).toBe(en['admins.saved'])
    expect(i18n.global.t('nav.scripts')).toBe(CATALOGUES.de.nav.scripts)
    expect(warn).not.toHaveBeenCalled()
    expect(i18n.global.t('admins.noSuchText')).toBe('admins.noSuchText')
    expect(warn.mock.calls.flat().join(' ')).toContain('admins.noSuchText')
  })
})
