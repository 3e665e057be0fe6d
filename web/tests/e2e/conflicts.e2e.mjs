// Identifiers in use and risky answers, in Chromium against `vornd serve`: a new endpoint or VFS
// definition under an identifier in use is told by its form before anything is sent, and the node
// answers such a save 409 with the reason at the identifier; scripts that share a name are told
// apart in the handler's script picker; every confirmation opens with its cancelling button focused;
// a set-up locked after wrong codes says when it may be tried again; a list past the database's
// default of 1,000 records is listed, searched and picked whole.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { api, browser, node, signedInHere, startServer, token, useNode, withShots } from './harness.mjs'

const skip = useNode()
const TAKEN = 'already in use: choose another identifier'

// focusedText: the text of the element that has the focus.
const focusedText = (page) => page.evaluate(() => document.activeElement?.textContent?.trim() ?? '')

test('an identifier in use is told by the form, and the node answers 409 with the reason', { skip }, () =>
  withShots(browser, 'conflicts-ids', async () => {
    assert.equal(
      (await api(node.url, token, 'POST', '/remendpoints', { _id: 'head-1', dialAddr: '127.0.0.1:9' })).status,
      201,
    )
    const again = await api(node.url, token, 'POST', '/remendpoints', { _id: 'head-1', dialAddr: '127.0.0.1:10' })
    assert.equal(again.status, 409, JSON.stringify(again.body))
    assert.deepEqual(again.body.errors, { _id: TAKEN })
    const folder = mkdtempSync(join(tmpdir(), 'vorn-web-conflicts-'))
    const vfs = {
      _id: 'vfs-a',
      name: 'A',
      type: 'Disk',
      target: folder,
      permissions: ['DirList'],
      remoteEndpointIDs: ['head-1'],
    }
    assert.equal((await api(node.url, token, 'POST', '/vfsconfigs', vfs)).status, 201)
    const vfsAgain = await api(node.url, token, 'POST', '/vfsconfigs', { ...vfs, name: 'B' })
    assert.equal(vfsAgain.status, 409, JSON.stringify(vfsAgain.body))
    assert.deepEqual(vfsAgain.body.errors, { _id: TAKEN })

    const { ctx, page } = await signedInHere()
    const sent = []
    page.on('request', (r) => {
      if (r.method() === 'POST' && /\/api\/v1\/(remendpoints|vfsconfigs)/.test(r.url())) sent.push(r.url())
    })
    await page.goto(node.url + '/endpoints')
    await page.getByRole('button', { name: 'New endpoint' }).click()
    await page.locator('#ep-id').fill('head-1')
    await page.locator('#ep-dial').fill('127.0.0.1:10')
    await page.getByRole('button', { name: 'Save' }).click()
    await page.locator('#ep-id-error', { hasText: 'The identifier "head-1" is already in use' }).waitFor()

    await page.goto(node.url + '/vfs')
    await page.getByRole('button', { name: 'New configuration' }).click()
    await page.locator('#vfs-id').fill('vfs-a')
    await page.locator('#vfs-name').fill('B')
    await page.locator('#vfs-path').fill(folder)
    await page.getByRole('button', { name: 'Read only' }).click()
    await page.getByTestId('vfs-endpoints').click()
    await page.getByRole('option', { name: /^head-1/ }).click()
    await page.keyboard.press('Escape')
    await page.getByRole('button', { name: 'Save' }).click()
    await page.locator('#vfs-id-error', { hasText: 'The identifier "vfs-a" is already in use' }).waitFor()
    assert.deepEqual(sent, [], 'nothing was sent')
    assert.equal((await api(node.url, token, 'GET', '/vfsconfigs/vfs-a')).body.name, 'A')
    assert.equal((await api(node.url, token, 'GET', '/remendpoints/head-1')).body.dialAddr, '127.0.0.1:9')
    await ctx.close()
  }),
)

test('scripts that share a name show their identifiers in the handler picker', { skip }, () =>
  withShots(browser, 'conflicts-scripts', async () => {
    const ids = []
    for (let i = 0; i < 2; i++) {
      const made = await api(node.url, token, 'POST', '/scripts', { name: 'on-upload', code: `log(${i});` })
      assert.equal(made.status, 201, JSON.stringify(made.body))
      ids.push(made.body._id)
    }
    const { ctx, page } = await signedInHere()
    await page.goto(node.url + '/event-handlers')
    await page.getByRole('button', { name: 'New handler' }).click()
    // The pickers are named by their labels, not by the value they show.
    await page.getByRole('combobox', { name: 'Event', exact: true }).waitFor()
    await page.getByRole('combobox', { name: 'Script', exact: true }).waitFor()
    await page.getByTestId('eh-script').click()
    for (const id of ids) await page.getByRole('option', { name: `on-upload (${id})`, exact: true }).waitFor()
    await ctx.close()
  }),
)

