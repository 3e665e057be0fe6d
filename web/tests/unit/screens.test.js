// Rules of the screens that hold no markup: certificate status and key type, handler order, the operations-log
// query and pager, the settings PATCH body, restore components, snapshot reasons and update polling.
import { describe, expect, test } from 'vitest'
import { certStatus, keyAlgorithmOid, servesHttps } from '../../src/lib/certs.js'
import { sortHandlers } from '../../src/lib/events.js'
import { oplogQuery, pager } from '../../src/lib/oplog.js'
import { cspLacksUiNeeds, formFromConfig, patchFromForm } from '../../src/lib/config.js'
import { reasonLabel, restoreOffer, setComponents } from '../../src/lib/archive.js'
import { applyEnded, needsPolling } from '../../src/lib/updates.js'

const DAY = 24 * 3600 * 1000
const now = Date.parse('2026-06-01T00:00:00Z')
test.each([
  [undefined, 'Unknown'],
  ['not a date', 'Unknown'],
  [new Date(now - 1000).toISOString(), 'Expired'],
  [new Date(now + 29 * DAY).toISOString(), 'Expiring soon'],
  [new Date(now + 30 * DAY).toISOString(), 'Valid'],
])('certificate ending %s is %s', (until, want) => expect(certStatus(until, now)).toBe(want))

// Self-signed certificates as the node makes them, and one P-256 key signed by the Ed25519 one
// (a version-1 certificate without the version element): the key decides, not the signature.
const ED25519_PEM = [
  '-----BEGIN CERTIFICATE-----',
  'MIIBODCB66ADAgECAhR4Zlflic7prMA/Suoy/cohvWg8dTAFBgMrZXAwEjEQMA4G',
  'A1UEAwwHZWQudGVzdDAeFw0yNjEyMTcyMDEzNTFaFw0zNjEyMTQyMDEzNTFaMBIx',
  'EDAOBgNVBAMMB2VkLnRlc3QwKjAFBgMrZXADIQAf4EvqU2hPY5aZ9X8OvAhRlbxj',
  'iAxpgHRbWkqCd/JroqNTMFEwHQYDVR0OBBYEFPn3wpgNXFW6UrpJxzCe0uC9kzB4',
  'MB8GA1UdIwQYMBaAFPn3wpgNXFW6UrpJxzCe0uC9kzB4MA8GA1UdEwEB/wQFMAMB',
  'Af8wBQYDK2VwA0EAh3Mxy/5MBRwobgyn8L6NePbHJOnMtHc/pnvjWjQPMttGFu1y',
  'Cm8hQKX7vgMR5x7oGgjTVUlh7e4kH23a95kiAQ==',
  '-----END CERTIFICATE-----',
].join('\n')
const P256_PEM = [
  '-----BEGIN CERTIFICATE-----',
  'MIIBeDCCAR+gAwIBAgIUGJ8G9M4u5kdkOKRkELoqyEaZ2pQwCgYIKoZIzj0EAwIw',
  'EjEQMA4GA1UEAwwHZWMudGVzdDAeFw0yNjEyMTcyMDEzNTFaFw0zNjEyMTQyMDEz',
  'NTFaMBIxEDAOBgNVBAMMB2VjLnRlc3QwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNC',
  'AARFo7YFiB/xc2QmFpIiX1tNXdCG+e3kWChrqN0FRIfCBo4Eb34+oPK2Giot+IRZ',
  'i3Ojqg4n8aVvX4ONnXsdKNOho1MwUTAdBgNVHQ4EFgQUxioq1r8pdXBgaEZU2owJ',
  'rs5YbcQwHwYDVR0jBBgwFoAUxioq1r8pdXBgaEZU2owJrs5YbcQwDwYDVR0TAQH/',
  'BAUwAwEB/zAKBggqhkjOPQQDAgNHADBEAiB9vmy+X+aGUNSx9WvkmIyCEXo+ku8/',
  '5iGwsRwe0taJiQIgD9kQkCBUJ8I9Bw/W4kVxQ2TPzOuV1O1/cbJNE8v40P8=',
  '-----END CERTIFICATE-----',
].join('\n')
const P256_UNDER_ED25519_PEM = [
  '-----BEGIN CERTIFICATE-----',
  'MIIBDzCBwgIUUeyWqnoaYQOSCU9SnVAYU9pR2vcwBQYDK2VwMBIxEDAOBgNVBAMM',
  'B2VkLnRlc3QwHhcNMjYxMjE3MjAxMzU4WhcNMzYxMjE0MjAxMzU4WjAUMRIwEAYD',
  'VQQDDAlsZWFmLnRlc3QwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAATzRfVLp7NI',
  'o0fkIbpqbtYJxZiTzyOP4O0XZWI5sQ5akUhVUYGipUnbnXUyJG1sYdmcTa4zYkwI',
  'MlcgkdOU1bKYMAUGAytlcANBAJX56PV/KqKNMB84CsSs+ZnuiwWs46U8+LUMECbP',
  'fK6yqpCCjdVKIgIrVB6MZcN6X5HsnNI+BOFdvwXhiDK9MQI=',
  '-----END CERTIFICATE-----',
].join('\n')
test.each([
  ['an Ed25519 key', ED25519_PEM, '2b6570', false],
  ['a P-256 key', P256_PEM, '2a8648ce3d0201', true],
  ['a P-256 key signed with Ed25519', P256_UNDER_ED25519_PEM, '2a8648ce3d0201', true],
  ['a damaged certificate', P256_PEM.replace('MIIB', 'MIIZ'), '', true],
  ['no certificate at all', '', '', true],
])('a certificate with %s: key algorithm %j, serves HTTPS %s', (_, pem, oid, serves) => {
  expect(keyAlgorithmOid(pem)).toBe(oid)
  expect(servesHttps({ cert: pem })).toBe(serves)
})

