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

const ID = 'a/b?c#d%e f'
const ENCODED = 'a%2Fb%3Fc%23d%25e%20f'

let sent
afterEach(() => client.setFetch((...args) => globalThis.fetch(...args)))
function capture() {
  sent = vi.fn(async () => ({ status: 200, statusText: 'OK', text: async () => '' }))
  client.setFetch(sent)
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
    ['admins.list', () => admins.list(), 'GET', '/admins', undefined],
    ['admins.create', () => admins.create({ _id: ID }), 'POST', '/admins', { _id: ID }],
    ['endpoints.list', () => endpoints.list(), 'GET', '/remendpoints', undefined],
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
  ])('%s', async (_, call, method, path, body) => {
    capture()
    await call()
    const [url, init] = sent.mock.calls[0]
    expect([init.method, url, init.body]).toEqual([
      method,
      '/api/v1' + path,
      body === undefined ? undefined : JSON.stringify(body),
    ])
  })
})
