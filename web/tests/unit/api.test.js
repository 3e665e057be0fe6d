// The resource modules against a stand-in fetch: every call goes to its method and path, and an
// identifier holding "/", "?", "#", "%" or a space stays one path segment that decodes back to it.
import { afterEach, describe, expect, test, vi } from 'vitest'
import * as client from '../../src/api/client.js'
import admins from '../../src/api/admins.js'
import certificates from '../../src/api/certificates.js'
import endpoints from '../../src/api/endpoints.js'
import eventHandlers from '../../src/api/eventHandlers.js'
import scripts from '../../src/api/scripts.js'
import snapshots from '../../src/api/snapshots.js'
import vfs from '../../src/api/vfs.js'
import backup from '../../src/api/backup.js'
import identity from '../../src/api/identity.js'
import oplog from '../../src/api/oplog.js'
import profile from '../../src/api/profile.js'
import session from '../../src/api/session.js'
import settings from '../../src/api/settings.js'
import setup from '../../src/api/setup.js'
import system from '../../src/api/system.js'
import updates from '../../src/api/updates.js'
import { listAll } from '../../src/api/resource.js'

const ID = 'a/b?c#d%e f'
const ENCODED = 'a%2Fb%3Fc%23d%25e%20f'

let sent
afterEach(() => client.setFetch((...args) => globalThis.fetch(...args)))
function capture() {
  sent = vi.fn(async () => ({ status: 200, statusText: 'OK', text: async () => '' }))
  client.setFetch(sent)
}
// sendsCall makes the call and checks the one request it sent: its method, URL and JSON body.
async function sendsCall(call, method, url, body) {
  capture()
  await call()
  const [sentUrl, init] = sent.mock.calls[0]
  expect([init.method, sentUrl, init.body]).toEqual([
    method,
    url,
    body === undefined ? undefined : JSON.stringify(body),
  ])
}

describe('identifiers in paths', () => {
  const body = { x: 1 }
  test.each([
    ['admins.update', () => admins.update(ID, body), 'PATCH', '/admins/' + ENCODED],
    ['admins.remove', () => admins.remove(ID), 'DELETE', '/admins/' + ENCODED],
    ['endpoints.update', () => endpoints.update(ID, body), 'PATCH', '/remendpoints/' + ENCODED],
    ['endpoints.remove', () => endpoints.remove(ID), 'DELETE', '/remendpoints/' + ENCODED],
    ['certificates.update', () => certificates.update(ID, body), 'PATCH', '/certificates/' + ENCODED],
    ['certificates.remove', () => certificates.remove(ID), 'DELETE', '/certificates/' + ENCODED],
    ['eventHandlers.replace', () => eventHandlers.replace(ID, body), 'PUT', '/eventhandlers/' + ENCODED],
    ['eventHandlers.remove', () => eventHandlers.remove(ID), 'DELETE', '/eventhandlers/' + ENCODED],
    ['scripts.replace', () => scripts.replace(ID, body), 'PUT', '/scripts/' + ENCODED],
    ['scripts.remove', () => scripts.remove(ID), 'DELETE', '/scripts/' + ENCODED],
    ['vfs.replace', () => vfs.replace(ID, body), 'PUT', '/vfsconfigs/' + ENCODED],
    [
      'vfs.replace refusing a missing folder',
      () => vfs.replace(ID, body, { createFolder: false }),
      'PUT',
      '/vfsconfigs/' + ENCODED + '?createFolder=false',
    ],
    ['vfs.remove', () => vfs.remove(ID), 'DELETE', '/vfsconfigs/' + ENCODED],
    ['snapshots.restore', () => snapshots.restore(ID), 'POST', '/snapshots/' + ENCODED + '/restore'],
    ['snapshots.remove', () => snapshots.remove(ID), 'DELETE', '/snapshots/' + ENCODED],
  ])('%s', async (_, call, method, path) => {
    capture()
    await call()
    const [url, init] = sent.mock.calls[0]
    expect([init.method, url]).toEqual([method, '/api/v1' + path])
    // What the node sees: the identifier is one segment, with no query or fragment cut out of it.
    const parsed = new URL(url, 'http://node')
    const segments = parsed.pathname.split('/')
    expect(segments.map(decodeURIComponent)).toContain(ID)
    expect(parsed.hash).toBe('')
    expect(parsed.search).toBe(path.includes('?createFolder') ? '?createFolder=false' : '')
  })

  test.each([
    ['an empty identifier', '', '/admins/'],
    ['a number', 7, '/admins/7'],
    ['letters outside ASCII', 'Zoë 管理', '/admins/Zo%C3%AB%20%E7%AE%A1%E7%90%86'],
  ])('%s', async (_, id, path) => {
    capture()
    await admins.remove(id)
    expect(sent.mock.calls[0][0]).toBe('/api/v1' + path)
  })
})