test('handlers sort by event order, unknown events last, then by priority', () => {
  const got = sortHandlers([
    { _id: 'a', event: 'AfterUpload', priority: 5 },
    { _id: 'b', event: 'Mystery', priority: 0 },
    { _id: 'c', event: 'BeforeDownload', priority: 2 },
    { _id: 'd', event: 'AfterUpload', priority: -1 },
    { _id: 'e', event: 'BeforeSendDirListToClient', priority: 0 },
  ])
  expect(got.map((h) => h._id)).toEqual(['c', 'd', 'a', 'e', 'b'])
})

describe('operations log', () => {
  test('a fixed range is the last hours up to now, in UTC with milliseconds; filters are trimmed', () => {
    const q = new URLSearchParams(
      oplogQuery(
        { range: 'day', op: 'Rename', user: ' bob ', vfs: '', errorsOnly: true, page: 1 },
        new Date('2026-06-01T12:00:00.000Z'),
      ),
    )
    expect(Object.fromEntries(q)).toEqual({
      from: '2026-05-31T12:00:00.000Z',
      to: '2026-06-01T12:00:00.000Z',
      op: 'Rename',
      user: 'bob',
      errorsOnly: 'true',
      page: '1',
      pageSize: '100',
    })
  })
  test('a custom range sends only what was picked', () => {
    const q = new URLSearchParams(
      oplogQuery({ range: 'custom', from: new Date('2026-01-02T03:04:05Z'), to: null, op: '', page: 0 }),
    )
    expect([q.get('from'), q.has('to'), q.has('op'), q.has('errorsOnly')]).toEqual([
      '2026-01-02T03:04:05.000Z',
      false,
      false,
      false,
    ])
  })
  test.each([
    [0, 250, { start: 1, end: 100, back: false, forward: true }],
    [1, 250, { start: 101, end: 200, back: true, forward: true }],
    [2, 250, { start: 201, end: 250, back: true, forward: false }],
    [0, 100, { start: 1, end: 100, back: false, forward: false }],
  ])('page %d of %d', (page, total, want) => expect(pager(page, total)).toMatchObject(want))
})

