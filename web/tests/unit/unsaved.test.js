// Forms with unsaved changes: when the session warning and its end fall, read from the token; the
// question before leaving; what is kept through a new sign-in (never secrets), for whom and where.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { sessionPlan, tokenTimes } from '../../src/lib/session.js'
import {
  anyDirty,
  confirmLeave,
  dropDraftsUnlessAt,
  hasDrafts,
  keepDrafts,
  leaveOut,
  register,
  release,
  takeDraft,
} from '../../src/lib/unsaved.js'

const b64url = (o) => Buffer.from(JSON.stringify(o)).toString('base64url')
const jwt = (claims) => b64url({ alg: 'HS512', typ: 'JWT' }) + '.' + b64url(claims) + '.c2lnbmF0dXJl'
const T0 = 1_800_000_000

describe('session plan', () => {
  test.each([
    ['15 minutes: the warning a minute before the end', { iat: T0, exp: T0 + 900 }, 0, T0 * 1000 + 840000],
    ['40 seconds: the warning halfway', { iat: T0, exp: T0 + 40 }, 0, T0 * 1000 + 20000],
    ['node clock 5 s ahead: both 5 s earlier here', { iat: T0, exp: T0 + 900 }, 5000, T0 * 1000 + 835000],
    ['no issue time: the warning at the end', { exp: T0 + 900 }, 0, (T0 + 900) * 1000],
  ])('%s', (_, claims, offset, warnAt) => {
    const plan = sessionPlan(jwt(claims), offset)
    expect(plan.warnAt).toBe(warnAt)
    expect(plan.endsAt).toBe(claims.exp * 1000 - offset)
  })

  test.each([
    ['no token', null],
    ['not a token', 'opaque'],
    ['a payload that is not base64 JSON', 'a.%%%.b'],
    ['no expiry', jwt({ iat: T0 })],
    ['an expiry that is not a number', jwt({ iat: T0, exp: 'soon' })],
  ])('%s has no plan', (_, token) => {
    expect(tokenTimes(token)).toBeNull()
    expect(sessionPlan(token)).toBeNull()
  })
})

test('secrets are emptied in the kept copy, and said to be left out only when one was typed', () => {
  const form = { id: 'a', password: 'x', keyPass: '' }
  expect(leaveOut(form, ['password', 'keyPass'])).toEqual({
    copy: { id: 'a', password: '', keyPass: '' },
    dropped: true,
  })
  expect(form.password).toBe('x')
  expect(leaveOut({ id: 'a', password: '' }, ['password']).dropped).toBe(false)
})

describe('forms of the shown screen', () => {
  let store
  const unregister = []
  const form = (key, dirty, data, ask = vi.fn(async () => false)) => {
    const entry = { key, dirty: () => dirty, keep: () => ({ data, dropped: key === 'secret' }), ask }
    unregister.push(register(entry))
    return entry
  }
  beforeEach(() => {
    store = new Map()
    globalThis.sessionStorage = {
      getItem: (k) => (store.has(k) ? store.get(k) : null),
      setItem: (k, v) => store.set(k, String(v)),
      removeItem: (k) => store.delete(k),
    }
  })
  afterEach(() => {
    unregister.splice(0).forEach((u) => u())
    delete globalThis.sessionStorage
  })

  test('leaving asks only while a form has changes, and goes by the answer', async () => {
    const clean = form('clean', false, {})
    expect(anyDirty()).toBe(false)
    expect(await confirmLeave()).toBe(true)
    expect(clean.ask).not.toHaveBeenCalled()
    const stay = form('config', true, {})
    expect(anyDirty()).toBe(true)
    expect(await confirmLeave()).toBe(false)
    expect(stay.ask).toHaveBeenCalledOnce()
    unregister.pop()()
    expect(await confirmLeave()).toBe(true)
  })

  test('only changed forms are kept, once, for the same user on the same screen', () => {
    form('config', true, { bindTo: ':8000' })
    form('secret', true, { id: 'x', password: '' })
    form('clean', false, { untouched: true })
    expect(keepDrafts('/configuration', 'admin')).toBe(2)
    expect(hasDrafts()).toBe(true)
    expect(takeDraft('clean', '/configuration', 'admin')).toBeNull()
    expect(takeDraft('config', '/vfs', 'admin')).toBeNull()
    expect(takeDraft('config', '/configuration', 'admin')).toEqual({ data: { bindTo: ':8000' }, dropped: false })
    expect(takeDraft('config', '/configuration', 'admin')).toBeNull()
    expect(takeDraft('secret', '/configuration', 'admin')).toEqual({ data: { id: 'x', password: '' }, dropped: true })
    expect(hasDrafts()).toBe(false)
  })

  test.each([
    ['another user signs in', (d) => d.takeDraft('config', '/configuration', 'someone else')],
    ['the sign-in lands on another screen', (d) => d.dropDraftsUnlessAt('/vfs')],
  ])('kept content is dropped when %s', (_, act) => {
    form('config', true, { bindTo: ':8000' })
    keepDrafts('/configuration', 'admin')
    dropDraftsUnlessAt('/configuration')
    expect(hasDrafts()).toBe(true)
    act({ takeDraft, dropDraftsUnlessAt })
    expect(hasDrafts()).toBe(false)
    expect(takeDraft('config', '/configuration', 'admin')).toBeNull()
  })

  test('kept content that does not parse is no content', () => {
    store.set('vorn.unsavedForms', '{not json')
    expect(hasDrafts()).toBe(false)
    expect(takeDraft('config', '/configuration', 'admin')).toBeNull()
  })

  // Last: a released page stays released.
  test('once the session has ended, leaving never asks', async () => {
    const f = form('config', true, {})
    release()
    expect(anyDirty()).toBe(false)
    expect(await confirmLeave()).toBe(true)
    expect(f.ask).not.toHaveBeenCalled()
  })
})
