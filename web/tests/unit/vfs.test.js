// The VFS editor's target and payload: assembly per type, and reading a stored definition back.
import { describe, expect, test } from 'vitest'
import {
  BACKENDS,
  SECRET_FIELDS,
  VFS_TYPES,
  assemblePayload,
  assemblePayloadObject,
  assembleTarget,
  emptyForm,
  encryptedAtRest,
  encryptionPayload,
  fieldsOf,
  formFromDefinition,
  maskPayload,
  offersEncryption,
} from '../../src/lib/vfsTarget.js'

const form = (type, over) => ({ ...emptyForm(type), ...over })

describe('targets', () => {
  test.each([
    ['Disk', { localPath: '  /srv/data ' }, '/srv/data'],
    [
      'SFTP',
      { host: 'h.example', username: 'john doe', port: '', remotePath: 'up/in' },
      'sftp://john%20doe@h.example:22/up/in',
    ],
    ['SFTP', { host: 'h', port: 2222, remotePath: '/x' }, 'sftp://h:2222/x'],
    ['SFTP', { host: 'h' }, 'sftp://h:22/'],
    ['SFTP', { host: '', username: 'u' }, ''],
    ['S3', { bucket: 'b' }, 's3://b?region=us-east-1'],
    [
      'S3',
      { bucket: 'b', region: '', endpoint: 'http://127.0.0.1:9000', insecure: true },
      's3://b?endpoint=http%3A%2F%2F127.0.0.1%3A9000&insecure=true',
    ],
    ['S3', { bucket: '' }, ''],
    ['Azure', { bucket: 'cont' }, 'azblob://cont'],
    ['GCP', { bucket: 'gb' }, 'gs://gb'],
    ['GCP', { bucket: ' ' }, ''],
  ])('%s %j gives %s', (type, over, want) => expect(assembleTarget(form(type, over))).toBe(want))
})

describe('payloads', () => {
  test('defaults fill absent numbers', () => {
    expect(assemblePayloadObject(form('SFTP', { maxRetries: '', retryInterval: '' }))).toEqual({
      password: '',
      private_key: '',
      private_key_pass: '',
      max_retries: 3,
      retry_interval: '1s',
    })
    expect(assemblePayloadObject(form('S3', { region: '' }))).toMatchObject({
      region: 'us-east-1',
      upload_concurrency: 3,
      download_concurrency: 3,
      insecure: false,
      legacy_path_style: false,
    })
    expect(assemblePayloadObject(form('Disk'))).toBeNull()
  })
  test('Azure puts the secret under the chosen method only', () => {
    expect(assemblePayloadObject(form('Azure', { password: 'K', azureMethod: 'key' }))).toMatchObject({
      account_key: 'K',
      sas_token: '',
    })
    expect(assemblePayloadObject(form('Azure', { password: 'S', azureMethod: 'sas' }))).toMatchObject({
      account_key: '',
      sas_token: 'S',
    })
  })
  test('encryption is offered for every type but SFTP', () => {
    expect(['Disk', 'SFTP', 'S3', 'Azure', 'GCP'].map(offersEncryption)).toEqual([true, false, true, true, true])
  })
})

describe('reading back', () => {
  test('SFTP: host, port, path and user from the target; secrets kept when left blank', () => {
    const f = formFromDefinition({
      type: 'SFTP',
      target: 'sftp://john%20doe@h:2200/',
      targetPayload: '{"password":"pw","max_retries":5}',
    })
    expect(f).toMatchObject({
      host: 'h',
      port: 2200,
      remotePath: '',
      username: 'john doe',
      password: '',
      maxRetries: 5,
      retryInterval: '1s',
    })
    expect(assemblePayloadObject(f).password).toBe('pw')
    expect(assemblePayloadObject({ ...f, password: 'new' }).password).toBe('new')
    expect(assembleTarget(f)).toBe('sftp://john%20doe@h:2200/')
    expect(
      formFromDefinition({ type: 'SFTP', target: 'sftp://h/data', targetPayload: '{"username":"only-in-payload"}' }),
    ).toMatchObject({ port: 22, remotePath: '/data', username: 'only-in-payload' })
  })
  test('S3: the payload region and endpoint win, its insecure always replaces the target one', () => {
    const f = formFromDefinition({
      type: 'S3',
      target: 's3://b?region=eu-west-1&endpoint=http%3A%2F%2Fe&insecure=true',
      targetPayload: '{"region":"ap-south-1"}',
    })
    expect(f).toMatchObject({ bucket: 'b', region: 'ap-south-1', endpoint: 'http://e', insecure: false })
    expect(formFromDefinition({ type: 'S3', target: 's3://b', targetPayload: 'not json' })).toMatchObject({
      bucket: 'b',
      region: 'us-east-1',
      insecure: false,
    })
  })
  test('Azure: SAS method when a token is stored', () => {
    const f = formFromDefinition({
      type: 'Azure',
      target: 'azblob://c',
      targetPayload: '{"account_name":"acct","sas_token":"sv=1"}',
    })
    expect(f).toMatchObject({ bucket: 'c', username: 'acct', azureMethod: 'sas' })
    expect(assemblePayloadObject(f)).toMatchObject({ sas_token: 'sv=1', account_key: '', container_name: 'c' })
  })
  test("GCP: bucket and path from the target, as the back end takes them, else the payload's", () => {
    const f = formFromDefinition({
      type: 'GCP',
      target: 'gs://tb/sub',
      targetPayload: '{"project_id":"p1","bucket_name":"pb","bucket_path":"other"}',
    })
    expect(f).toMatchObject({ bucket: 'tb', remotePath: 'sub', projectId: 'p1' })
    expect(assemblePayloadObject(f)).toMatchObject({ project_id: 'p1', bucket_path: 'sub' })
    expect(
      formFromDefinition({ type: 'GCP', target: 'gs://', targetPayload: '{"bucket_name":"pb","bucket_path":"p"}' }),
    ).toMatchObject({ bucket: 'pb', remotePath: 'p' })
  })
})

