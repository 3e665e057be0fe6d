// The backup screen in Chromium against `vornd serve`: a wrong pass phrase is shown in the restore
// form and the session stays, a dropped file of another kind is refused with a message, and a
// snapshot taken before the first certificate restores with the web application still served.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { api, browser, missing, node, signedInHere, toast, token, useNode, withShots } from './harness.mjs'

const skip = useNode({ args: ['--vfs', '1'], routes: ['/snapshots', '/identity/status'] })
const ARCHIVE_PASS = 'twelve chars'

const sessionToken = (page) => page.evaluate(() => sessionStorage.getItem('vorn.token'))

test('a wrong pass phrase is shown in the restore form and the session stays', { skip }, (t) =>
  withShots(browser, 'backup-passphrase', async () => {
    if (missing) return t.skip(missing)
    const made = await api(node.url, token, 'POST', '/backup/export', {
      passphrase: ARCHIVE_PASS,
      components: ['vfsConfigs'],
      note: 'for the test',
    })
    assert.equal(made.status, 200, JSON.stringify(made.body))
    const file = join(mkdtempSync(join(tmpdir(), 'vorn-web-backup-')), 'node.vornx')
    writeFileSync(file, Buffer.from(made.body.contentBase64, 'base64'))

    const { ctx, page } = await signedInHere()
    const held = await sessionToken(page)
    await page.goto(node.url + '/backup')
    await page.getByTestId('archive-input').setInputFiles(file)
    await page.getByText('for the test').waitFor()
    await page.locator('#rs-pass').fill('not the pass phrase')
    await page.getByRole('button', { name: 'Show me what would change' }).click()
    await page.locator('.form-error', { hasText: 'wrong passphrase' }).waitFor()
    assert.equal(new URL(page.url()).pathname, '/backup')
    assert.equal(await sessionToken(page), held, 'the session is kept')
    assert.equal(await page.locator('#rs-pass').inputValue(), 'not the pass phrase', 'the form keeps what was typed')

    // The right one then goes through in the same form and session.
    await page.locator('#rs-pass').fill(ARCHIVE_PASS)
    await page.getByRole('button', { name: 'Show me what would change' }).click()
    await page.getByText('What would change', { exact: true }).waitFor()
    await ctx.close()
  }),
)

test('a dropped file of another kind is refused with a message', { skip }, (t) =>
  withShots(browser, 'backup-kind', async () => {
    if (missing) return t.skip(missing)
    const { ctx, page } = await signedInHere()
    await page.goto(node.url + '/backup')
    const zone = page.getByRole('button', { name: 'Drop a .vornx file here, or click to choose one' })
    const dropped = await page.evaluateHandle(() => {
      const dt = new DataTransfer()
      dt.items.add(new File(['not an archive'], 'notes.txt', { type: 'text/plain' }))
      return dt
    })
    await zone.dispatchEvent('drop', { dataTransfer: dropped })
    await page
      .getByTestId('archive-wrong-kind')
      .getByText('notes.txt is not a .vornx file. Choose a file whose name ends in .vornx.')
      .waitFor()
    assert.equal(await page.getByText('Passphrase for this archive').count(), 0, 'nothing was inspected')
    await ctx.close()
  }),
)

test('a snapshot taken before the first certificate restores and the application is still served', { skip }, (t) =>
  withShots(browser, 'backup-snapshot', async () => {
    if (missing) return t.skip(missing)
    const { ctx, page } = await signedInHere()
    await page.goto(node.url + '/backup')
    await page.getByPlaceholder('What is this snapshot for?').fill('before any certificate')
    await page.getByRole('button', { name: 'Take a snapshot' }).click()
    await toast(page, 'Snapshot written')
    const row = page.getByRole('row').filter({ hasText: 'before any certificate' })
    await row.waitFor()

    const cert = await api(node.url, token, 'POST', '/certificates/selfsigned', {
      _id: 'node.example.test',
      commonName: 'node.example.test',
      hosts: [],
      algo: 'ED25519',
      validForDays: 30,
      organization: '',
    })
    assert.ok(cert.status < 300, JSON.stringify(cert.body))

    await row.getByRole('button', { name: 'Restore' }).click()
    await page.getByRole('alertdialog').getByRole('button', { name: 'Restore' }).click()
    await toast(page, 'Snapshot restored')
    const app = await fetch(node.url + '/')
    assert.equal(app.status, 200)
    assert.match(await app.text(), /<title>Vorn Management<\/title>/)
    const deep = await fetch(node.url + '/backup')
    assert.equal(deep.status, 200)
    // The node keeps the certificate it must keep; the reload still draws the screen.
    assert.equal((await api(node.url, token, 'GET', '/certificates')).body.length, 1)
    await page.reload()
    await page.getByRole('button', { name: 'Take a snapshot' }).waitFor()
    await ctx.close()
  }),
)