describe('settings', () => {
  const stored = {
    bindTo: ':7993',
    logCfg: { to: 'file', detail: 'Debug', cfgToFile: { maxFiles: 7 } },
    corsCfg: { origins: 'https://a' },
    generalAllowList: [{ ipOrNetwork: '10.0.0.0/8', notes: 'office' }],
    metricsAllowList: [],
    trustedProxies: ['10.1.1.1'],
    vornIdKey: { status: 'Plain', payload: 'ab' },
    eventHandlers: [{ _id: 'h' }],
    someFutureMember: 1,
  }
  test('defaults fill what the document lacks', () => {
    const f = formFromConfig({})
    expect(f).toMatchObject({
      detail: 'Info',
      to: 'stdout',
      encoding: 'JSON',
      maxFileSize: '10 MB',
      maxFiles: 1000,
      gzipOnRotation: true,
      network: 'udp',
      jwtSeqUpperBound: 1,
      reconnectDelayMsec: 50,
      hstsIncludeSubDomains: true,
    })
  })
  test('the PATCH body nests the logging, CORS and header members, keeps allow-list notes and leaves unshown members out', () => {
    const f = formFromConfig(stored)
    f.generalAllowList += '\n192.168.0.0/16'
    f.trustedProxies = '10.1.1.1, 10.2.2.2\n'
    const body = patchFromForm(f, stored)
    expect(body.logCfg).toMatchObject({ to: 'file', detail: 'Debug', cfgToFile: { maxFiles: 7 } })
    expect(body.corsCfg.origins).toBe('https://a')
    expect(body.generalAllowList).toEqual([
      { ipOrNetwork: '10.0.0.0/8', notes: 'office' },
      { ipOrNetwork: '192.168.0.0/16' },
    ])
    expect(body.trustedProxies).toEqual(['10.1.1.1', '10.2.2.2'])
    for (const k of ['vornIdKey', 'eventHandlers', 'someFutureMember', '_id', 'updatePolicy'])
      expect(body).not.toHaveProperty(k)
  })
  test.each([
    ['', false],
    ["default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:", false],
    ["default-src 'self'; style-src 'self'; img-src data:", true],
    ["style-src 'unsafe-inline'", true],
  ])('policy %j lacks what the UI needs: %s', (csp, want) => expect(cspLacksUiNeeds(csp)).toBe(want))
})

test('a restore offers what the archive holds, all but "environment" ticked', () => {
  // The node's components (GET /backup/components) give the order and what is ticked.
  setComponents(
    ['identity', 'settings', 'environment', 'remoteEndpoints', 'scripts'].map((name) => ({
      name,
      exportable: name !== 'identity',
      exportedByDefault: name !== 'identity',
      importedByDefault: name !== 'environment',
    })),
  )
  const { offered, ticked } = restoreOffer({
    components: [
      { name: 'scripts', count: 2 },
      { name: 'environment', count: 1 },
      { name: 'settings', count: 1 },
    ],
  })
  expect(offered).toEqual([
    { name: 'settings', count: 1 },
    { name: 'environment', count: 1 },
    { name: 'scripts', count: 2 },
  ])
  expect(ticked).toEqual(['settings', 'scripts'])
})

test.each([
  [undefined, 'taken by hand'],
  ['weird', 'taken by hand'],
  ['preimport', 'before a restore'],
  ['scheduled', 'scheduled'],
])('snapshot reason %s reads "%s"', (r, want) => expect(reasonLabel(r)).toBe(want))

describe('update polling', () => {
  test.each([
    [{ phase: 'idle' }, false, false],
    [{ phase: 'idle' }, true, true],
    [{ phase: 'idle', pending: { version: '2' } }, false, true],
    [{ phase: 'staged' }, false, true],
    [{ phase: 'healthCheck' }, false, true],
    [{ phase: 'done' }, false, false],
    [{ phase: 'rolledBack' }, false, false],
  ])('%j applying=%s polls: %s', (s, applying, want) => expect(needsPolling(s, applying)).toBe(want))
  test('an apply that left the running phases ends with its outcome', () => {
    expect(applyEnded({ phase: 'idle' }, { phase: 'applying' }, true)).toBeNull()
    expect(applyEnded({ phase: 'idle' }, { phase: 'idle', version: '2.0.0' }, true)).toEqual({
      kind: 'done',
      version: '2.0.0',
    })
    expect(applyEnded({ phase: 'healthCheck' }, { phase: 'rolledBack' }, false)).toEqual({ kind: 'rolledBack' })
    expect(applyEnded({ phase: 'applying' }, { phase: 'failed', error: 'boom' }, false)).toEqual({
      kind: 'failed',
      error: 'boom',
    })
    expect(applyEnded({ phase: 'idle' }, { phase: 'done' }, false)).toBeNull()
  })
})
