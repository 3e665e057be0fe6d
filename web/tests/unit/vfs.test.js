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
  test('GCP: bucket and path from the target, then the payload; the project is kept', () => {
    const f = formFromDefinition({
      type: 'GCP',
      target: 'gs://tb/sub',
      targetPayload: '{"project_id":"p1","bucket_name":"pb"}',
    })
    expect(f).toMatchObject({ bucket: 'pb', remotePath: 'sub', projectId: 'p1' })
    expect(assemblePayloadObject(f)).toMatchObject({ project_id: 'p1', bucket_path: 'sub' })
  })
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