// Definitions as the node answers them, with every field of the kind, secrets withheld, and
// payload members and target parts the editor has no field for.
const stored = {
  Disk: { type: 'Disk', target: '/srv/data', encrypt: true },
  SFTP: {
    type: 'SFTP',
    target: 'sftp://john%20doe:%5Bredacted%5D@[::1]:2222/up/in?hostKeyFingerprint=SHA256%3Aab%2Bc%2Fd&maxRetries=5',
    targetPayload:
      '{"password": "[redacted]", "private_key":"[redacted]","private_key_pass":"[redacted]","max_retries":4,' +
      '"retry_interval":"2s","future":{"n":1.50,"list":[1,"x"]}}',
  },
  S3: {
    type: 'S3',
    target: 's3://Bucket@minio.local:9000/team/data?region=eu-west-1&legacyPathStyle=true',
    targetPayload:
      '{"access_key":"AK","access_secret":"[redacted]","region":"eu-west-1","endpoint":"http://minio.local:9000",' +
      '"insecure":false,"legacy_path_style":true,"upload_concurrency":4,"download_concurrency":2,' +
      '"encryption_pass":"[redacted]","tag":"kept"}',
  },
  Azure: {
    type: 'Azure',
    target: 'azblob://cont/sub/dir?accountName=acct',
    targetPayload:
      '{"account_name":"acct","account_key":"[redacted]","sas_token":"","container_name":"cont","endpoint":"",' +
      '"insecure":false,"upload_concurrency":3,"download_concurrency":3,"encryption_pass":"[redacted]","x":null}',
  },
  GCP: {
    type: 'GCP',
    target: 'gs://gb/deep/path',
    targetPayload:
      '{"project_id":"p1","bucket_path":"deep/path","credentials_json":"[redacted]","upload_concurrency":3,' +
      '"download_concurrency":3,"encryption_pass":"[redacted]","bucket_name":"gb"}',
  },
}

