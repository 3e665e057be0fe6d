// The API client against a stand-in fetch: bodies, error texts, the 401 rule and network failures.
import { afterEach, describe, expect, test, vi } from 'vitest'
import * as client from '../../src/api/client.js'

function answer(status, text, statusText = 'Status Text') {
  return vi.fn(async () => ({ status, statusText, text: async () => text }))
}
afterEach(() => {
  client.setToken(null)
  client.setUnauthorizedHandler(null)
})

describe('answers', () => {
  test.each([
    ['JSON', '{"a":1}', { a: 1 }],
    ['plain text comes back as text', 'hello there', 'hello there'],
    ['an empty body is no value', '', undefined],
  ])('%s', async (_, text, want) => {
    client.setFetch(answer(200, text))
    expect(await client.api('GET', '/x')).toEqual(want)
  })

  test('sends JSON with the bearer token to /api/v1 and /api/setup', async () => {
    const f = answer(200, '')
    client.setFetch(f)
    client.setToken('tok')
    await client.api('PUT', '/vfsconfigs/a b', { name: 'n' })
    await client.setupApi('GET', '/status')
    expect(f.mock.calls[0][0]).toBe('/api/v1/vfsconfigs/a b')
    expect(f.mock.calls[0][1]).toMatchObject({
      method: 'PUT',
      body: '{"name":"n"}',
      headers: { 'Content-Type': 'application/json', Authorization: 'Bearer tok' },
    })
    expect(f.mock.calls[1][0]).toBe('/api/setup/status')
    expect(f.mock.calls[1][1].headers['Content-Type']).toBeUndefined()
  })
})

describe('errors', () => {
  test.each([
    ['the "error" member', '{"error":"bad thing","message":"other"}', 'bad thing'],
    ['an empty "error" gives "message"', '{"error":"","message":"from message"}', 'from message'],
    ['a bare JSON string falls back to the status text', '"VFSConfig not found"', 'Status Text'],
    ['no body gives the status text', '', 'Status Text'],
  ])('%s', async (_, text, want) => {
    client.setFetch(answer(404, text))
    const e = await client.api('GET', '/x').catch((x) => x)
    expect(e).toBeInstanceOf(client.ApiError)
    expect(e.status).toBe(404)
    expect(e.message).toBe(want)
    expect(e.body).toEqual(client.parseBody(text))
  })

  test('an unreachable node is status 0 with the text the app shows for it', async () => {
    client.setFetch(
      vi.fn(async () => {
        throw new TypeError('Failed to fetch')
      }),
    )
    const e = await client.api('GET', '/x').catch((x) => x)
    expect([e.status, e.message, e.code]).toEqual([0, client.UNREACHABLE, 'network'])
  })

  test('a 401 with a token ends the session; without one, or from sign-in, it does not', async () => {
    const ended = vi.fn()
    client.setUnauthorizedHandler(ended)
    client.setFetch(answer(401, '{"message":"invalid or expired jwt","type":"error"}'))
    await client.api('GET', '/profile').catch(() => {})
    expect(ended).not.toHaveBeenCalled()
    client.setToken('tok')
    await client.login('admin', 'pw').catch(() => {})
    expect(ended).not.toHaveBeenCalled()
    await client.api('GET', '/profile').catch(() => {})
    expect(ended).toHaveBeenCalledTimes(1)
  })

  test.each([
    ['an expired or revoked token', '{"message":"invalid or expired jwt","type":"error"}', true],
    ['a missing token', '{"message":"missing or malformed jwt","type":"error"}', true],
    ['an answer that names no cause', '', true],
    [
      'a wrong archive pass phrase',
      '{"message":"could not open the archive: wrong passphrase, or the file is damaged","type":"error"}',
      false,
    ],
    ['a wrong current password', '{"message":"Current password is incorrect","type":"error"}', false],
  ])('a 401 for %s ends the session: %s', async (_, text, ends) => {
    const ended = vi.fn()
    client.setUnauthorizedHandler(ended)
    client.setToken('tok')
    client.setFetch(answer(401, text))
    const e = await client.api('POST', '/backup/preview', { passphrase: 'x' }).catch((x) => x)
    expect(e.status).toBe(401)
    expect(ended).toHaveBeenCalledTimes(ends ? 1 : 0)
  })

  test('a late 401 for a token already signed out or replaced leaves the current session alone', async () => {
    const ended = vi.fn()
    client.setUnauthorizedHandler(ended)
    let release
    client.setFetch(
      () =>
        new Promise((r) => {
          release = () =>
            r({ status: 401, statusText: 'Unauthorized', text: async () => '{"message":"invalid or expired jwt"}' })
        }),
    )
    for (const next of [null, 'new']) {
      client.setToken('old')
      const pending = client.api('GET', '/status').catch(() => {})
      client.setToken(next)
      release()
      await pending
    }
    expect(ended).not.toHaveBeenCalled()
  })
})

test('sign-in sends Basic credentials over UTF-8 and the second-factor headers', async () => {
  const f = answer(200, '{"token":"t"}')
  client.setFetch(f)
  client.setToken('old')
  await client.login('jürgen', 'pä:ss', { otp: '123456', trustDevice: true })
  await client.login('a', 'b', { trustToken: 'tt' })
  const [url, init] = f.mock.calls[0]
  expect(url).toBe('/api/v1/login')
  expect(init.headers.Authorization).toBe('Basic ' + Buffer.from('jürgen:pä:ss').toString('base64'))
  expect(init.headers).toMatchObject({ 'X-OTP': '123456', 'X-Trust-Device': 'true' })
  expect(f.mock.calls[1][1].headers).toMatchObject({ 'X-Trust-Token': 'tt' })
  expect(f.mock.calls[1][1].headers['X-OTP']).toBeUndefined()
})