test('every confirmation opens with its cancelling button focused', { skip }, () =>
  withShots(browser, 'conflicts-focus', async () => {
    const { ctx, page } = await signedInHere()
    const dialog = page.getByRole('alertdialog')

    // A delete: Enter at once keeps the record.
    await page.goto(node.url + '/endpoints')
    await page.locator('tr[data-key="head-1"]').getByRole('button', { name: 'Delete' }).click()
    await dialog.waitFor()
    await page.waitForFunction(() => document.querySelector('[role="alertdialog"]')?.contains(document.activeElement))
    assert.equal(await focusedText(page), 'Cancel')
    await page.keyboard.press('Enter')
    await dialog.waitFor({ state: 'hidden' })
    assert.equal((await api(node.url, token, 'GET', '/remendpoints/head-1')).status, 200)

    // Leaving a changed form: Enter stays.
    await page.goto(node.url + '/configuration')
    await page.locator('#cf-proxies').fill('10.1.0.0/16')
    await page
      .getByRole('navigation', { name: 'Main' })
      .getByRole('link', { name: 'Certificates', exact: true })
      .click()
    await page.getByText('Leave this page?').waitFor()
    await page.waitForFunction(() => document.querySelector('[role="alertdialog"]')?.contains(document.activeElement))
    assert.equal(await focusedText(page), 'Stay')
    await page.keyboard.press('Enter')
    await dialog.waitFor({ state: 'hidden' })
    assert.equal(new URL(page.url()).pathname, '/configuration')
    assert.equal(await page.locator('#cf-proxies').inputValue(), '10.1.0.0/16')
    await ctx.close()
  }),
)

test('a set-up locked after wrong codes says when it may be tried again', { skip }, () =>
  withShots(browser, 'conflicts-lockout', async () => {
    const fresh = await startServer()
    try {
      const wrong = {
        _id: 'first',
        password: { version: 'Plain', payload: 'long enough 1' },
        status: 'Enabled',
        setupCode: 'AAAA-BBBB-CCCC',
      }
      let last
      for (let i = 0; i < 10 && last?.status !== 429; i++) {
        last = await fetch(fresh.url + '/api/setup/firstadmin', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify(wrong),
        })
      }
      assert.equal(last.status, 429)
      const wait = Number(last.headers.get('Retry-After'))
      assert.ok(wait > 60, 'Retry-After ' + wait)

      const ctx = await browser.newContext()
      const page = await ctx.newPage()
      await page.goto(fresh.url + '/setup')
      await page.getByRole('button', { name: /Set up a new node/ }).click()
      await page.locator('#setup-code').fill(fresh.setupCode())
      await page.locator('#setup-username').fill('first')
      await page.locator('#setup-password').fill('long enough 1')
      await page.locator('#setup-confirm').fill('long enough 1')
      await page.getByRole('button', { name: 'Create administrator' }).click()
      const shown = page.locator('.form-error', { hasText: 'You can try again at' })
      await shown.waitFor()
      const minutes = Math.ceil(wait / 60)
      assert.match(await shown.textContent(), new RegExp(`in about (${minutes}|${minutes - 1}) min`))
      await ctx.close()
    } finally {
      await fresh.stop()
    }
  }),
)

test('1,005 scripts are listed, searched and picked whole', { skip }, () =>
  withShots(browser, 'conflicts-many', async () => {
    const made = []
    for (let i = 0; i < 1005; i += 67) {
      const batch = []
      for (let j = i; j < Math.min(i + 67, 1005); j++)
        batch.push(
          api(node.url, token, 'POST', '/scripts', { name: `bulk-${String(j).padStart(4, '0')}`, code: 'log(1);' }),
        )
      for (const r of await Promise.all(batch)) {
        assert.equal(r.status, 201, JSON.stringify(r.body))
        made.push(r.body._id)
      }
    }
    const listed = (await api(node.url, token, 'GET', '/scripts')).body
    assert.equal(listed.filter((s) => s.name.startsWith('bulk-')).length, 1005)

    const { ctx, page } = await signedInHere()
    await page.goto(node.url + '/scripts')
    await page.getByLabel('Search scripts').fill('bulk-1004')
    await page.getByRole('cell', { name: 'bulk-1004', exact: true }).waitFor()
    await page.goto(node.url + '/event-handlers')
    await page.getByRole('button', { name: 'New handler' }).click()
    await page.getByTestId('eh-script').click()
    const last = made[made.length - 1]
    await page.getByRole('option', { name: `bulk-1004 (${last})`, exact: true }).scrollIntoViewIfNeeded()
    await ctx.close()
  }),
)