describe('editing a stored definition', () => {
  test.each(VFS_TYPES)('%s saved unchanged goes back byte for byte', (type) => {
    const f = formFromDefinition(stored[type])
    expect(assembleTarget(f)).toBe(stored[type].target)
    expect(assemblePayload(f)).toBe(stored[type].targetPayload ?? '')
  })

  // One field changed: everything the editor does not show stays, withheld secrets as withheld.
  test.each([
    [
      'SFTP',
      { port: 2200 },
      'sftp://john%20doe:%5Bredacted%5D@[::1]:2200/up/in?hostKeyFingerprint=SHA256%3Aab%2Bc%2Fd&maxRetries=5',
    ],
    [
      'S3',
      { region: 'eu-north-1' },
      's3://Bucket@minio.local:9000/team/data?region=eu-north-1&endpoint=http%3A%2F%2Fminio.local%3A9000&legacyPathStyle=true',
    ],
    ['Azure', { endpoint: 'core.example' }, 'azblob://cont/sub/dir?accountName=acct'],
    ['GCP', { remotePath: 'other' }, 'gs://gb/other'],
  ])('%s edited keeps the unknown members, the key and the target parts', (type, change, target) => {
    const f = { ...formFromDefinition(stored[type]), ...change }
    expect(assembleTarget(f)).toBe(target)
    const before = JSON.parse(stored[type].targetPayload)
    const after = JSON.parse(assemblePayload(f))
    for (const [k, v] of Object.entries(before)) {
      if (Object.hasOwn(assemblePayloadObject(emptyForm(type)), k) && !['encryption_pass'].includes(k)) continue
      expect(after[k], k).toEqual(v)
    }
    if (type !== 'SFTP') expect(after.encryption_pass).toBe('[redacted]')
    for (const k of BACKENDS[type].secretKeys) if (before[k]) expect(after[k], k).toBe(before[k])
  })

  test("a stored member written in other letter case gives way to the editor's", () => {
    const f = formFromDefinition({ type: 'S3', target: 's3://b', targetPayload: '{"Region":"x","keep":1}' })
    expect(assemblePayloadObject({ ...f, region: 'y' })).toMatchObject({ region: 'y', keep: 1 })
    expect(Object.keys(assemblePayloadObject({ ...f, region: 'y' }))).not.toContain('Region')
  })

  test('the SFTP host key is written to the target and read back', () => {
    const t = assembleTarget(form('SFTP', { host: 'h', hostKeyFingerprint: ' SHA256:ab+c/d= ' }))
    expect(t).toBe('sftp://h:22/?hostKeyFingerprint=SHA256%3Aab%2Bc%2Fd%3D')
    expect(formFromDefinition({ type: 'SFTP', target: t }).hostKeyFingerprint).toBe('SHA256:ab+c/d=')
  })

  test('bucket and container paths are written to the target', () => {
    expect(assembleTarget(form('S3', { bucket: 'b', region: '', remotePath: '/a b/c/' }))).toBe('s3://b/a%20b/c/')
    expect(assembleTarget(form('Azure', { bucket: 'c', remotePath: 'sub/dir' }))).toBe('azblob://c/sub/dir')
    expect(formFromDefinition({ type: 'Azure', target: 'azblob://c/sub/dir' }).remotePath).toBe('sub/dir')
    expect(formFromDefinition({ type: 'S3', target: 's3://b/' }).remotePath).toBe('')
  })
})

describe('encryption at rest', () => {
  test.each([
    ['Disk', {}],
    ['SFTP', {}],
    ['S3', { encryption_pass: 'long-key-123' }],
    ['Azure', { encryption_pass: 'long-key-123' }],
    ['GCP', { encryption_pass: 'long-key-123' }],
  ])('a new encrypted %s definition carries its key as %j', (type, want) => {
    expect(encryptionPayload(type, 'long-key-123')).toEqual(want)
    expect(assemblePayloadObject(form(type), want) ?? {}).toMatchObject(want)
  })
  test.each([
    [{ type: 'Disk', encrypt: true }, true],
    [{ type: 'Disk', encrypt: false, targetPayload: '{"encryption_pass":"x"}' }, false],
    [{ type: 'S3', encrypt: true, targetPayload: '{"access_key":"a"}' }, false],
    [{ type: 'S3', targetPayload: '{"encryption_pass":"[redacted]"}' }, true],
    [{ type: 'Azure', targetPayload: '{"Encryption_Pass":"k"}' }, true],
    [{ type: 'GCP', targetPayload: '{"encryption_pass":""}' }, false],
    [{ type: 'GCP', targetPayload: '[redacted]' }, false],
    [{ type: 'SFTP', encrypt: true }, false],
  ])('the list tells what the back end does: %j is %s', (def, want) => expect(encryptedAtRest(def)).toBe(want))
})

describe('the back-end table', () => {
  test("the types are the node's, in the order the editor offers them", () => {
    expect(VFS_TYPES).toEqual(['Disk', 'SFTP', 'S3', 'Azure', 'GCP'])
  })
  test.each(VFS_TYPES)('every field of %s edits a field of the form, under an id of its own', (type) => {
    const b = BACKENDS[type]
    const fields = [...b.connection, ...b.credentials].flatMap(fieldsOf)
    const ids = fields.flatMap((f) => (f.options ? f.options.map((o) => o.id) : [f.id]))
    expect(new Set(ids).size).toBe(ids.length)
    for (const f of fields) expect(Object.hasOwn(emptyForm(type), f.key), f.key).toBe(true)
  })
  test('a shown payload hides every secret the types carry', () => {
    const secrets = Object.fromEntries(SECRET_FIELDS.map((k) => [k, 'secret-' + k]))
    for (const type of VFS_TYPES) {
      for (const method of ['key', 'sas']) {
        const shown = maskPayload(assemblePayload(form(type, { ...secrets, azureMethod: method })))
        expect(shown, type).not.toMatch(/secret-/)
      }
    }
    expect(SECRET_FIELDS.sort()).toEqual([
      'accessSecret',
      'credentialsJson',
      'password',
      'privateKey',
      'privateKeyPass',
    ])
  })
  test('an unknown type has no fields, no target and no payload', () => {
    const f = formFromDefinition({ type: 'Floppy', target: '/x', targetPayload: '{}' })
    expect([assembleTarget(f), assemblePayloadObject(f), offersEncryption('Floppy')]).toEqual(['', null, false])
  })
})