describe('collections', () => {
  test.each([
    ['admins.list', () => admins.list(), 'GET', '/admins?limit=1000', undefined],
    ['admins.create', () => admins.create({ _id: ID }), 'POST', '/admins', { _id: ID }],
    ['endpoints.list', () => endpoints.list(), 'GET', '/remendpoints?limit=1000', undefined],
    [
      'certificates.selfSigned',
      () => certificates.selfSigned({ commonName: 'n' }),
      'POST',
      '/certificates/selfsigned',
      { commonName: 'n' },
    ],
    ['vfs.create', () => vfs.create({ _id: 'v' }), 'POST', '/vfsconfigs', { _id: 'v' }],
    [
      'vfs.create refusing a missing folder',
      () => vfs.create({ _id: 'v' }, { createFolder: false }),
      'POST',
      '/vfsconfigs?createFolder=false',
      { _id: 'v' },
    ],
    ['snapshots.create', () => snapshots.create({ note: 'n' }), 'POST', '/snapshots', { note: 'n' }],
  ])('%s', (_, call, method, path, body) => sendsCall(call, method, '/api/v1' + path, body))
})

// The calls of the screens' other resources and of the set-up: each goes to its method and path with
// the body the screens have always sent.
describe('other resources', () => {
  const B64 = 'AAEC'
  test.each([
    [
      'backup.exportArchive',
      () => backup.exportArchive({ passphrase: 'p' }),
      'POST',
      '/backup/export',
      { passphrase: 'p' },
    ],
    ['backup.inspect', () => backup.inspect(B64), 'POST', '/backup/inspect', { contentBase64: B64 }],
    ['backup.preview', () => backup.preview({ mode: 'merge' }), 'POST', '/backup/preview', { mode: 'merge' }],
    [
      'backup.importArchive',
      () => backup.importArchive({ confirmToken: 'c' }),
      'POST',
      '/backup/import',
      { confirmToken: 'c' },
    ],
    ['identity.status', () => identity.status(), 'GET', '/identity/status', undefined],
    ['identity.generate', () => identity.generate(), 'POST', '/identity/generate', {}],
    [
      'identity.transfer',
      () => identity.transfer('p', 72),
      'POST',
      '/identity/transfer',
      { passphrase: 'p', expiresInHours: 72 },
    ],
    ['identity.pendingTransfer', () => identity.pendingTransfer(), 'GET', '/identity/transfer', undefined],
    ['identity.confirmTransfer', () => identity.confirmTransfer(), 'DELETE', '/identity/transfer', undefined],
    [
      'identity.accept',
      () => identity.accept(B64, 'p'),
      'POST',
      '/identity/accept',
      { contentBase64: B64, passphrase: 'p' },
    ],
    ['oplog.query', () => oplog.query('page=1&errorsOnly=true'), 'GET', '/oplog?page=1&errorsOnly=true', undefined],
    ['profile.get', () => profile.get(), 'GET', '/profile', undefined],
    ['profile.update', () => profile.update({ email: 'e' }), 'PATCH', '/profile', { email: 'e' }],
    [
      'profile.changePassword',
      () => profile.changePassword({ currentPassword: 'c' }),
      'POST',
      '/profile/password',
      { currentPassword: 'c' },
    ],
    ['profile.newSecondFactor', () => profile.newSecondFactor(), 'GET', '/profile/2fa/generate', undefined],
    [
      'profile.enableSecondFactor',
      () => profile.enableSecondFactor({ code: '1' }),
      'POST',
      '/profile/2fa/enable',
      { code: '1' },
    ],
    [
      'profile.disableSecondFactor',
      () => profile.disableSecondFactor({ code: '1' }),
      'POST',
      '/profile/2fa/disable',
      { code: '1' },
    ],
    ['session.refresh', () => session.refresh(), 'GET', '/jwt/refresh', undefined],
    ['settings.get', () => settings.get(), 'GET', '/config', undefined],
    ['settings.update', () => settings.update({ bindTo: ':1' }), 'PATCH', '/config', { bindTo: ':1' }],
    ['system.info', () => system.info(), 'GET', '/system/info', undefined],
    ['system.dashboard', () => system.dashboard(), 'GET', '/dashboard', undefined],
    ['updates.status', () => updates.status(), 'GET', '/update/status', undefined],
    ['updates.check', () => updates.check(), 'POST', '/update/check', { baseUrl: '' }],
    [
      'updates.apply',
      () => updates.apply('3.2.0', true),
      'POST',
      '/update/apply',
      { baseUrl: '', version: '3.2.0', whenIdle: true },
    ],
    ['updates.cancel', () => updates.cancel(), 'POST', '/update/cancel', {}],
    [
      'updates.savePolicy',
      () => updates.savePolicy({ mode: 'auto' }),
      'PATCH',
      '/config',
      { updatePolicy: { mode: 'auto' } },
    ],
    ['setup.firstAdmin', () => setup.firstAdmin({ _id: 'a' }), 'POST', '/api/setup/firstadmin', { _id: 'a' }],
    ['setup.inspect', () => setup.inspect(B64), 'POST', '/api/setup/inspect', { contentBase64: B64 }],
    ['setup.restore', () => setup.restore({ mode: 'replace' }), 'POST', '/api/setup/restore', { mode: 'replace' }],
  ])('%s', (_, call, method, path, body) =>
    sendsCall(call, method, path.startsWith('/api/setup/') ? path : '/api/v1' + path, body),
  )
})

