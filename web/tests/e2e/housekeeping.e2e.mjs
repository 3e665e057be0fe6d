// The backup and operations-log screens in Chromium against `vornd serve`: an export downloaded
// from one node and restored on a second through preview and apply, and the operations log pager
// over seeded records.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync, mkdtempSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import {
  api,
  browser,
  firstAdmin,
  loginToken,
  missing,
  node,
  PASS,
  signedIn,
  signedInHere,
  startServer,
  useNode,
  USER,
  withShots,
} from './harness.mjs'

const skip = useNode({
  args: ['--oplog', '250', '--vfs', '1'],
  routes: ['/snapshots', '/identity/status', '/oplog', '/vfsconfigs'],
})

test('an export downloaded here is restored on a second node through preview and apply', { skip }, (t) =>
  withShots(browser, 'backup', async () => {
    if (missing) return t.skip(missing)
    const { ctx, page } = await signedInHere()
    await page.goto(node.url + '/backup')
    await page.locator('#ex-pass').fill('eleven char')
    await page.locator('#ex-confirm').fill('eleven char')
    await page.getByRole('button', { name: 'Create export' }).click()
    await page.getByText('The passphrase must be at least 12 characters long.').waitFor()
    await page.locator('#ex-pass').fill('twelve chars')
    await page.locator('#ex-confirm').fill('twelve chars')
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('button', { name: 'Create export' }).click(),
    ])
    assert.match(download.suggestedFilename(), /\.vornx$/)
    const file = join(mkdtempSync(join(tmpdir(), 'vorn-web-export-')), download.suggestedFilename())
    await download.saveAs(file)
    assert.equal(readFileSync(file).subarray(0, 8).toString(), 'VORNARCH')
    await ctx.close()

    const second = await startServer()
    try {
      await firstAdmin(second, 'other', 'another password')
      const s = await signedIn(browser, second.url, 'other', 'another password')
      await s.page.goto(second.url + '/backup')
      await s.page.getByTestId('archive-input').setInputFiles(file)
      await s.page.getByText('Written by').waitFor()
      assert.equal(await s.page.locator('#rs-environment').isChecked(), false, 'the environment starts unticked')
      assert.equal(await s.page.locator('#rs-vfsConfigs').isChecked(), true)
      await s.page.locator('#rs-pass').fill('twelve chars')
      await s.page.getByRole('button', { name: 'Show me what would change' }).click()
      await s.page.getByText('What would change', { exact: true }).waitFor()
      await s.page.getByRole('button', { name: 'Apply these changes' }).click()
      await s.page.getByText('What changed', { exact: true }).waitFor()
      // The first node's administrator now signs in on the second one.
      assert.ok(await loginToken(second.url, USER, PASS))
      const token = await loginToken(second.url, USER, PASS)
      const vfs = (await api(second.url, token, 'GET', '/vfsconfigs')).body
      assert.ok(
        vfs.some((d) => d._id === 'disk-0'),
        JSON.stringify(vfs),
      )
      await s.ctx.close()
    } finally {
      await second.stop()
    }
  }),
)

test('the operations log pages through seeded records', { skip }, (t) =>
  withShots(browser, 'oplog', async () => {
    if (missing) return t.skip(missing)
    const { ctx, page } = await signedInHere()
    await page.goto(node.url + '/operation-log')
    await page.getByTestId('pager').getByText('1-100 of 250').waitFor()
    await page.getByRole('button', { name: 'Next page' }).click()
    await page.getByTestId('pager').getByText('101-200 of 250').waitFor()
    await page.getByRole('button', { name: 'Next page' }).click()
    await page.getByTestId('pager').getByText('201-250 of 250').waitFor()
    assert.equal(await page.getByRole('button', { name: 'Next page' }).isDisabled(), true)
    await page.getByLabel('Errors only').check()
    await page.getByTestId('pager').getByText('1-25 of 25').waitFor()
    await page.getByRole('cell', { name: 'Error', exact: true }).first().waitFor()
    await ctx.close()
  }),
)
