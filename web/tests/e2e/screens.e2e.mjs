// One screen per resource in Chromium against `vornd serve`: endpoints, VFS definitions, scripts and
// event handlers, a setting, a self-signed certificate and the own administrator row.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { api, browser, dialogShown, missing, node, signedInHere, toast, useNode, USER, withShots } from './harness.mjs'

const skip = useNode({
  routes: ['/remendpoints', '/vfsconfigs', '/scripts', '/eventhandlers', '/config', '/certificates', '/admins'],
})

test('endpoints, VFS definitions, scripts and event handlers', { skip }, (t) =>
  withShots(browser, 'storage', async () => {
    if (missing) return t.skip(missing)
    const { ctx, page } = await signedInHere()
    const token = await page.evaluate(() => sessionStorage.getItem('vorn.token'))

    // An endpoint on a loopback port where nothing listens.
    await page.goto(node.url + '/endpoints')
    await page.getByText('No remote endpoints yet.').waitFor()
    await page.getByRole('button', { name: 'New endpoint' }).click()
    await page.locator('#ep-id').fill('head-1')
    await page.locator('#ep-dial').fill('127.0.0.1:9')
    await page.getByRole('button', { name: 'Save' }).click()
    await toast(page, 'Endpoint saved.')
    await page.locator('tr[data-key="head-1"]').waitFor()

    // A Disk VFS on a temporary folder, read and write, served to that endpoint.
    const folder = mkdtempSync(join(tmpdir(), 'vorn-web-disk-'))
    await page.goto(node.url + '/vfs')
    await page.getByRole('button', { name: 'New configuration' }).click()
    await page.locator('#vfs-id').fill('Web Disk_1!')
    assert.equal(
      await page.locator('#vfs-id').inputValue(),
      'webdisk_1',
      'the identifier keeps only lower-case letters, digits, - and _',
    )
    await page.locator('#vfs-name').fill('Web disk')
    await page.locator('#vfs-path').fill(folder)
    await page.getByRole('button', { name: 'Save' }).click()
    await page.getByText('Select at least one permission.').waitFor()
    await page.getByRole('button', { name: 'Read and write' }).click()
    await page.getByRole('button', { name: 'Save' }).click()
    await page.getByText('Select at least one remote endpoint.').waitFor()
    await page.getByTestId('vfs-endpoints').click()
    await page.getByRole('option', { name: 'head-1 (127.0.0.1:9)' }).click()
    await page.keyboard.press('Escape')
    await page.getByRole('button', { name: 'Save' }).click()
    await toast(page, 'Configuration saved.')
    const row = page.locator('tr[data-key="webdisk_1"]')
    await row.getByText('Read and write').waitFor()
    const stored = await api(node.url, token, 'GET', '/vfsconfigs/webdisk_1')
    assert.equal(stored.status, 200)
    assert.equal(stored.body.target, folder)
    assert.deepEqual(stored.body.remoteEndpointIDs, ['head-1'])

    // The endpoint is now in use by one definition: deleting it asks with the in-use text.
    await page.goto(node.url + '/endpoints')
    await page.locator('tr[data-key="head-1"]').getByRole('button', { name: 'Delete' }).click()
    await page.getByText('This endpoint is used by 1 VFS configuration(s). Delete it anyway?').waitFor()
    await page.getByRole('button', { name: 'Cancel' }).click()

    // A script, then an event handler bound to it.
    await page.goto(node.url + '/scripts')
    await page.getByRole('button', { name: 'New script' }).click()
    await dialogShown(page)
    await page.locator('#sc-name').fill('audit')
    await page.locator('#sc-desc').fill('<b>not markup</b>')
    await page.getByTestId('script-editor').locator('.cm-content').click()
    await page.keyboard.type('log("uploaded");')
    await page.getByRole('button', { name: 'Save' }).click()
    await toast(page, 'Script saved.')
    await page.getByText('<b>not markup</b>').waitFor()
    assert.equal(
      await page.locator('b', { hasText: 'not markup' }).count(),
      0,
      'typed text is never put into the page as HTML',
    )
    const scripts = (await api(node.url, token, 'GET', '/scripts')).body
    const audit = scripts.find((s) => s.name === 'audit')
    assert.equal(audit.code, 'log("uploaded");')

    await page.goto(node.url + '/event-handlers')
    await page.getByRole('button', { name: 'New handler' }).click()
    assert.equal(await page.locator('#eh-timeout').inputValue(), '30')
    await page.getByRole('button', { name: 'Save' }).click()
    await page.locator('#eh-script-error', { hasText: 'Choose a script.' }).waitFor()
    await page.getByTestId('eh-script').click()
    await page.getByRole('option', { name: 'audit' }).click()
    await page.getByRole('button', { name: 'Save' }).click()
    await toast(page, 'Event handler saved.')
    await page.getByRole('cell', { name: 'AfterUpload' }).waitFor()
    await page.getByRole('cell', { name: '30s' }).waitFor()
    await page.goto(node.url + '/scripts')
    await page.getByText('1 handler(s)').waitFor()
    await ctx.close()
  }),
)

test('a setting, a self-signed certificate and the own administrator row', { skip }, (t) =>
  withShots(browser, 'system', async () => {
    if (missing) return t.skip(missing)
    const { ctx, page } = await signedInHere()
    const token = await page.evaluate(() => sessionStorage.getItem('vorn.token'))

    await page.goto(node.url + '/configuration')
    await page.locator('#cf-delay').fill('750')
    await page.locator('#cf-gal').fill('127.0.0.0/8\n10.0.0.0/8, 192.168.0.0/16')
    await page.getByTestId('config-save').click()
    await toast(page, 'Configuration saved.')
    const cfg = (await api(node.url, token, 'GET', '/config')).body
    assert.equal(cfg.reconnectDelayMsec, 750)
    assert.deepEqual(
      cfg.generalAllowList.map((e) => e.ipOrNetwork),
      ['127.0.0.0/8', '10.0.0.0/8', '192.168.0.0/16'],
    )

    await page.goto(node.url + '/certificates')
    await page.getByText('There are no certificates.', { exact: false }).waitFor()
    await page.getByRole('button', { name: 'Generate self signed' }).click()
    await page.getByRole('button', { name: 'Generate', exact: true }).click()
    await page.getByText('A common name is required.').waitFor()
    await page.locator('#gen-cn').fill('node.example.test')
    await page.locator('#gen-hosts').fill('127.0.0.1\nlocalhost')
    await page.getByRole('button', { name: 'Generate', exact: true }).click()
    await toast(page, 'Self signed certificate generated.')
    const certRow = page.locator('tr[data-key="node.example.test"]')
    await certRow.getByText('Valid').waitFor()

    await page.goto(node.url + '/administrators')
    const own = page.getByTestId('delete-' + USER)
    await own.waitFor()
    assert.equal(await own.isDisabled(), true)
    await ctx.close()
  }),
)
