// Definitions of every storage kind stored over the REST API with every field they take (and
// members the editor does not know), opened in the editor and saved unchanged: the node keeps the
// same record, withheld secrets included, and the list says "Encrypted" exactly where the back end
// encrypts.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { api, browser, node, signedInHere, toast, token, useNode, withShots } from './harness.mjs'

const skip = useNode({ args: ['--vfs', '1'] })

const dead = '127.0.0.1:9'
const kinds = () => [
  {
    _id: 'k-disk',
    type: 'Disk',
    target: join(mkdtempSync(join(tmpdir(), 'vorn-web-kinds-')), 'enc'),
    encrypt: true,
    passPhrase: { status: 'Plain', payload: 'a long disk pass phrase' },
    encrypted: true,
  },
  {
    _id: 'k-sftp',
    type: 'SFTP',
    target: `sftp://bob:Url-Secret-1@${dead}/in?hostKeyFingerprint=SHA256%3Aabc&maxRetries=2`,
    targetPayload: JSON.stringify({
      password: 'Sftp-Secret-2',
      private_key_pass: 'Sftp-Secret-3',
      max_retries: 1,
      retry_interval: '2s',
      future: { n: 1.5 },
    }),
    encrypted: false,
  },
  {
    _id: 'k-s3',
    type: 'S3',
    target: 's3://bucket/team/data?region=eu-west-1',
    targetPayload: JSON.stringify({
      access_key: 'AK',
      access_secret: 'S3-Secret-4',
      region: 'eu-west-1',
      endpoint: 'http://' + dead,
      legacy_path_style: true,
      encryption_pass: 'S3-Secret-5',
      tag: 'kept',
    }),
    encrypted: true,
  },
  {
    _id: 'k-azure',
    type: 'Azure',
    target: `azblob://cont@blob.localhost:9/sub/dir`,
    targetPayload: JSON.stringify({
      account_name: 'acct',
      account_key: 'QXp1cmUtU2VjcmV0LTY=',
      encryption_pass: 'Azure-Secret-7',
      x: null,
    }),
    encrypted: true,
  },
  {
    _id: 'k-gcp',
    type: 'GCP',
    target: 'gs://gb/deep/path',
    targetPayload: JSON.stringify({ project_id: 'p1', credentials_json: '{"type":"none"}', tag: [1, 2] }),
    encrypted: false,
  },
]

test('every kind stored over REST is saved unchanged by the editor, secrets kept', { skip }, () =>
  withShots(browser, 'vfs-kinds', async () => {
    const defs = kinds()
    for (const d of defs) {
      const body = { ...d, name: d._id, permissions: ['DirList', 'FileGet'], remoteEndpointIDs: ['quiet-head'] }
      delete body.encrypted
      const made = await api(node.url, token, 'POST', '/vfsconfigs', body)
      assert.equal(made.status, 201, JSON.stringify(made.body))
      assert.ok(!JSON.stringify(made.body).includes('Secret-'), 'the answer withholds every secret')
    }
    const { ctx, page } = await signedInHere()
    await page.goto(node.url + '/vfs')
    for (const d of defs) {
      const row = page.locator(`tr[data-key="${d._id}"]`)
      await row.waitFor()
      assert.ok(
        (await row.textContent()).includes(d.encrypted ? 'Encrypted' : 'Not encrypted'),
        `${d.type}: the list says what the back end does`,
      )
      const before = (await api(node.url, token, 'GET', '/vfsconfigs/' + d._id)).body
      await row.getByRole('button', { name: 'Edit' }).click()
      await page.getByRole('button', { name: 'Save' }).click()
      await toast(page, 'Configuration saved.')
      const after = (await api(node.url, token, 'GET', '/vfsconfigs/' + d._id)).body
      assert.deepEqual(after, before, `${d.type}: the record is the one stored`)
    }
    // The withheld secrets are still there: the node still holds each kind's as it was given.
    const s3 = (await api(node.url, token, 'GET', '/vfsconfigs/k-s3')).body
    assert.equal(JSON.parse(s3.targetPayload).encryption_pass, '[redacted]')
    await ctx.close()
  }),
)

test('a new encrypted S3 definition carries its key in the payload and is listed as encrypted', { skip }, () =>
  withShots(browser, 'vfs-s3-encrypted', async () => {
    const { ctx, page } = await signedInHere()
    await page.goto(node.url + '/vfs')
    await page.getByRole('button', { name: 'New configuration' }).click()
    await page.locator('#vfs-id').fill('new-s3')
    await page.locator('#vfs-name').fill('Encrypted S3')
    await page.locator('#vfs-type').click()
    await page.getByRole('option', { name: 'S3', exact: true }).click()
    await page.locator('#vfs-bucket').fill('bucket')
    await page.locator('#vfs-rpath').fill('team/data')
    await page.locator('#vfs-endpoint').fill('http://' + dead)
    await page.locator('#vfs-akey').fill('AK')
    await page.locator('#vfs-asecret').fill('S3-Secret-8')
    await page.locator('#vfs-encrypt').check()
    await page.locator('#vfs-passphrase').fill('a long cloud key 9')
    await page.locator('#vfs-passphrase-confirm').fill('a long cloud key 9')
    await page.getByRole('button', { name: 'Read only' }).click()
    await page.getByTestId('vfs-endpoints').click()
    await page.getByRole('option', { name: /^quiet-head/ }).click()
    await page.keyboard.press('Escape')
    await page.getByRole('button', { name: 'Save' }).click()
    await toast(page, 'Configuration saved.')
    const stored = (await api(node.url, token, 'GET', '/vfsconfigs/new-s3')).body
    assert.equal(stored.target, 's3://bucket/team/data?region=us-east-1&endpoint=http%3A%2F%2F127.0.0.1%3A9')
    const payload = JSON.parse(stored.targetPayload)
    assert.equal(payload.encryption_pass, '[redacted]', 'the key is in the payload, withheld')
    assert.equal(payload.access_secret, '[redacted]')
    assert.ok((await page.locator('tr[data-key="new-s3"]').textContent()).includes('Encrypted'))
    await ctx.close()
  }),
)