// A list served in pages of `size` rows out of `total`, each page but the last naming the next by
// the continuation header, as the node does.
function pagedFetch(total, { emptyAfter = Infinity } = {}) {
  return vi.fn(async (url) => {
    const q = new URL(url, 'http://node').searchParams
    const size = Number(q.get('limit'))
    const from = q.get('continuation') ? Number(q.get('continuation').slice('after-'.length)) : 0
    const rows =
      from >= emptyAfter
        ? []
        : Array.from({ length: Math.max(0, Math.min(size, total - from)) }, (_, i) => ({ _id: 'r' + (from + i) }))
    const more = from + size < total
    return {
      status: 200,
      statusText: 'OK',
      headers: { get: (h) => (h === 'X-Continuation' && more ? 'after-' + (from + size) : null) },
      text: async () => JSON.stringify(rows),
    }
  })
}

describe('whole lists', () => {
  test.each([
    ['one short page', 3, {}, 3, false, 1],
    ['several pages, the last one short', 25, {}, 25, false, 3],
    ['pages that end exactly', 20, {}, 20, false, 2],
    ['more than the cap', 95, { cap: 30 }, 30, true, 3],
  ])('%s', async (_, total, opts, rows, capped, calls) => {
    const f = pagedFetch(total)
    client.setFetch(f)
    const got = await listAll('/scripts', { page: 10, ...opts })
    expect(got.map((r) => r._id)).toEqual(Array.from({ length: rows }, (_, i) => 'r' + i))
    expect(got.capped).toBe(capped)
    expect(f).toHaveBeenCalledTimes(calls)
    // Each page after the first names the token the previous answer gave.
    expect(f.mock.calls.map(([url]) => url)).toEqual(
      Array.from({ length: calls }, (_, i) => '/api/v1/scripts?limit=10' + (i ? '&continuation=after-' + i * 10 : '')),
    )
  })

  test('a page that names a next one but brings nothing ends the list', async () => {
    const f = pagedFetch(100, { emptyAfter: 20 })
    client.setFetch(f)
    const got = await listAll('/scripts', { page: 10 })
    expect(got.length).toBe(20)
    expect(f).toHaveBeenCalledTimes(3)
  })

  test('a failed page fails the whole list', async () => {
    let n = 0
    const ok = pagedFetch(30)
    client.setFetch(async (...a) =>
      ++n === 2
        ? {
            status: 500,
            statusText: 'x',
            text: async () => '{"message":"could not load scripts"}',
            headers: { get: () => null },
          }
        : ok(...a),
    )
    await expect(listAll('/scripts', { page: 10 })).rejects.toMatchObject({
      status: 500,
      message: 'could not load scripts',
    })
  })
})
